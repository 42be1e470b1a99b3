// Context resolvers: map a sample or a histogram bucket to its context key
// and remember the name, host and tags of every key.
//
// The count-based resolver (check samplers) forgets a context after a
// number of commits without samples; the timestamp resolver (the statsd
// time sampler) after a time without samples.
//
// Not safe for concurrent use: each sampler owns its resolver.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/aggregator/ckey/ckey.h"
#include "pkg/aggregator/ckey/key_map.h"
#include "pkg/metrics/text_pool.h"
#include "pkg/metrics/metric_sample.h"
#include "pkg/tagset/tagset.h"
#include "pkg/util/error.h"

namespace kelvane::metrics {
class Metric;
}  // namespace kelvane::metrics

namespace kelvane::aggregator {

// The name, host and de-duplicated tags of one metric context (see
// metrics::ContextTexts). Made by its resolver; it may outlive the
// resolver's lock (a flush making series of contexts it forgot), and is
// shared with the series made of it.
using Context = metrics::ContextTexts;
using ContextPtr = metrics::ContextPtr;
using metrics::TextPool;

// A context with the mark its resolver keeps for expiry (the last-seen
// time, or the commit count of the last sample). Kept beside the key in
// the table slot, so tracking a known context touches nothing else.
struct ContextEntry {
  ContextPtr ctx;
  double mark = 0;
  // Kept here for the statsd time sampler, so that a sample of a known
  // context touches this slot alone: the sampler the context fills in the
  // time sampler's current bucket (valid while `samplerTag` is that
  // bucket's tag) and, while `run` says so, that sampler's counter sum or
  // gauge value (`runValue`, which the sampler gets back before anyone
  // else reads it); and the times of its earliest and last counter samples
  // while its counter is zero-filled (`counterTracked`).
  enum class Run : uint8_t { None, CounterSum, GaugeValue };
  metrics::Metric* sampler = nullptr;
  double runValue = 0;
  double counterFirst = 0;
  double counterLast = 0;
  uint32_t samplerTag = 0;
  Run run = Run::None;
  bool counterTracked = false;
  explicit operator bool() const { return ctx != nullptr; }
};
// With its key, one cache line per table slot.
static_assert(sizeof(ContextEntry) + sizeof(ckey::ContextKey) == 64);

// Where the samples of one context were last found, kept by their producer
// from one batch to the next (see TimeSampler::addSamples): the entry is
// that context's while its resolver's layout() is `layout`, so a known
// context is found without a lookup.
struct ContextHint {
  ContextEntry* entry = nullptr;
  uint64_t layout = 0;
};

// A tracked context's key and entry (valid until the next change of its
// resolver).
struct TrackedContext {
  ckey::ContextKey key = 0;
  ContextEntry* entry = nullptr;
};

class contextResolver {
 public:
  contextResolver() = default;

  // The key of the sample's context, whose mark becomes `mark`; a context
  // seen for the first time is stored with a copy of its de-duplicated tags.
  ckey::ContextKey trackContext(metrics::MetricSampleContext sample, double mark);
  // The same, but a context seen for the first time is only stored while
  // fewer than `limit` are tracked and they hold less than kMaxBytes:
  // none when the table is full.
  std::optional<ckey::ContextKey> trackContext(metrics::MetricSampleContext sample, double mark, size_t limit);
  // The same, with the context's entry.
  std::optional<TrackedContext> trackEntry(metrics::MetricSampleContext sample, double mark, size_t limit);
  // The entry of a tracked context, or nullptr.
  ContextEntry* entry(ckey::ContextKey key) { return contextsByKey_.find(key); }
  // The key of the sample's context from the tags already in the buffer.
  ckey::ContextKey generateContextKey(metrics::MetricSampleContext sample);
  // The mark of a tracked context, or nullptr.
  double* mark(ckey::ContextKey key);
  const double* mark(ckey::ContextKey key) const;
  // Forgets the contexts whose mark satisfies `expired(mark)`; returns
  // their keys.
  template <class Pred>
  std::vector<ckey::ContextKey> removeIf(Pred&& expired) {
    return removeIf(std::forward<Pred>(expired), [](ckey::ContextKey) { return false; });
  }
  // The same, keeping those for which `keep(key)` holds whatever their
  // mark. The table's memory shrinks when most of it emptied. With
  // `forgotten`, the contexts removed are moved there rather than freed.
  template <class Pred, class Keep>
  std::vector<ckey::ContextKey> removeIf(Pred&& expired, Keep&& keep,
                                         std::vector<ContextPtr>* forgotten = nullptr) {
    std::vector<ckey::ContextKey> keys;
    contextsByKey_.forEach([&](ckey::ContextKey k, const ContextEntry& e) {
      if (expired(e.mark) && !keep(k)) {
        keys.push_back(k);
        bytes_ -= ContextBytes(*e.ctx);
      }
    });
    for (auto k : keys) {
      if (forgotten != nullptr) {
        forgotten->push_back(contextsByKey_.take(k).ctx);
      } else {
        contextsByKey_.erase(k);
      }
    }
    contextsByKey_.shrink();
    // (the texts of contexts forgotten now go at a later purge, once those
    // are freed)
    texts_->Purge();
    return keys;
  }
  // The context of `key`, or nullptr. Valid until the next change.
  const Context* get(ckey::ContextKey key) const;
  // Calls fn(key, ContextEntry&) for every tracked context; nothing may be
  // tracked or forgotten meanwhile.
  template <class Fn>
  void forEachEntry(Fn&& fn) {
    contextsByKey_.forEach(std::forward<Fn>(fn));
  }
  size_t length() const { return contextsByKey_.size(); }
  // Table slots held, used or not.
  size_t capacity() const { return contextsByKey_.capacity(); }
  void prefetch(ckey::ContextKey key) const { contextsByKey_.prefetch(key); }
  // Changes whenever entries may have moved (ckey::KeyMap::layout).
  uint64_t layout() const { return contextsByKey_.layout(); }
  // The bytes the tracked contexts hold (texts and their bookkeeping).
  size_t bytes() const { return bytes_ + texts_->bytes(); }
  // What keeps the contexts' texts alive: held by whoever shares a
  // context beyond the resolver's life (a series), until after Unshare.
  std::shared_ptr<const void> textsOwner() const { return texts_; }
  // What one context counts for in bytes().
  static size_t ContextBytes(const Context& c);
  // The most bytes of contexts a limited trackContext lets in.
  static constexpr size_t kMaxBytes = size_t{64} << 20;

 private:
  // Before the contexts: they release their texts when they go.
  std::shared_ptr<TextPool> texts_ = std::make_shared<TextPool>();
  ckey::KeyMap<ContextEntry> contextsByKey_;
  size_t bytes_ = 0;  // the contexts' own, their texts aside
  ckey::KeyGenerator keyGenerator_;
  tagset::HashingTagsAccumulator tagsBuffer_{128};
};

// Computes the context keys of statsd samples ahead, on the producer's
// thread, exactly as the resolvers compute them (see
// metrics::MetricSample::ContextKey); each producing thread owns one.
class ContextKeyPrecomputer {
 public:
  // Sets sample.ContextKey, or clears it while origin tags are added at
  // resolution time. Returns the hash of the sample's tags that went into
  // the key (ckey::KeyGenerator's), when it set one.
  std::optional<uint64_t> Fill(metrics::MetricSample& sample);
  // The same, given that hash as an earlier Fill returned it for a sample
  // with the same tags: the tags are not read.
  void Fill(metrics::MetricSample& sample, uint64_t tagsHash);

 private:
  ckey::KeyGenerator keyGenerator_;
  tagset::HashingTagsAccumulator tagsBuffer_{64};
};

class timestampContextResolver {
 public:
  // Tracks the context and records `timestamp` as its last-seen time.
  ckey::ContextKey trackContext(metrics::MetricSampleContext sample, double timestamp);
  // Moves the last-seen time of a tracked context forward; fails with
  // "Trying to update a context that is not tracked".
  util::Error updateTrackedContext(ckey::ContextKey key, double timestamp);
  // Forgets the contexts last seen before `expireTimestamp`; returns them.
  std::vector<ckey::ContextKey> expireContexts(double expireTimestamp);
  // The same, keeping the contexts for which `keep(key)` holds; with
  // `forgotten`, the contexts removed are moved there rather than freed.
  template <class Keep>
  std::vector<ckey::ContextKey> expireContexts(double expireTimestamp, Keep&& keep,
                                               std::vector<ContextPtr>* forgotten = nullptr) {
    return resolver_.removeIf([&](double seen) { return seen < expireTimestamp; }, std::forward<Keep>(keep), forgotten);
  }
  // As contextResolver::trackContext with a limit.
  std::optional<ckey::ContextKey> trackContext(metrics::MetricSampleContext sample, double timestamp, size_t limit) {
    return resolver_.trackContext(sample, timestamp, limit);
  }
  std::optional<TrackedContext> trackEntry(metrics::MetricSampleContext sample, double timestamp, size_t limit) {
    return resolver_.trackEntry(sample, timestamp, limit);
  }
  ContextEntry* entry(ckey::ContextKey key) { return resolver_.entry(key); }
  template <class Fn>
  void forEachEntry(Fn&& fn) {
    resolver_.forEachEntry(std::forward<Fn>(fn));
  }

  const Context* get(ckey::ContextKey key) const { return resolver_.get(key); }
  size_t length() const { return resolver_.length(); }
  size_t capacity() const { return resolver_.capacity(); }
  size_t bytes() const { return resolver_.bytes(); }
  std::shared_ptr<const void> textsOwner() const { return resolver_.textsOwner(); }
  void prefetch(ckey::ContextKey key) const { resolver_.prefetch(key); }
  uint64_t layout() const { return resolver_.layout(); }
  // The last-seen time of `key`, or none.
  const double* lastSeen(ckey::ContextKey key) const { return resolver_.mark(key); }

 private:
  contextResolver resolver_;
};

// The resolver of a check sampler: a context and the commit count of its
// last sample, no more, in each table slot (a check may hold hundreds of
// thousands of contexts: a cluster's state).
class countBasedContextResolver {
 public:
  // A context is forgotten after `expireCountInterval` commits without a
  // sample, however many that is.
  explicit countBasedContextResolver(int64_t expireCountInterval) : expireCountInterval_(expireCountInterval) {}

  // Tracks the context and records the current commit count for it.
  ckey::ContextKey trackContext(metrics::MetricSampleContext sample);
  // One commit: forgets the contexts that got nothing for
  // expireCountInterval commits and returns them.
  std::vector<ckey::ContextKey> expireContexts();

  const Context* get(ckey::ContextKey key) const {
    const Entry* e = contextsByKey_.find(key);
    return e != nullptr ? e->ctx() : nullptr;
  }
  size_t length() const { return contextsByKey_.size(); }
  // Asks ahead for the table slot of `key` (see ckey::KeyMap::prefetch).
  void prefetch(ckey::ContextKey key) const { contextsByKey_.prefetch(key); }
  // What keeps the contexts' texts alive: held by whoever shares a
  // context beyond the resolver's life (a series), until after Unshare.
  std::shared_ptr<const void> textsOwner() const { return texts_; }

  // A context and the commit count of its last sample, in one word (a
  // table of a few hundred thousand contexts takes two thirds of the
  // room): the record's address, whatever address the allocator gives (a
  // multiple of 8: the record's alignment leaves its three low bits
  // clear), the count's two lowest bits in the address's two lowest. They
  // tell the context's age (commits since its last sample) up to
  // kMaxStampAge; a context that got nothing for that long is marked idle
  // in the third bit, its last count kept beside the table until it gets a
  // sample or is forgotten. (At the usual interval of 2 commits, none is.)
  class Entry {
   public:
    static constexpr int64_t kMaxStampAge = 3;

    Entry() = default;
    Entry(ContextPtr ctx, int64_t count) : bits_(Word(reinterpret_cast<uintptr_t>(ctx.release()), count)) {}
    Entry(Entry&& o) noexcept : bits_(std::exchange(o.bits_, 0)) {}
    Entry& operator=(Entry&& o) noexcept {
      if (this != &o) {
        reset();
        bits_ = std::exchange(o.bits_, 0);
      }
      return *this;
    }
    ~Entry() { reset(); }

    const Context* ctx() const { return reinterpret_cast<const Context*>(AddressOf(bits_)); }
    // The last sample came at commit `count` (the idle mark goes).
    void seen(int64_t count) { bits_ = Word(AddressOf(bits_), count); }
    // Commits since the last sample, at commit `count`; for an entry not
    // idle.
    int64_t age(int64_t count) const { return AgeOf(bits_, count); }
    bool idle() const { return (bits_ & kIdle) != 0; }
    void markIdle() { bits_ |= kIdle; }
    explicit operator bool() const { return bits_ != 0; }

    // The word's making and reading (for its tests too): the word of a
    // record at `address` last seen at commit `count`, the address again,
    // and the age at commit `now`.
    static constexpr uintptr_t Word(uintptr_t address, int64_t count) {
      return address | (static_cast<uintptr_t>(count) & kStamp);
    }
    static constexpr uintptr_t AddressOf(uintptr_t word) { return word & ~(kStamp | kIdle); }
    static constexpr int64_t AgeOf(uintptr_t word, int64_t now) {
      return static_cast<int64_t>((static_cast<uintptr_t>(now) - word) & kStamp);
    }

   private:
    static constexpr uintptr_t kStamp = 3;
    static constexpr uintptr_t kIdle = 4;
    static_assert(alignof(Context) > (kStamp | kIdle));
    void reset() {
      if (bits_ != 0) metrics::ContextRelease{}(ctx());
      bits_ = 0;
    }

    uintptr_t bits_ = 0;
  };

 private:
  // The last sample came now: the entry's stamp, and its idle count gone.
  void seen(ckey::ContextKey key, Entry& e) {
    if (e.idle()) [[unlikely]] {
      idle_.erase(key);
    }
    e.seen(expireCount_);
  }

  // Before the contexts: they release their texts when they go.
  std::shared_ptr<TextPool> texts_ = std::make_shared<TextPool>();
  // Filled up to 7/8: the check's contexts last, and are found far more
  // often than added.
  ckey::KeyMap<Entry> contextsByKey_{ckey::kLastingKeysLoadEighths};
  // The commit count of the last sample of each idle context.
  std::unordered_map<ckey::ContextKey, int64_t> idle_;
  ckey::KeyGenerator keyGenerator_;
  tagset::HashingTagsAccumulator tagsBuffer_{128};
  int64_t expireCount_ = 0;
  int64_t expireCountInterval_;
};

}  // namespace kelvane::aggregator
