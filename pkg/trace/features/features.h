// The trace feature switches: a process-wide set of names read once at
// start from "ZR_APM_FEATURES" (the setting `apm_config.features`) and asked
// by name by the trace code (the SQL obfuscator, the trace pipeline).
//
//   features::Set(cfg.GetString("apm_config.features"));   // at start, before readers run
//   if (features::Has("sql_cache")) ...
//
// Names are compared exactly; an empty text leaves the empty name in the set.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::features {

// Replaces the whole set with the comma-separated names of `text`, each
// trimmed of white space.
void Set(std::string_view text);

// The names in the set, in no fixed order.
std::vector<std::string> All();

namespace internal {
// Set once the set holds a name (the empty one too).
extern std::atomic<bool> anyName;
bool InSet(std::string_view name);
}  // namespace internal

// Whether `name` is in the set. Asked per span and per SQL text: with no
// switch set, the usual case, it is answered without a call.
inline bool Has(std::string_view name) {
  return internal::anyName.load(std::memory_order_acquire) && internal::InSet(name);
}

}  // namespace kelvane::features
