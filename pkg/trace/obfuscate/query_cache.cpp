#include "pkg/trace/obfuscate/query_cache.h"
#include "pkg/util/thread.h"

namespace kelvane::obfuscate {

size_t MeasuredCache::KeyHash::operator()(const KeyView& k) const {
  const size_t h = std::hash<std::string_view>{}(k.text);
  // Mixing in the flag gives one text two hashes, one for each option; KeyEq still compares the
  // flag itself.
  return k.replaceDigits ? h ^ 0x9e3779b97f4a7c15ULL : h;
}

MeasuredCache::MeasuredCache(bool enabled, GaugeReporter gauges, std::chrono::milliseconds statsEvery)
    : enabled_(enabled), gauges_(std::move(gauges)), statsEvery_(statsEvery) {
  // A task with nothing to report to does not run.
  if (enabled_ && gauges_) stats_ = util::StartThread("sql-cache-stats", [this] { StatsLoop(); });
}

MeasuredCache::~MeasuredCache() { Close(); }

std::optional<ObfuscatedQuery> MeasuredCache::Get(const SQLOptions& opts, std::string_view sql) {
  if (!enabled_ || closed_.load(std::memory_order_relaxed)) return std::nullopt;
  const KeyView key{opts.ReplaceDigits, sql};
  Shard& shard = ShardOf(KeyHash{}(key));
  util::MutexLock lock(shard.mu);
  auto it = shard.entries.find(key);
  if (it == shard.entries.end()) {
    misses_.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  hits_.fetch_add(1, std::memory_order_relaxed);
  shard.lru.splice(shard.lru.begin(), shard.lru, it->second.order);
  return it->second.value;
}

bool MeasuredCache::Set(const SQLOptions& opts, std::string_view sql, const ObfuscatedQuery& q) {
  if (!enabled_ || closed_.load(std::memory_order_relaxed)) return false;
  const int64_t cost = q.Cost();
  // A shard's share is 5,000,000 / 64 = 78,125 and an eighth of it is 9,765, so a cost of 9,766 is
  // refused. The newest entry thus fits alone, and the eviction loop below never reaches it.
  if (cost > kShardMaxCost / 8) return false;
  const KeyView key{opts.ReplaceDigits, sql};
  Shard& shard = ShardOf(KeyHash{}(key));
  util::MutexLock lock(shard.mu);
  if (auto it = shard.entries.find(key); it != shard.entries.end()) {
    shard.cost += cost - it->second.cost;
    it->second.value = q;
    it->second.cost = cost;
    shard.lru.splice(shard.lru.begin(), shard.lru, it->second.order);
  } else {
    auto [added, ok] = shard.entries.emplace(Key{opts.ReplaceDigits, std::string(sql)}, Entry{q, cost, {}});
    (void)ok;
    // The list holds the address of the key inside the map node, which stays put when the
    // unordered_map rehashes.
    shard.lru.push_front(&added->first);
    added->second.order = shard.lru.begin();
    shard.cost += cost;
  }
  while (shard.cost > kShardMaxCost && !shard.lru.empty()) {
    const Key* oldest = shard.lru.back();
    auto it = shard.entries.find(KeyView{oldest->replaceDigits, oldest->text});
    shard.cost -= it->second.cost;
    shard.lru.pop_back();
    // Erased last, because oldest points into this node.
    shard.entries.erase(it);
  }
  return true;
}

int64_t MeasuredCache::TotalCost() {
  int64_t total = 0;
  for (auto& shard : shards_) {
    util::MutexLock lock(shard.mu);
    total += shard.cost;
  }
  return total;
}

void MeasuredCache::StatsLoop() {
  util::MutexLock lock(stopMu_);
  for (;;) {
    if (stopCv_.WaitFor(lock, statsEvery_, [&]() REQUIRES(stopMu_) { return stopping_; })) break;
    // Reporting without the lock lets Close set stopping_ while a report is running.
    lock.Unlock();
    gauges_(kCacheHitsGauge, static_cast<double>(Hits()));
    gauges_(kCacheMissesGauge, static_cast<double>(Misses()));
    lock.Lock();
  }
}

void MeasuredCache::Close() {
  if (!enabled_ || closed_.exchange(true)) return;
  {
    // Setting the flag under the lock keeps the task from missing the wake-up between its check
    // and its wait.
    util::MutexLock lock(stopMu_);
    stopping_ = true;
  }
  stopCv_.NotifyAll();
  if (stats_.joinable()) stats_.join();
  for (auto& shard : shards_) {
    util::MutexLock lock(shard.mu);
    shard.entries.clear();
    shard.lru.clear();
    shard.cost = 0;
  }
}

}  // namespace kelvane::obfuscate
