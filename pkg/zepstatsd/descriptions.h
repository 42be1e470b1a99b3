// The descriptions of the metric messages a statsd worker has seen: what
// one message's samples are besides their values (name, host, tags, origin
// fields, context key, and the histogram's distribution copy), kept by the
// worker so that a message it has seen before crosses to the aggregator as
// compact samples (metrics::MetricSample::Desc) instead of with copies of
// its tag texts.
//
//   MessageKey key;
//   if (SplitMessage(msg, key)) {
//     if (const Description* d = cache.Find(key)) { ... compact samples of d ... }
//     else { ... the full path; then cache.Insert(key) = its first sample ... }
//   }
//
// A message is known by its bytes without the values (name and every field
// after the values): two messages equal in them parse to the same samples
// but for the values. Descriptions live in generations. A full generation
// keeps answering; once as many messages missed it as it holds, it is
// dropped from the table and a new one started (so contexts beyond the
// bound cost at most one description per miss on average). A batch of compact
// samples holds a reference to the generation its descriptions belong to
// (metrics::MetricSample::DescOwner), so a generation is freed once the
// worker left it and the aggregator is done with its last batch. One
// reference is taken per batch, none per sample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/metrics/metric_sample.h"

namespace kelvane::zepstatsd {

// A metric message cut where the cache needs it: `name` (before the first
// ":"), `values` (up to the first "|") and `rest` (from that "|" on), with
// the hash of name and rest.
struct MessageKey {
  std::string_view name;
  std::string_view values;
  std::string_view rest;
  uint64_t hash = 0;
};

// Cuts `msg` as above; false when it has no "|" or its first field has no
// name or no value (the full parse then says what is wrong).
bool SplitMessage(std::string_view msg, MessageKey& out);

// What the samples of one known message share.
struct Description {
  // What a lookup compares first, ahead of the sample.
  uint64_t hash = 0;
  uint32_t nameSize = 0;
  // Name bytes then rest bytes.
  std::string key;
  // A full sample of the message, with its context key as the worker
  // computed it (the aggregator reads it for an unknown context).
  metrics::MetricSample sample;
  // The distribution copy of a histogram, when the server makes them.
  std::unique_ptr<metrics::MetricSample> copy;
};

class DescriptionCache {
 public:
  // At most this many descriptions, or maxBytes of them, in a generation.
  explicit DescriptionCache(size_t maxEntries = 32768, size_t maxBytes = size_t{16} << 20);

  // The description of a message equal to `key`'s, or nullptr.
  const Description* Find(const MessageKey& key) const;
  // A new description for `key` (the caller fills sample and copy; the
  // key must not be in the cache), or nullptr while the generation is full
  // and not due for renewal.
  Description* Insert(const MessageKey& key);

  // Asks for what Find(key) reads, in three steps a few messages apart
  // (each step reads what the one before asked for): the table slot, the
  // description, its key bytes and sample.
  void PrefetchSlot(const MessageKey& key) const { __builtin_prefetch(&slots_[key.hash & mask_]); }
  void PrefetchDescription(const MessageKey& key) const;
  void PrefetchKeyBytes(const MessageKey& key) const;

  // The current generation, for the batches that point into it.
  const std::shared_ptr<const void>& generation() const { return owner_; }
  size_t size() const { return count_; }
  // Generations started, the first included.
  uint64_t generations() const { return generations_; }
  // Accounts for what `d`'s samples hold, once they are filled.
  void Account(const Description& d);

 private:
  struct Generation {
    std::deque<Description> items;
  };
  void StartGeneration();

  size_t maxEntries_;
  size_t maxBytes_;
  std::shared_ptr<Generation> gen_;
  std::shared_ptr<const void> owner_;
  // Open addressing: index + 1 into gen_->items, 0 for empty.
  std::vector<uint32_t> slots_;
  size_t mask_ = 0;
  size_t count_ = 0;
  size_t bytes_ = 0;
  // Keys refused since the generation filled.
  size_t missedWhileFull_ = 0;
  uint64_t generations_ = 0;
};

}  // namespace kelvane::zepstatsd
