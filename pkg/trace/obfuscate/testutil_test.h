// Test helpers of the obfuscate package: switches set for one scope.
//
//   ScopedFeatures f("table_names,keep_sql_alias");
#pragma once

#include <string>

#include "pkg/trace/features/features.h"

namespace kelvane::obfuscate {

class ScopedFeatures {
 public:
  explicit ScopedFeatures(const std::string& names) { features::Set(names); }
  ~ScopedFeatures() { features::Set(""); }
};

}  // namespace kelvane::obfuscate
