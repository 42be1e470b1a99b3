// Context resolvers: map a sample or a histogram bucket to its context key
// and remember the name, host and tags of every key.
//
// The count-based resolver (check samplers) forgets a context after a
// number of commits without samples; the timestamp resolver (the statsd
// time sampler) after a time without samples.
//
// Not safe for concurrent use: each sampler owns its resolver.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/aggregator/ckey/ckey.h"
#include "pkg/metrics/metric_sample.h"
#include "pkg/tagset/tagset.h"
#include "pkg/util/error.h"

namespace kelvane::aggregator {

// The name, host and de-duplicated tags of one metric context.
struct Context {
  std::string Name;
  std::vector<std::string> Tags;
  std::string Host;
};

// The contexts by key: an open-addressing table (linear probing, at most
// half full) of keys beside pointers to their contexts. A lookup reads one
// small slot, not a whole context, so the table of thousands of contexts
// stays in cache on the hot path; deletion shifts the following entries
// back instead of leaving markers.
class contextTable {
 public:
  Context* find(ckey::ContextKey key) const;
  // Stores `ctx` under `key` unless the key is present already; returns
  // the stored context.
  template <class MakeFn>
  Context* findOrInsert(ckey::ContextKey key, MakeFn&& make) {
    if (slots_.empty()) grow();
    size_t i = probe(key);
    if (slots_[i].ctx) return slots_[i].ctx.get();
    if ((count_ + 1) * 2 > slots_.size()) {
      grow();
      i = probe(key);
    }
    slots_[i].key = key;
    slots_[i].ctx = std::make_unique<Context>(make());
    ++count_;
    return slots_[i].ctx.get();
  }
  void erase(ckey::ContextKey key);
  size_t size() const { return count_; }

 private:
  struct slot {
    ckey::ContextKey key = 0;
    std::unique_ptr<Context> ctx;  // null: empty slot
  };
  size_t home(ckey::ContextKey key) const;
  // The slot holding `key`, or the empty slot where it would go.
  size_t probe(ckey::ContextKey key) const;
  void grow();

  std::vector<slot> slots_;
  size_t count_ = 0;
  unsigned shift_ = 64;
};

class contextResolver {
 public:
  contextResolver() = default;

  // The key of the sample's context; a context seen for the first time is
  // stored with a copy of its de-duplicated tags.
  ckey::ContextKey trackContext(metrics::MetricSampleContext sample);
  // The key of the sample's context from the tags already in the buffer.
  ckey::ContextKey generateContextKey(metrics::MetricSampleContext sample);
  void removeKeys(std::span<const ckey::ContextKey> keys);
  // The context of `key`, or nullptr. Valid until the next change.
  const Context* get(ckey::ContextKey key) const;
  size_t length() const { return contextsByKey_.size(); }

 private:
  contextTable contextsByKey_;
  ckey::KeyGenerator keyGenerator_;
  tagset::HashingTagsAccumulator tagsBuffer_{128};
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

  const Context* get(ckey::ContextKey key) const { return resolver_.get(key); }
  size_t length() const { return resolver_.length(); }
  // The last-seen time of `key`, or none.
  const double* lastSeen(ckey::ContextKey key) const;

 private:
  contextResolver resolver_;
  std::unordered_map<ckey::ContextKey, double> lastSeenByKey_;
};

class countBasedContextResolver {
 public:
  explicit countBasedContextResolver(int64_t expireCountInterval) : expireCountInterval_(expireCountInterval) {}

  // Tracks the context and records the current commit count for it.
  ckey::ContextKey trackContext(metrics::MetricSampleContext sample);
  // One commit: forgets the contexts that got nothing for
  // expireCountInterval commits and returns them.
  std::vector<ckey::ContextKey> expireContexts();

  const Context* get(ckey::ContextKey key) const { return resolver_.get(key); }
  size_t length() const { return resolver_.length(); }

 private:
  contextResolver resolver_;
  std::unordered_map<ckey::ContextKey, int64_t> expireCountByKey_;
  int64_t expireCount_ = 0;
  int64_t expireCountInterval_;
};

}  // namespace kelvane::aggregator
