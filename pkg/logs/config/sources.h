// The log sources registry: every configured log source with its live
// state (status, inputs reading it, messages, info lines, bytes read,
// latency), and the queues through which the input launchers of each type
// learn of added and removed sources.
//
//   auto sources = std::make_shared<config::LogSources>();
//   auto& added = sources->GetAddedForType("file");      // a launcher, at build time
//   auto src = config::NewLogSource("nginx", cfgRecord);
//   sources->AddSource(src);                             // blocks until the launcher takes it
//   src->Status.Success();
//
// An invalid source stays listed (the status page shows why) but no
// launcher hears of it. The queues are hand-overs: AddSource and
// RemoveSource return once the launcher has taken the source; the
// registry's lock is never held while they wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/logs/config/logs_config.h"
#include "pkg/util/chan.h"
#include "pkg/util/mutex.h"
#include "pkg/util/stats/stats_tracker.h"

namespace kelvane::config {
class Config;
}

namespace kelvane::logs::config {

// A source's state: pending, success or error.
class LogStatus {
 public:
  void Success();
  // Status error with the text "Error: <err>".
  void Error(const util::Error& err);
  bool IsPending() const;
  bool IsSuccess() const;
  bool IsError() const;
  std::string GetError() const;

 private:
  mutable util::Mutex mu_;
  int status_ GUARDED_BY(mu_) = 0;
  std::string err_ GUARDED_BY(mu_);
};

// Keyed messages (the logs agent's warnings, a source's messages).
class Messages {
 public:
  void AddMessage(const std::string& key, const std::string& message);
  void RemoveMessage(const std::string& key);
  // The texts, in no particular order; empty when there is none.
  std::vector<std::string> GetMessages() const;

 private:
  mutable util::Mutex mu_;
  std::map<std::string, std::string> messages_ GUARDED_BY(mu_);
};

class InfoProvider {
 public:
  virtual ~InfoProvider() = default;
  virtual std::vector<std::string> Info() const = 0;
  virtual std::string InfoKey() const = 0;
};

// A counter shown as one line.
class CountInfo final : public InfoProvider {
 public:
  explicit CountInfo(std::string key) : key_(std::move(key)) {}
  void Add(int32_t n) { count_.fetch_add(n, std::memory_order_relaxed); }
  std::vector<std::string> Info() const override;
  std::string InfoKey() const override { return key_; }

 private:
  std::atomic<int32_t> count_{0};
  std::string key_;
};

// Keyed lines.
class MappedInfo final : public InfoProvider {
 public:
  explicit MappedInfo(std::string key) : key_(std::move(key)) {}
  void SetMessage(const std::string& key, const std::string& message);
  void RemoveMessage(const std::string& key);
  std::vector<std::string> Info() const override;
  std::string InfoKey() const override { return key_; }

 private:
  std::string key_;
  mutable util::Mutex mu_;
  std::map<std::string, std::string> messages_ GUARDED_BY(mu_);
};

enum class SourceType { None, Docker, Kubernetes };

class LogSource {
 public:
  LogSource(std::string name, std::shared_ptr<LogsConfig> config);

  std::atomic<int64_t> BytesRead{0};
  const std::string Name;
  const std::shared_ptr<LogsConfig> Config;  // may be null
  LogStatus Status;
  config::Messages Messages;
  std::shared_ptr<LogSource> ParentSource;
  stats::StatsTracker LatencyStats;

  void AddInput(const std::string& input);
  void RemoveInput(const std::string& input);
  std::vector<std::string> GetInputs() const;
  void SetSourceType(SourceType t);
  SourceType GetSourceType() const;
  // Stores the provider under its key, replacing one with the same key.
  void RegisterInfo(std::shared_ptr<InfoProvider> provider);
  std::shared_ptr<InfoProvider> GetInfo(const std::string& key) const;
  // Every provider whose lines are not empty.
  std::map<std::string, std::vector<std::string>> GetInfoStatus() const;
  void HideFromStatus();
  bool IsHiddenFromStatus() const;

 private:
  mutable util::Mutex mu_;
  std::map<std::string, bool> inputs_ GUARDED_BY(mu_);
  SourceType sourceType_ GUARDED_BY(mu_) = SourceType::None;
  std::map<std::string, std::shared_ptr<InfoProvider>> info_ GUARDED_BY(mu_);
  bool hiddenFromStatus_ GUARDED_BY(mu_) = false;
};

std::shared_ptr<LogSource> NewLogSource(std::string name, std::shared_ptr<LogsConfig> config);

using SourceChan = util::Chan<std::shared_ptr<LogSource>>;

class LogSources {
 public:
  // Lists the source; when its configuration is valid and a launcher of its
  // type listens, hands it over and returns once taken.
  void AddSource(const std::shared_ptr<LogSource>& source);
  // Unlists the source (by identity); hands it to the launcher of its type
  // when it was listed.
  void RemoveSource(const std::shared_ptr<LogSource>& source);
  // The hand-over queue of the type, made on the first call.
  SourceChan& GetAddedForType(const std::string& type);
  SourceChan& GetRemovedForType(const std::string& type);
  // A copy of the list, in order of addition.
  std::vector<std::shared_ptr<LogSource>> GetSources() const;

 private:
  mutable util::Mutex mu_;
  std::vector<std::shared_ptr<LogSource>> sources_ GUARDED_BY(mu_);
  std::map<std::string, std::unique_ptr<SourceChan>> addedByType_ GUARDED_BY(mu_);
  std::map<std::string, std::unique_ptr<SourceChan>> removedByType_ GUARDED_BY(mu_);
};

// "container_collect_all" (type, service and source "docker") when
// `logs_config.container_collect_all` is set; null otherwise.
std::shared_ptr<LogSource> ContainerCollectAllSource(const ::kelvane::config::Config& cfg);
// "snmp_traps" (type "snmp_traps", service and source "snmp") when
// `snmp_traps_enabled` is set and the traps server runs; null otherwise.
std::shared_ptr<LogSource> SNMPTrapsSource(const ::kelvane::config::Config& cfg, bool trapsServerRunning);

}  // namespace kelvane::logs::config
