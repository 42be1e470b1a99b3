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
// but for the values. The name and the rest are kept apart, each once (many
// names share one tags field): a lookup finds the rest's number in a small
// table, then the pair's slot from the name's hash and that number; the
// slot holds where the name's bytes are and what a compact sample copies,
// so a known message reads one slot whatever the length of its tags.
// Descriptions live in generations. A full generation
// keeps answering; once as many messages missed it as it holds, it is
// dropped from the table and a new one started (so contexts beyond the
// bound cost at most one description per miss on average). A batch of compact
// samples holds a reference to the generation its descriptions belong to
// (metrics::MetricSample::DescOwner), so a generation is freed once the
// worker left it and the aggregator is done with its last batch. One
// reference is taken per batch, none per sample.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/aggregator/context_resolver.h"
#include "pkg/metrics/metric_sample.h"
#include "pkg/util/huge_pages.h"

namespace kelvane::zepstatsd {

// A metric message cut where the cache needs it: `name` (before the first
// ":"), `values` (up to the first "|") and `rest` (from that "|" on), with
// the hashes of name and rest, and of both.
struct MessageKey {
  std::string_view name;
  std::string_view values;
  std::string_view rest;
  uint64_t nameHash = 0;
  uint64_t restHash = 0;
  uint64_t hash = 0;
  // Whether restHash and hash are set (CutMessage leaves them to the cache,
  // which needs them only for a rest it has not seen lately).
  bool restHashed = false;
  // The number of the rest (+ 1; 0 unknown) as DescriptionCache::Resolve
  // found it in generation `resolvedIn` (0: not resolved).
  uint32_t restId = 0;
  uint64_t resolvedIn = 0;
  // The pair's slot as DescriptionCache::PrefetchDescription found it,
  // while the pair table is laid out as then (`pairFoundIn`; 0: not found).
  uint32_t pairSlot = 0;
  uint64_t pairFoundIn = 0;
};

// Cuts `msg` as above; false when it has no "|" or its first field has no
// name or no value (the full parse then says what is wrong).
bool SplitMessage(std::string_view msg, MessageKey& out);
// The same without the rest's hash.
bool CutMessage(std::string_view msg, MessageKey& out);

// Whether the n bytes at a and b are equal; names (most of 8 to 16 bytes)
// are compared in two words without a call.
inline bool SameKeyBytes(const char* a, const char* b, size_t n) {
  if (n >= 8 && n <= 16) {
    uint64_t a0, a1, b0, b1;
    std::memcpy(&a0, a, 8);
    std::memcpy(&b0, b, 8);
    std::memcpy(&a1, a + n - 8, 8);
    std::memcpy(&b1, b + n - 8, 8);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }
  return std::memcmp(a, b, n) == 0;
}

// What the samples of one known message share.
struct Description {
  // The distribution copy of a histogram, when the server makes them.
  std::unique_ptr<metrics::MetricSample> copy;
  // A full sample of the message, with its context key as the worker
  // computed it (the aggregator reads it for an unknown context). What a
  // compact sample copies from it is in its first cache line.
  metrics::MetricSample sample;
};

// What a compact sample of a known message copies, kept with the lookup's
// last step so that a known message reads no more than that slot (its
// description is read only for a histogram's copy or an unusual rate or
// timestamp), and where the aggregator found the contexts of its samples
// and of their distribution copies: one cache line.
struct Description;
struct alignas(64) DescriptionEntry {
  const Description* item = nullptr;  // nullptr for an empty slot
  uint64_t contextKey = 0;
  // The pair's name: the high half of its hash, its bytes in the cache's
  // texts; and the number of its rest.
  uint32_t nameHash = 0;
  uint32_t nameOffset = 0;
  uint32_t rest = 0;
  uint16_t nameSize = 0;
  uint8_t mtype = 0;  // a metrics::MetricType
  bool hasContextKey : 1 = false;
  // The sample's rate is 1 and its timestamp 0.
  bool plain : 1 = false;
  bool flushFirstValue : 1 = false;
  bool hasCopy : 1 = false;
  // Kept up to date by the aggregator when it takes the samples directly
  // (on the worker's thread); a slot that moves loses them (see
  // DescriptionCache::InsertMovesEntries).
  mutable aggregator::ContextHint hint;
  mutable aggregator::ContextHint copyHint;

  metrics::MetricType type() const { return static_cast<metrics::MetricType>(mtype); }
};
static_assert(sizeof(DescriptionEntry) == 64);

class DescriptionCache {
 public:
  // At most this many descriptions, or maxBytes of them, in a generation.
  explicit DescriptionCache(size_t maxEntries = 32768, size_t maxBytes = size_t{16} << 20);

  // The description of a message equal to `key`'s, or nullptr.
  const Description* Find(const MessageKey& key) const;
  // The same, with what its compact samples copy.
  const DescriptionEntry* FindEntry(const MessageKey& key) const {
    // Found already, and nothing moved since (a pair once in a slot stays
    // there until the slots move).
    if (key.pairFoundIn == pairsLayout_) return &pairs_[key.pairSlot];
    // A number found in this generation, and not 0 (a rest unknown then
    // may have been added since), is used as it is.
    if (key.resolvedIn == generations_ && key.restId != 0 && key.name.size() <= kLongestName) {
      const PairSlot& p = pairs_[ProbePair(key.name, key.nameHash, key.restId)];
      return p.item != nullptr ? &p : nullptr;
    }
    return FindEntryUnresolved(key);
  }
  static const Description& Item(const DescriptionEntry& e) { return *e.item; }
  // Looks up the number of key's rest (see MessageKey), which later calls
  // for the same key reuse while the generation lasts.
  void Resolve(MessageKey& key) const;
  // A new description for `key` (the caller fills sample and copy; the
  // key must not be in the cache), or nullptr while the generation is full
  // and not due for renewal.
  Description* Insert(const MessageKey& key);
  // Whether Insert(key) would move the entries FindEntry returned before
  // (or drop them with their generation).
  bool InsertMovesEntries(const MessageKey& key) const;

  // Asks for what Find(key) reads, in three steps a few messages apart
  // (each step reads what the one before asked for): the slot of the pair
  // (once the rest, of which there are few, is resolved); the name's bytes
  // and the description (when the slot does not hold what a compact sample
  // copies), or the next slot when another pair holds the first one; the
  // slot where the probe ends (PrefetchDescription, optional).
  void PrefetchSlots(MessageKey& key) const;
  void PrefetchPair(const MessageKey& key) const;
  // The last step also keeps the pair's slot in `key`, for FindEntry.
  void PrefetchDescription(MessageKey& key) const;

  // The current generation, for the batches that point into it.
  const std::shared_ptr<const void>& generation() const { return owner_; }
  size_t size() const { return count_; }
  // Generations started, the first included.
  uint64_t generations() const { return generations_; }
  // Accounts for what `d`'s samples hold, once they are filled; `d` is
  // the description Insert returned last.
  void Account(const Description& d);
  // The bytes the current generation holds (descriptions and tables).
  size_t bytes() const { return bytes_; }

  // Drops the current generation when it started `maxAge` or more before
  // `now` and holds at least `minBytes`: the messages of a burst that has
  // ended (new contexts that then expired) stop holding memory, and the
  // messages still sent are described again as they come. The batches
  // that point into it keep it until they are read. Returns the bytes
  // given up (0 when it was kept). Moves the entries FindEntry returned.
  size_t RenewIfOlder(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration maxAge,
                      size_t minBytes);

 private:
  struct Generation {
    std::deque<Description> items;
  };
  // A name or a rest: its bytes at `offset` in texts_, and its number.
  struct TextSlot {
    uint32_t hash = 0;  // the hash's high half (which picks the slot)
    uint32_t offset = 0;
    uint32_t size = 0;
    uint32_t id = 0;  // number + 1; 0 for an empty slot
  };
  // A known (name, rest) pair and its description.
  using PairSlot = DescriptionEntry;
  // The longest name a slot holds.
  static constexpr size_t kLongestName = 0xFFFF;
  // Open addressing, at most half full, grown as needed.
  struct TextTable {
    std::vector<TextSlot> slots;
    uint32_t count = 0;
  };
  void StartGeneration();
  // The slot of the text in `t`, or the empty one ending its run.
  const TextSlot& FindText(const TextTable& t, std::string_view text, uint64_t hash) const;
  const TextSlot& AddText(TextTable& t, std::string_view text, uint64_t hash);
  static uint64_t PairHash(uint64_t nameHash, uint32_t rest) { return nameHash ^ (uint64_t{rest} * 0xC2B2AE3D27D4EB4Full); }
  static size_t PairHome(uint64_t nameHash, uint32_t rest, size_t slots) {
    return static_cast<size_t>(PairHash(nameHash, rest) >> 32) & (slots - 1);
  }
  // The pair slot of this name and rest if any, else the empty one ending
  // its run.
  size_t ProbePair(std::string_view name, uint64_t nameHash, uint32_t rest) const {
    const size_t mask = pairs_.size() - 1;
    size_t i = PairHome(nameHash, rest, pairs_.size());
    while (pairs_[i].item != nullptr && !PairIs(pairs_[i], name, nameHash, rest)) i = (i + 1) & mask;
    return i;
  }
  // Whether the slot's name and rest are these, but for the name's bytes.
  static bool PairMayBe(const PairSlot& p, std::string_view name, uint64_t nameHash, uint32_t rest) {
    return p.rest == rest && p.nameHash == static_cast<uint32_t>(nameHash >> 32) && p.nameSize == name.size();
  }
  bool PairIs(const PairSlot& p, std::string_view name, uint64_t nameHash, uint32_t rest) const {
    return PairMayBe(p, name, nameHash, rest) && SameKeyBytes(texts_.data() + p.nameOffset, name.data(), name.size());
  }
  // FindEntry for a key without a number of this generation.
  const DescriptionEntry* FindEntryUnresolved(const MessageKey& key) const;
  static uint64_t RestHash(const MessageKey& key);
  // The rests resolved lately, picked by their length and a few of their
  // words: one is taken only once its bytes compare equal, so a clash
  // costs a lookup, never a wrong number.
  struct RecentRest {
    uint32_t offset = 0;
    uint32_t size = 0;
    uint32_t id = 0;  // 0: none
    uint64_t hash = 0;
    uint64_t generation = 0;
  };
  static constexpr size_t kRecentRests = 256;
  static size_t RecentRestSlot(std::string_view rest);

  size_t maxEntries_;
  size_t maxBytes_;
  std::shared_ptr<Generation> gen_;
  std::shared_ptr<const void> owner_;
  std::string texts_;
  TextTable names_;
  TextTable rests_;
  mutable std::vector<RecentRest> recentRests_ = std::vector<RecentRest>(kRecentRests);
  std::vector<PairSlot, util::HugePageAllocator<PairSlot>> pairs_;
  // The slot Insert filled last, which Account completes.
  size_t lastPair_ = 0;
  // Raised whenever the pair slots move (growth, a new generation).
  uint64_t pairsLayout_ = 0;
  size_t count_ = 0;
  size_t bytes_ = 0;
  // Keys refused since the generation filled.
  size_t missedWhileFull_ = 0;
  uint64_t generations_ = 0;
  std::chrono::steady_clock::time_point generationStart_;
};

}  // namespace kelvane::zepstatsd
