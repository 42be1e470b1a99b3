// The runner's published counters: per-instance check statistics, the
// checks running now, the workers' utilization and the run counters, all
// under the published map "runner".
//
//   expvars::AddCheckStats(chk, elapsed, err, warnings, senderStats);
//   expvars::SetRunningStats(chk->ID(), start);   // while it runs
//   expvars::AddRunsCount(1);
//   std::string page = expvar::Default().Get("runner")->JSON();
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/collector/check/check.h"
#include "pkg/collector/check/stats.h"
#include "pkg/util/clock.h"

namespace kelvane::expvar {
class Map;
}

namespace kelvane::collector::expvars {

// One worker's utilization figure; renders as {"Utilization": 0.25}.
struct WorkerStats {
  double Utilization = 0;
};

// check name -> check ID -> statistics.
using CheckStatsMap = std::map<std::string, std::map<check::ID, check::StatsPtr>>;

// The published map "runner" (published, empty, when the program starts).
expvar::Map& RunnerMap();

void AddCheckStats(const check::Check& c, util::Duration elapsed, const util::Error& runErr,
                   const std::vector<util::Error>& warnings, const check::SenderStats& senderStats);
void RemoveCheckStats(const check::ID& id);
check::StatsPtr CheckStats(const check::ID& id);
// New maps, the same Stats records.
CheckStatsMap GetCheckStats();

void SetRunningStats(const check::ID& id, util::Time start);
void DeleteRunningStats(const check::ID& id);
void AddRunningCheckCount(int64_t delta);
void AddRunsCount(int64_t n);
void AddErrorsCount(int64_t n);
void AddWarningsCount(int64_t n);

void SetWorkerStats(const std::string& workerName, WorkerStats stats);
void DeleteWorkerStats(const std::string& workerName);
// The utilization published for a worker, if any.
std::optional<WorkerStats> GetWorkerStats(const std::string& workerName);
// The integer counters ("Runs", "Errors", ...; 0 while absent) and the
// workers' Count.
int64_t GetCounter(const std::string& name);
int64_t GetWorkerCount();

// Forgets every statistic and counter (tests only).
void ResetForTest();

}  // namespace kelvane::collector::expvars
