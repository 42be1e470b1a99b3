// The process table for both process checks: one call lists every process
// with its figures; the executable path, argument vector and user of each
// process are kept between calls in a process-wide cache keyed by process
// ID and creation time (a reused ID never shows the old arguments), and
// all argument vectors are read again every `ArgsRefreshInterval` calls.
//
//   auto procs = checks::GetAllProcesses(cfg);   // pid -> FilledProcess
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>

#include "pkg/sysinfo/process/process.h"
#include "pkg/taskwatch/config/config.h"
#include "pkg/util/error.h"

namespace kelvane::taskwatch::checks {

using FilledProcess = sysinfo::process::FilledProcess;
using ProcessMap = std::map<int32_t, FilledProcess>;

[[nodiscard]] std::expected<ProcessMap, ::kelvane::util::Error> GetAllProcesses(const config::AgentConfig& cfg);

// Points the enumeration at another /proc tree and empties its cache and
// counter (tests, benchmarks).
void SetProcRootForTest(const std::string& root);

}  // namespace kelvane::taskwatch::checks
