// The workload dump: every entity's text form per kind, keyed by the
// sources that reported it, as the workload-list routes serve it (JSON) and
// the command and the flare print it (Write).
//
//   WorkloadDumpResponse d = store.Dump(/*verbose=*/true);
//   std::string json = d.ToJson();
//   d.Write(std::cout, /*color=*/false);
#pragma once

#include <expected>
#include <map>
#include <ostream>
#include <string>
#include <string_view>

#include "pkg/util/error.h"

namespace kelvane::workloadmeta {

struct WorkloadEntity {
  std::map<std::string, std::string> Infos;  // "infos"
};

struct WorkloadDumpResponse {
  std::map<std::string, WorkloadEntity> Entities;  // "entities"

  std::string ToJson() const;
  static std::expected<WorkloadDumpResponse, util::Error> FromJson(std::string_view json);
  // Prints every entry; the kind and key in green when `color` is set.
  void Write(std::ostream& out, bool color) const;
};

}  // namespace kelvane::workloadmeta
