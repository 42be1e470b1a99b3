/*
 * Implements a map that stamps its last change and a cache whose entries carry an absolute expiry
 * time. Set turns a lifetime into that time, Get hides entries past it, and DeleteExpired, run by
 * the timer task or by a caller, frees them. Readers share a lock and writers hold it alone. Agent
 * keys are joined and then normalised as paths, so different spellings of one path meet in one
 * entry.
 */
#include "pkg/util/cache/cache.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <vector>


namespace kelvane::cache {
namespace {

// A sum that overflows is capped at Time::max(), the same value that marks an entry without
// expiry, so a huge lifetime never wraps round into the past.
util::Time ExpiryAfter(util::Time now, util::Duration lifetime) {
  int64_t out = 0;
  if (__builtin_add_overflow(now.time_since_epoch().count(), lifetime.count(), &out)) {
    return util::Time::max();
  }
  return util::Time(util::Duration(out));
}

// Lexical normalisation of a "/"-separated path: repeated separators,
// "." elements and ".." against a preceding element are removed; an empty
// result is ".".
std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  // The bound is inclusive: for "a/" the last round starts at i = 2, sees an empty element and
  // ends the loop with i = 3. An empty path takes that one round too.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // "a/.." cancels out, while "../.." keeps both elements because nothing precedes them; in a
      // rooted path such leading ones are dropped.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string result = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result += '/';
    result += out[k];
  }
  return result.empty() ? "." : result;
}

}  // namespace

// --- BasicCache

void BasicCache::Add(const std::string& key, std::any value) {
  std::unique_lock lock(m_);
  cache_[key] = std::move(value);
  // Stamped under the same lock as the change, in whole seconds with the fraction cut off, so two
  // changes within one second leave the same stamp.
  modified_ = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
}

void BasicCache::Remove(const std::string& key) {
  std::unique_lock lock(m_);
  cache_.erase(key);
  modified_ = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
}

std::map<std::string, std::any> BasicCache::Items() const {
  std::shared_lock lock(m_);
  return cache_;
}

int64_t BasicCache::GetModified() const {
  std::shared_lock lock(m_);
  return modified_;
}

std::unique_ptr<BasicCache> NewBasicCache() { return std::make_unique<BasicCache>(); }

// --- Cache

Cache::Cache(util::Duration default_expiration, util::Duration cleanup_interval, util::Clock& clock)
    : defaultExpiration_(default_expiration), clock_(clock) {
  if (cleanup_interval > util::Duration::zero()) {
    // The task holds a bare `this`, so it has to be stopped before the entries are destroyed; the
    // destructor does that through Stop.
    janitor_ = util::Timers().Every(clock_, cleanup_interval, [this] { DeleteExpired(); });
  }
}

Cache::~Cache() { Stop(); }

void Cache::Stop() {
  std::lock_guard lock(stopMu_);
  janitor_.Stop();
}

std::optional<std::any> Cache::Get(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = items_.find(std::string(key));
  // An expired entry is only reported as missing: erasing it would need the exclusive lock.
  if (it == items_.end() || Expired(it->second, clock_.Now())) return std::nullopt;
  return it->second.value;
}

void Cache::Set(std::string_view key, std::any value, util::Duration lifetime) {
  // Resolved before the sign is tested, so a default of zero or less also ends up as no expiry.
  if (lifetime == kDefaultExpiration) lifetime = defaultExpiration_;
  // A cache whose default is not positive keeps default entries for good.
  const util::Time expires = lifetime <= util::Duration::zero() ? util::Time::max() : ExpiryAfter(clock_.Now(), lifetime);
  std::unique_lock lock(mu_);
  items_.insert_or_assign(std::string(key), Entry{std::move(value), expires});
}

void Cache::Delete(std::string_view key) {
  std::unique_lock lock(mu_);
  items_.erase(std::string(key));
}

void Cache::DeleteExpired() {
  // One instant serves the whole sweep, read before waiting for the lock.
  const util::Time now = clock_.Now();
  std::unique_lock lock(mu_);
  std::erase_if(items_, [&](const auto& kv) { return Expired(kv.second, now); });
}

void Cache::Flush() {
  std::unique_lock lock(mu_);
  items_.clear();
}

size_t Cache::ItemCount() const {
  std::shared_lock lock(mu_);
  return items_.size();
}

Cache& SharedCache() {
  // Built on the first call, once even if several threads make it together.
  static Cache cache(kSharedCacheDefaultExpiration, kSharedCachePurgeInterval);
  return cache;
}

std::string BuildAgentKeyFromParts(std::span<const std::string_view> parts) {
  std::string joined = "agent";
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    joined += '/';
    joined += p;
  }
  return CleanPath(joined);
}

}  // namespace kelvane::cache
