/*
 * Keeps the list of log sources and passes each added or removed one to whoever listens for its
 * type. A listener first asks for the queue of a type; AddSource and RemoveSource then look that
 * queue up under the registry's lock and send after releasing it. Each source carries its own
 * status, messages, inputs and info providers, guarded by separate locks, so readers can poll one
 * source without stopping the registry. Two builders at the end make sources from configuration
 * flags and leave adding them to the caller.
 */
#include "pkg/logs/config/sources.h"

#include <algorithm>
#include <chrono>

#include "pkg/config/config.h"
#include "pkg/util/strfmt.h"

namespace kelvane::logs::config {

namespace {
// 3,600,000,000,000 ns, the unit NowNanos is used in. Starting from int64_t keeps the whole
// product in 64 bits; in a 32-bit int it would overflow at the second factor of 1000.
constexpr int64_t kHour = int64_t{3600} * 1000 * 1000 * 1000;
int64_t NowNanos() { return util::Now().time_since_epoch().count(); }
}  // namespace

void LogStatus::Success() {
  util::MutexLock l(mu_);
  status_ = 1;
  err_.clear();
}

// State and text change under one lock, but IsError and GetError lock separately, so a Success
// between the two calls yields an empty text.
void LogStatus::Error(const util::Error& err) {
  util::MutexLock l(mu_);
  status_ = 2;
  err_ = "Error: " + err.message();
}

bool LogStatus::IsPending() const {
  util::MutexLock l(mu_);
  return status_ == 0;
}
bool LogStatus::IsSuccess() const {
  util::MutexLock l(mu_);
  return status_ == 1;
}
bool LogStatus::IsError() const {
  util::MutexLock l(mu_);
  return status_ == 2;
}
std::string LogStatus::GetError() const {
  util::MutexLock l(mu_);
  return err_;
}

void Messages::AddMessage(const std::string& key, const std::string& message) {
  util::MutexLock l(mu_);
  messages_[key] = message;
}
void Messages::RemoveMessage(const std::string& key) {
  util::MutexLock l(mu_);
  messages_.erase(key);
}
std::vector<std::string> Messages::GetMessages() const {
  util::MutexLock l(mu_);
  std::vector<std::string> out;
  out.reserve(messages_.size());
  for (const auto& [k, v] : messages_) out.push_back(v);
  return out;
}

// Never empty, so GetInfoStatus lists a counter even at "0". Relaxed order is enough because the
// count publishes no other data.
std::vector<std::string> CountInfo::Info() const { return {std::to_string(count_.load(std::memory_order_relaxed))}; }

void MappedInfo::SetMessage(const std::string& key, const std::string& message) {
  util::MutexLock l(mu_);
  messages_[key] = message;
}
void MappedInfo::RemoveMessage(const std::string& key) {
  util::MutexLock l(mu_);
  messages_.erase(key);
}
std::vector<std::string> MappedInfo::Info() const {
  util::MutexLock l(mu_);
  std::vector<std::string> out;
  for (const auto& [k, v] : messages_) out.push_back(v);
  return out;
}

LogSource::LogSource(std::string name, std::shared_ptr<LogsConfig> config)
    : Name(std::move(name)), Config(std::move(config)), LatencyStats(24 * kHour, kHour, NowNanos) {}

// The map serves as a set: adding "/a" twice keeps one entry, and a single RemoveInput("/a") drops
// it.
void LogSource::AddInput(const std::string& input) {
  util::MutexLock l(mu_);
  inputs_[input] = true;
}
void LogSource::RemoveInput(const std::string& input) {
  util::MutexLock l(mu_);
  inputs_.erase(input);
}
std::vector<std::string> LogSource::GetInputs() const {
  util::MutexLock l(mu_);
  std::vector<std::string> out;
  for (const auto& [k, v] : inputs_) out.push_back(k);
  return out;
}
void LogSource::SetSourceType(SourceType t) {
  util::MutexLock l(mu_);
  sourceType_ = t;
}
SourceType LogSource::GetSourceType() const {
  util::MutexLock l(mu_);
  return sourceType_;
}
void LogSource::RegisterInfo(std::shared_ptr<InfoProvider> provider) {
  if (!provider) return;
  util::MutexLock l(mu_);
  // std::move is only a cast here; the pointer is emptied by the assignment itself, after
  // InfoKey() has been read from it.
  info_[provider->InfoKey()] = std::move(provider);
}
std::shared_ptr<InfoProvider> LogSource::GetInfo(const std::string& key) const {
  util::MutexLock l(mu_);
  auto it = info_.find(key);
  return it == info_.end() ? nullptr : it->second;
}
std::map<std::string, std::vector<std::string>> LogSource::GetInfoStatus() const {
  util::MutexLock l(mu_);
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [k, p] : info_) {
    // Info() runs while mu_ is held and may take the provider's own lock, as MappedInfo does. A
    // provider must therefore not call back into this source's locking methods from Info().
    auto lines = p->Info();
    if (!lines.empty()) out.emplace(k, std::move(lines));
  }
  return out;
}
void LogSource::HideFromStatus() {
  util::MutexLock l(mu_);
  hiddenFromStatus_ = true;
}
bool LogSource::IsHiddenFromStatus() const {
  util::MutexLock l(mu_);
  return hiddenFromStatus_;
}

std::shared_ptr<LogSource> NewLogSource(std::string name, std::shared_ptr<LogsConfig> config) {
  return std::make_shared<LogSource>(std::move(name), std::move(config));
}

void LogSources::AddSource(const std::shared_ptr<LogSource>& source) {
  SourceChan* ch = nullptr;
  {
    util::MutexLock l(mu_);
    sources_.push_back(source);
    // Validate() gives an error when the configuration is bad, so true means invalid. The source
    // is already in the list by then and stays there.
    if (!source->Config || source->Config->Validate()) return;
    // find, not operator[]: creating a queue here would leave Send waiting on a type nobody
    // listens to.
    auto it = addedByType_.find(source->Config->Type);
    if (it != addedByType_.end()) ch = it->second.get();
  }
  // The raw pointer outlives the lock because queue entries are never erased. Sending under mu_
  // would deadlock with a launcher that calls GetSources before it receives.
  if (ch) ch->Send(source);
}

void LogSources::RemoveSource(const std::shared_ptr<LogSource>& source) {
  SourceChan* ch = nullptr;
  {
    util::MutexLock l(mu_);
    // Compares pointers, so an equal configuration in another object is not found; a source listed
    // twice loses its first entry only.
    auto it = std::find(sources_.begin(), sources_.end(), source);
    if (it == sources_.end()) return;
    sources_.erase(it);
    if (!source->Config) return;
    auto q = removedByType_.find(source->Config->Type);
    if (q != removedByType_.end()) ch = q->second.get();
  }
  if (ch) ch->Send(source);
}

SourceChan& LogSources::GetAddedForType(const std::string& type) {
  util::MutexLock l(mu_);
  // The queue sits behind a unique_ptr, so the returned reference stays good for the registry's
  // lifetime. Sources added before this first call are not replayed; a late listener finds them
  // through GetSources.
  auto& ch = addedByType_[type];
  if (!ch) ch = std::make_unique<SourceChan>(0);
  return *ch;
}

SourceChan& LogSources::GetRemovedForType(const std::string& type) {
  util::MutexLock l(mu_);
  auto& ch = removedByType_[type];
  if (!ch) ch = std::make_unique<SourceChan>(0);
  return *ch;
}

std::vector<std::shared_ptr<LogSource>> LogSources::GetSources() const {
  util::MutexLock l(mu_);
  return sources_;
}

std::shared_ptr<LogSource> ContainerCollectAllSource(const ::kelvane::config::Config& cfg) {
  if (!cfg.GetBool("logs_config.container_collect_all")) return nullptr;
  auto c = std::make_shared<LogsConfig>();
  c->Type = std::string(kDockerType);
  c->Service = "docker";
  c->Source = "docker";
  return NewLogSource("container_collect_all", std::move(c));
}

std::shared_ptr<LogSource> SNMPTrapsSource(const ::kelvane::config::Config& cfg, bool trapsServerRunning) {
  if (!cfg.GetBool("snmp_traps_enabled") || !trapsServerRunning) return nullptr;
  auto c = std::make_shared<LogsConfig>();
  c->Type = std::string(kSnmpTrapsType);
  c->Service = "snmp";
  c->Source = "snmp";
  return NewLogSource("snmp_traps", std::move(c));
}

}  // namespace kelvane::logs::config
