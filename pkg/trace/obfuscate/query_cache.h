// The query cache of the SQL obfuscator: results keyed by the options and
// the SQL text, bounded by their total cost (bytes of query and table list,
// at most 5,000,000), safe for concurrent lookup and store. It is split into
// shards, each with its own lock, its own share of the cost budget and a
// least-recently-used order. Admission: an entry that costs more than one
// eighth of a shard's share is refused (a few huge texts must not flush the
// many small ones); any other entry is admitted and the shard's
// least-recently-used entries leave until its total fits.
//
//   MeasuredCache cache(/*enabled=*/features::Has("sql_cache"), gauges);
//   if (auto hit = cache.Get(opts, sql)) return *hit;
//   cache.Set(opts, sql, result);
//   cache.Close();   // stops the statistics task (10 s gauges of hits and misses)
//
// Without the switch there is no cache: every lookup misses, stores are
// ignored, no task runs and nothing is reported. Without a reporter the
// cache works and no statistics task runs.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "pkg/trace/obfuscate/obfuscate.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::obfuscate {

inline constexpr int64_t kQueryCacheMaxCost = 5'000'000;
inline constexpr std::string_view kCacheHitsGauge = "zephrel.spanhub.ofuscation.sql_cache.hits";
inline constexpr std::string_view kCacheMissesGauge = "zephrel.spanhub.ofuscation.sql_cache.misses";

class MeasuredCache {
 public:
  MeasuredCache(bool enabled, GaugeReporter gauges, std::chrono::milliseconds statsEvery = std::chrono::seconds(10));
  ~MeasuredCache();
  MeasuredCache(const MeasuredCache&) = delete;
  MeasuredCache& operator=(const MeasuredCache&) = delete;

  bool Enabled() const { return enabled_; }
  std::optional<ObfuscatedQuery> Get(const SQLOptions& opts, std::string_view sql);
  // Stores a result; returns whether it was admitted.
  bool Set(const SQLOptions& opts, std::string_view sql, const ObfuscatedQuery& q);
  // Stops the statistics task and empties the cache; later calls miss.
  void Close();

  uint64_t Hits() const { return hits_.load(std::memory_order_relaxed); }
  uint64_t Misses() const { return misses_.load(std::memory_order_relaxed); }
  int64_t TotalCost();

 private:
  struct KeyView {
    bool replaceDigits;
    std::string_view text;
  };
  struct Key {
    bool replaceDigits;
    std::string text;
  };
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(const KeyView& k) const;
    size_t operator()(const Key& k) const { return (*this)(KeyView{k.replaceDigits, k.text}); }
  };
  struct KeyEq {
    using is_transparent = void;
    static KeyView V(const Key& k) { return {k.replaceDigits, k.text}; }
    static KeyView V(const KeyView& k) { return k; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      const KeyView x = V(a), y = V(b);
      return x.replaceDigits == y.replaceDigits && x.text == y.text;
    }
  };
  struct Entry;
  using Order = std::list<const Key*>;
  struct Entry {
    ObfuscatedQuery value;
    int64_t cost;
    Order::iterator order;
  };
  struct Shard {
    util::Mutex mu;
    std::unordered_map<Key, Entry, KeyHash, KeyEq> entries GUARDED_BY(mu);
    Order lru GUARDED_BY(mu);  // most recently used first
    int64_t cost GUARDED_BY(mu) = 0;
  };
  static constexpr size_t kShards = 64;
  static constexpr int64_t kShardMaxCost = kQueryCacheMaxCost / kShards;

  Shard& ShardOf(size_t hash) { return shards_[hash % kShards]; }
  void StatsLoop();

  const bool enabled_;
  GaugeReporter gauges_;
  const std::chrono::milliseconds statsEvery_;
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> hits_{0};
  std::atomic<uint64_t> misses_{0};
  std::array<Shard, kShards> shards_;
  util::Mutex stopMu_;
  util::CondVar stopCv_;
  bool stopping_ GUARDED_BY(stopMu_) = false;
  std::thread stats_;
};

}  // namespace kelvane::obfuscate
