// The process checks: "process" (snapshots of CollectorProc and, between
// them, increments of CollectorCommands, with five gauges) and
// "rtprocess" (CollectorRealTime statistics), their caches, filters,
// top-consumer inclusions and rate formulas; and the two container checks,
// which report nothing on this platform.
//
//   auto pc = checks::ProcessCheckInstance();     // shared with the connections check
//   pc->Init(cfg, info);
//   auto [result, err] = pc->Run(cfg, features, groupID, now);
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/taskwatch/checks/check.h"
#include "pkg/taskwatch/checks/procs.h"
#include "pkg/taskwatch/checks/scrubber.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::taskwatch::model {
class Process;
class Container;
class SystemInfo;
class CPUStat;
class IOStat;
class ProcessStat;
}  // namespace kelvane::taskwatch::model

namespace kelvane::taskwatch::checks {

using Clock = std::chrono::system_clock;

// The aggregator's sender of the check, else the logging sender.
std::shared_ptr<aggregator::Sender> GetSender(const std::string& name);

// An expiring map: an entry lives `ttl` after its last put; expired
// entries are not found and are dropped by Purge (each run calls it). A
// ttl of zero or less is refused: 5 minutes, warned.
template <class V>
class ExpiringCache {
 public:
  explicit ExpiringCache(::kelvane::util::Duration ttl = std::chrono::minutes(5)) : ttl_(ttl) {}
  V* Get(const std::string& key, Clock::time_point now) {
    auto it = items_.find(key);
    if (it == items_.end() || it->second.expires <= now) return nullptr;
    return &it->second.value;
  }
  V& Put(const std::string& key, V v, Clock::time_point now) {
    auto& e = items_[key];
    e.value = std::move(v);
    e.expires = now + ttl_;
    return e.value;
  }
  void Touch(const std::string& key, Clock::time_point now) {
    if (auto it = items_.find(key); it != items_.end()) it->second.expires = now + ttl_;
  }
  void Purge(Clock::time_point now) {
    std::erase_if(items_, [&](const auto& kv) { return kv.second.expires <= now; });
  }
  size_t Size() const { return items_.size(); }
  void Flush() { items_.clear(); }

 private:
  struct Entry {
    V value;
    Clock::time_point expires;
  };
  ::kelvane::util::Duration ttl_;
  std::unordered_map<std::string, Entry> items_;
};

// A cache duration from the configuration; zero or less: 5 minutes, warned.
::kelvane::util::Duration CacheDuration(::kelvane::util::Duration d, const char* what);
// A per-message limit from the configuration; below 1: 100, warned.
int PerMessageLimit(int v, const char* what);

// One process's baselines and sightings.
struct ProcessCacheEntry {
  sysinfo::process::TimesStat CPUTime;
  sysinfo::process::IOCountersStat IOStat;
  int64_t FirstObserved = 0;  // Unix seconds
  int64_t LastObserved = 0;
};
using ProcessCache = ExpiringCache<ProcessCacheEntry>;

std::string ProcessIdentifier(int32_t pid, int64_t createTime);
const ProcessCacheEntry* IsProcessCached(ProcessCache& c, const FilledProcess& p, Clock::time_point now);
ProcessCacheEntry& PutProcessCache(ProcessCache& c, const FilledProcess& p, Clock::time_point now);

// The logical processors of this program's affinity mask (read once).
int NumCPUs();

model::CPUStat FormatCPU(const FilledProcess& p, const sysinfo::process::TimesStat& now,
                         const sysinfo::process::TimesStat& before, int numCPUs);
// Nothing when there was no previous run or less than one whole second passed.
std::optional<model::IOStat> FormatIO(const FilledProcess& p, const sysinfo::process::IOCountersStat& before,
                                      Clock::time_point lastRun, Clock::time_point now);
float CalculateRate(uint64_t cur, uint64_t prev, Clock::time_point lastRun, Clock::time_point now);

model::SystemInfo ToModel(const SystemInfo& info);

class ProcessCheck final : public Check {
 public:
  std::string Endpoint() const override { return "/api/v1/collector"; }
  void Init(const config::AgentConfig& cfg, const SystemInfo& info) override;
  std::string Name() const override { return std::string(config::kProcessCheckName); }
  bool RealTime() const override { return false; }
  RunResult Run(const config::AgentConfig& cfg, const taskwatch::util::Features& features, int32_t groupID,
                Clock::time_point start) override;
  std::shared_ptr<aggregator::Sender> Sender() override { return GetSender(Name()); }

  // The creation times of those of `pids` that the last reported run held.
  std::map<int32_t, int64_t> CreateTimesForPIDs(const std::vector<uint32_t>& pids) const;

  ~ProcessCheck() override;

  // The clock a run reads (tests).
  void SetClockForTest(std::function<Clock::time_point()> now) EXCLUDES(mu_);

 private:
  std::function<Clock::time_point()> now_ GUARDED_BY(mu_) = [] { return Clock::now(); };
  mutable ::kelvane::util::Mutex mu_;
  std::shared_ptr<const SystemInfo> sysInfo_ GUARDED_BY(mu_);
  Clock::time_point lastRun_ GUARDED_BY(mu_){};
  // The run that last set the IO baselines: every run that enumerated.
  Clock::time_point lastSighting_ GUARDED_BY(mu_){};
  Clock::time_point lastRefresh_ GUARDED_BY(mu_){};
  std::map<int32_t, std::shared_ptr<const model::Process>> lastProcState_ GUARDED_BY(mu_);
  std::unique_ptr<ProcessCache> cache_ GUARDED_BY(mu_);
  std::unique_ptr<DataScrubber> scrubber_ GUARDED_BY(mu_);
  std::vector<Pattern> blacklist_ GUARDED_BY(mu_);
  int maxPerMessage_ GUARDED_BY(mu_) = 100;
};

class RTProcessCheck final : public Check {
 public:
  std::string Endpoint() const override { return "/api/v1/collector"; }
  void Init(const config::AgentConfig& cfg, const SystemInfo& info) override;
  std::string Name() const override { return std::string(config::kRTProcessCheckName); }
  bool RealTime() const override { return true; }
  RunResult Run(const config::AgentConfig& cfg, const taskwatch::util::Features& features, int32_t groupID,
                Clock::time_point start) override;
  std::shared_ptr<aggregator::Sender> Sender() override { return GetSender(Name()); }

 private:
  std::shared_ptr<const SystemInfo> sysInfo_;
  Clock::time_point lastRun_{};
  std::unique_ptr<ProcessCache> cache_;
  std::vector<Pattern> blacklist_;
  int maxPerMessage_ = 100;
};

class ContainerCheck final : public Check {
 public:
  explicit ContainerCheck(bool realTime) : realTime_(realTime) {}
  std::string Endpoint() const override { return "/api/v1/container"; }
  void Init(const config::AgentConfig&, const SystemInfo& info) override { sysInfo_ = info; }
  std::string Name() const override {
    return std::string(realTime_ ? config::kRTContainerCheckName : config::kContainerCheckName);
  }
  bool RealTime() const override { return realTime_; }
  RunResult Run(const config::AgentConfig&, const taskwatch::util::Features&, int32_t, Clock::time_point) override {
    return {nullptr, {}};
  }
  std::shared_ptr<aggregator::Sender> Sender() override { return GetSender(Name()); }

 private:
  bool realTime_;
  SystemInfo sysInfo_;
};

// The program's one process check.
std::shared_ptr<ProcessCheck> ProcessCheckInstance();

// Spreads `n` containers over `chunks` lists (at least 1): (n / chunks) + 1 per list.
std::vector<std::vector<size_t>> ChunkedContainers(size_t n, size_t chunks);

}  // namespace kelvane::taskwatch::checks
