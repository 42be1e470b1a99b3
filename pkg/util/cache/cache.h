// Caches shared across the agent:
//  - BasicCache: a lock-guarded map that remembers when it last changed,
//    so a poller can ask whether anything changed since its last look.
//  - Cache: an in-memory cache whose entries expire, with a clean-up task
//    that purges expired entries. SharedCache() is the process-wide one;
//    its keys are built with BuildAgentKey.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/util/chan.h"
#include "pkg/util/clock.h"
#include "pkg/util/duration.h"
#include "pkg/util/timer_service.h"

namespace kelvane::cache {

class BasicCache {
 public:
  explicit BasicCache(util::Clock& clock = util::RealClock()) : clock_(clock) {}
  BasicCache(const BasicCache&) = delete;
  BasicCache& operator=(const BasicCache&) = delete;

  // Both set the modification time to the current Unix second; removing
  // an absent key is no error and still counts as a change.
  void Add(const std::string& key, std::any value);
  void Remove(const std::string& key);
  // A new map holding every entry (the values are copied; store a
  // shared_ptr to share one value between readers).
  std::map<std::string, std::any> Items() const;
  // Unix time in seconds of the last Add or Remove; 0 before the first.
  int64_t GetModified() const;

 private:
  mutable std::shared_mutex m_;
  std::map<std::string, std::any> cache_;
  int64_t modified_ = 0;
  util::Clock& clock_;
};

std::unique_ptr<BasicCache> NewBasicCache();

// An expiring cache. Each entry has its own lifetime: 0 takes the cache's
// default, a negative lifetime keeps the entry until it is replaced or
// deleted. An expired entry is not found even before the purge removes it.
class Cache {
 public:
  static constexpr util::Duration kDefaultExpiration{0};
  static constexpr util::Duration kNoExpiration{-1};

  // A positive cleanup_interval schedules a task that purges expired entries
  // that often (by `clock`); otherwise expired entries stay in memory
  // (unseen) until DeleteExpired or replacement. `clock` outlives the cache.
  Cache(util::Duration default_expiration, util::Duration cleanup_interval,
        util::Clock& clock = util::RealClock());
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The value and whether it was found.
  std::optional<std::any> Get(std::string_view key) const;
  void Set(std::string_view key, std::any value, util::Duration lifetime);
  void Delete(std::string_view key);
  // Removes every expired entry.
  void DeleteExpired();
  // Removes every entry.
  void Flush();
  // Entries held, expired ones not yet purged included.
  size_t ItemCount() const;
  // Stops and joins the clean-up task; the cache stays usable.
  void Stop();

 private:
  struct Entry {
    std::any value;
    util::Time expires;  // Time::max() for no expiry
  };
  bool Expired(const Entry& e, util::Time now) const { return now > e.expires; }

  const util::Duration defaultExpiration_;
  util::Clock& clock_;

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Entry> items_;

  std::mutex stopMu_;  // serialises Stop
  util::TimerTask janitor_;  // on the shared timer service
};

// Lifetime of SharedCache entries set with lifetime 0, and its purge period.
inline constexpr util::Duration kSharedCacheDefaultExpiration = std::chrono::minutes(5);
inline constexpr util::Duration kSharedCachePurgeInterval = std::chrono::seconds(30);

// The process-wide expiring cache: entries live 5 minutes by default and
// expired ones are purged every 30 seconds.
Cache& SharedCache();

// "agent" and the parts joined as a "/"-separated path, empty parts
// skipped and the path normalised: ("gce", "GetTags") gives
// "agent/gce/GetTags".
std::string BuildAgentKeyFromParts(std::span<const std::string_view> parts);
template <class... Parts>
std::string BuildAgentKey(const Parts&... parts) {
  const std::string_view list[] = {std::string_view("agent"), std::string_view(parts)...};
  return BuildAgentKeyFromParts(std::span<const std::string_view>(list + 1, sizeof...(Parts)));
}

}  // namespace kelvane::cache
