// The processor limit of the process: how many processors its worker pools
// size themselves for. It starts at the number of processors the process
// may run on (its affinity),
// follows the CPU quota of the container (cgroup "cpu.max" or the v1
// quota and period), and the variable KELVANE_MAXPROCS overrides both:
// a decimal count, or milli-CPUs ("1500m") as container orchestrators
// write CPU limits.
//
//   runtime::SetMaxProcs();            // first thing of `agent run`
//   size_t workers = runtime::MaxProcs();
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "pkg/util/error.h"

namespace kelvane::runtime {

inline constexpr const char* kMaxProcsEnv = "KELVANE_MAXPROCS";

// The current processor limit (at least 1).
int MaxProcs();
// Sets the limit (values below 1 count as 1); returns the previous one.
int SetMaxProcsValue(int n);

// What SetMaxProcs asks of the host; tests give their own.
struct MaxProcsSources {
  // The value of KELVANE_MAXPROCS, none when unset.
  std::function<std::optional<std::string>()> env;
  // The processors the container's CPU quota allows (rounded down, at
  // least 1), none when no quota applies, or an error.
  std::function<std::expected<std::optional<int>, util::Error>()> cpuQuota;
  // The processors of the host.
  std::function<int()> hostProcessors;
};
MaxProcsSources DefaultMaxProcsSources();

// Adjusts the limit from the sources and logs the outcome; never fails.
void SetMaxProcs();
void SetMaxProcs(const MaxProcsSources& sources);

// The processors a cgroup quota allows, from the texts of cgroup v2
// "cpu.max" ("max 100000", "150000 100000"): none for "max".
[[nodiscard]] std::expected<std::optional<int>, util::Error> ParseCPUMax(std::string_view text);

}  // namespace kelvane::runtime
