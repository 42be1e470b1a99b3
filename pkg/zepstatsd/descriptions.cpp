/*
 * Finds the stored description of a metric message from its bytes without the values, and stores
 * new ones. The text after the values gets a number from one table, and the name with that number
 * picks a slot in the pair table. A key carries what earlier steps found, stamped with the
 * generation or table layout, so renewal and growth make those results stale without touching the
 * key. After Insert the caller fills the description and calls Account before the next Insert,
 * since only the last slot is remembered.
 */
#include "pkg/zepstatsd/descriptions.h"

#include <algorithm>
#include <bit>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstring>

#include "pkg/zepstatsd/parser.h"

namespace kelvane::zepstatsd {

namespace {

constexpr size_t kFirstTableSlots = 16;

// The slot count must be a power of two for the mask to work. Only the high half of the hash is
// read, which is the half the slots keep, so a table can grow without hashing its texts again.
size_t SlotHome(uint64_t hash, size_t slots) { return static_cast<size_t>(hash >> 32) & (slots - 1); }

}  // namespace

bool SplitMessage(std::string_view msg, MessageKey& out) {
  if (!CutMessage(msg, out)) return false;
  out.restHash = HashBytes(out.rest) * 0xC2B2AE3D27D4EB4Full;
  out.hash = out.nameHash ^ out.restHash;
  out.restHashed = true;
  return true;
}

// For page.views:1|c|#env:prod the name is page.views, the values 1 and the rest |c|#env:prod. The
// three views point into msg, whose bytes must outlive the key.
bool CutMessage(std::string_view msg, MessageKey& out) {
  const char* p = msg.data();
  const size_t n = msg.size();
  size_t colonAt = 0, barAt = 0;
  bool cut = false;
#if defined(__SSE2__)
  // Most names and values fit in the first 32 bytes: both bytes looked for
  // there at once.
  if (n >= 32) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    const __m128i colon = _mm_set1_epi8(':'), bar = _mm_set1_epi8('|');
    const auto mask = [](__m128i a, __m128i b, __m128i c) {
      return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, c))) |
             (static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, c))) << 16);
    };
    if (const uint32_t bars = mask(lo, hi, bar); bars != 0) {
      barAt = static_cast<size_t>(std::countr_zero(bars));
      // Only colons before the first bar count. With the bar at 12 the mask keeps bits 0 to 11;
      // with the bar at 0 it keeps none and the cut fails.
      const uint32_t colons = mask(lo, hi, colon) & ((1u << barAt) - 1);
      if (colons == 0) return false;
      colonAt = static_cast<size_t>(std::countr_zero(colons));
      cut = true;
    }
  }
#endif
  if (!cut) {
    const void* bar = std::memchr(p, '|', n);
    if (bar == nullptr) return false;
    barAt = static_cast<size_t>(static_cast<const char*>(bar) - p);
    const void* colon = std::memchr(p, ':', barAt);
    if (colon == nullptr) return false;
    colonAt = static_cast<size_t>(static_cast<const char*>(colon) - p);
  }
  if (colonAt == 0 || colonAt + 1 == barAt) return false;
  out.name = std::string_view(p, colonAt);
  out.values = std::string_view(p + colonAt + 1, barAt - colonAt - 1);
  out.rest = std::string_view(p + barAt, n - barAt);
  // Spread: the tables take their slot from the high half.
  out.nameHash = HashBytes(out.name) * 0x9E3779B97F4A7C15ull;
  // A reused key must not keep earlier results. Zero matches no generation or layout, as the
  // constructor already raises both counters to 1.
  out.restHash = 0;
  out.hash = 0;
  out.restHashed = false;
  out.restId = 0;
  out.resolvedIn = 0;
  out.pairFoundIn = 0;
  return true;
}

DescriptionCache::DescriptionCache(size_t maxEntries, size_t maxBytes)
    : maxEntries_(maxEntries < 1 ? 1 : maxEntries), maxBytes_(maxBytes) {
  StartGeneration();
}

// Both counters are raised so that numbers and slots held in keys no longer match. recentRests_ is
// left as it is: its entries carry their generation and fail that check.
void DescriptionCache::StartGeneration() {
  // The batches still holding the old generation keep it until the
  // aggregator has read them.
  gen_ = std::make_shared<Generation>();
  owner_ = gen_;
  // The tables start small again: a generation of many messages gives its
  // memory back with it.
  std::string().swap(texts_);
  names_ = TextTable{std::vector<TextSlot>(kFirstTableSlots), 0};
  rests_ = TextTable{std::vector<TextSlot>(kFirstTableSlots), 0};
  decltype(pairs_)(kFirstTableSlots).swap(pairs_);
  ++pairsLayout_;
  count_ = 0;
  bytes_ = 0;
  missedWhileFull_ = 0;
  ++generations_;
  generationStart_ = std::chrono::steady_clock::now();
}

size_t DescriptionCache::RenewIfOlder(std::chrono::steady_clock::time_point now,
                                      std::chrono::steady_clock::duration maxAge, size_t minBytes) {
  if (now - generationStart_ < maxAge || bytes_ < minBytes || count_ == 0) return 0;
  // Read first, as StartGeneration resets both.
  const size_t held = bytes_ + texts_.capacity();
  StartGeneration();
  return held;
}

// Walks from the home slot to a match or an empty slot. The loop ends because AddText keeps at
// least half of the slots empty. The reference holds until the table grows or the generation
// changes.
const DescriptionCache::TextSlot& DescriptionCache::FindText(const TextTable& t, std::string_view text,
                                                             uint64_t hash) const {
  const size_t mask = t.slots.size() - 1;
  for (size_t i = SlotHome(hash, t.slots.size());; i = (i + 1) & mask) {
    const TextSlot& s = t.slots[i];
    if (s.id == 0) return s;
    if (s.hash == static_cast<uint32_t>(hash >> 32) && s.size == text.size() &&
        std::memcmp(texts_.data() + s.offset, text.data(), text.size()) == 0) {
      return s;
    }
  }
}

const DescriptionCache::TextSlot& DescriptionCache::AddText(TextTable& t, std::string_view text, uint64_t hash) {
  if (const TextSlot& s = FindText(t, text, hash); s.id != 0) return s;
  // With 16 slots the eighth text still fits (8 * 2 = 16) and the ninth doubles the table.
  if ((t.count + 1) * 2 > t.slots.size()) {
    std::vector<TextSlot> old = std::exchange(t.slots, std::vector<TextSlot>(t.slots.size() * 2));
    const size_t mask = t.slots.size() - 1;
    for (const TextSlot& s : old) {
      if (s.id == 0) continue;
      size_t i = SlotHome(uint64_t{s.hash} << 32, t.slots.size());
      while (t.slots[i].id != 0) i = (i + 1) & mask;
      t.slots[i] = s;
    }
    bytes_ += old.size() * sizeof(TextSlot);
  }
  const size_t mask = t.slots.size() - 1;
  size_t i = SlotHome(hash, t.slots.size());
  while (t.slots[i].id != 0) i = (i + 1) & mask;
  // The raised count serves as the id, so ids start at 1 and 0 stays free to mark an empty slot.
  // The offset is taken before the text is appended.
  t.slots[i] = TextSlot{static_cast<uint32_t>(hash >> 32), static_cast<uint32_t>(texts_.size()),
                        static_cast<uint32_t>(text.size()), ++t.count};
  texts_.append(text);
  bytes_ += text.size();
  return t.slots[i];
}

uint64_t DescriptionCache::RestHash(const MessageKey& key) {
  return key.restHashed ? key.restHash : HashBytes(key.rest) * 0xC2B2AE3D27D4EB4Full;
}

// Samples the first, middle and last 8 bytes; for 20 bytes they start at 0, 6 and 12. A rest under
// 8 bytes is padded with zeros, and mixing in the length sets it apart from one that ends in real
// zeros. The top 8 bits pick one of the 256 slots.
size_t DescriptionCache::RecentRestSlot(std::string_view rest) {
  const char* p = rest.data();
  const size_t n = rest.size();
  uint64_t first = 0, mid = 0, last = 0;
  if (n >= 8) {
    std::memcpy(&first, p, 8);
    std::memcpy(&mid, p + (n - 8) / 2, 8);
    std::memcpy(&last, p + n - 8, 8);
  } else {
    std::memcpy(&first, p, n);
  }
  const uint64_t h =
      ((first * 0x9E3779B97F4A7C15ull) ^ (mid * 0xC2B2AE3D27D4EB4Full) ^ last ^ n) * 0xBF58476D1CE4E5B9ull;
  return static_cast<size_t>(h >> 56) & (kRecentRests - 1);
}

// Although const, it writes to recentRests_, so two threads must not call it at once on one cache.
void DescriptionCache::Resolve(MessageKey& key) const {
  if (key.resolvedIn == generations_ && key.restId != 0) return;
  key.resolvedIn = generations_;
  // Most rests were seen a few messages ago: compared with the one kept
  // in their slot, they need no hash.
  RecentRest& recent = recentRests_[RecentRestSlot(key.rest)];
  // The generation is checked before the bytes: an offset from an earlier generation may lie
  // beyond the end of the present texts_.
  if (recent.id != 0 && recent.generation == generations_ && recent.size == key.rest.size() &&
      std::memcmp(texts_.data() + recent.offset, key.rest.data(), key.rest.size()) == 0) {
    key.restId = recent.id;
    if (!key.restHashed) {
      key.restHash = recent.hash;
      key.hash = key.nameHash ^ key.restHash;
      key.restHashed = true;
    }
    return;
  }
  if (!key.restHashed) {
    key.restHash = RestHash(key);
    key.hash = key.nameHash ^ key.restHash;
    key.restHashed = true;
  }
  const TextSlot& s = FindText(rests_, key.rest, key.restHash);
  key.restId = s.id;
  if (s.id != 0) recent = RecentRest{s.offset, s.size, s.id, key.restHash, generations_};
}

const Description* DescriptionCache::Find(const MessageKey& key) const {
  const DescriptionEntry* e = FindEntry(key);
  return e != nullptr ? e->item : nullptr;
}

const DescriptionEntry* DescriptionCache::FindEntryUnresolved(const MessageKey& key) const {
  // A number found before an insertion, or in another generation, is
  // looked up again.
  const uint32_t rest = FindText(rests_, key.rest, RestHash(key)).id;
  if (rest == 0 || key.name.size() > kLongestName) return nullptr;
  const PairSlot& p = pairs_[ProbePair(key.name, key.nameHash, rest)];
  return p.item != nullptr ? &p : nullptr;
}

void DescriptionCache::PrefetchSlots(MessageKey& key) const {
  Resolve(key);
  if (key.restId == 0) return;
  __builtin_prefetch(&pairs_[PairHome(key.nameHash, key.restId, pairs_.size())]);
}

void DescriptionCache::PrefetchPair(const MessageKey& key) const {
  if (key.resolvedIn != generations_ || key.restId == 0) return;
  const size_t home = PairHome(key.nameHash, key.restId, pairs_.size());
  const PairSlot& p = pairs_[home];
  if (p.item == nullptr) return;
  if (!PairMayBe(p, key.name, key.nameHash, key.restId)) {
    // Another pair's (a third of the slots at the most filled): the probe
    // goes on to the next slot, another cache line.
    __builtin_prefetch(&pairs_[(home + 1) & (pairs_.size() - 1)]);
    return;
  }
  __builtin_prefetch(texts_.data() + p.nameOffset);
  // What the slot does not hold.
  if (!p.plain || p.hasCopy) {
    __builtin_prefetch(&p.item->copy);
    __builtin_prefetch(&p.item->sample);
  }
}

// Probes to the end of the run, where PrefetchPair looks at the home slot alone. A pair not found
// leaves the key unmarked, so FindEntry looks again and sees one inserted meanwhile.
void DescriptionCache::PrefetchDescription(MessageKey& key) const {
  if (key.resolvedIn != generations_ || key.restId == 0 || key.name.size() > kLongestName) return;
  const size_t slot = ProbePair(key.name, key.nameHash, key.restId);
  const PairSlot& p = pairs_[slot];
  if (p.item == nullptr) return;
  key.pairSlot = static_cast<uint32_t>(slot);
  key.pairFoundIn = pairsLayout_;
  // What the slot does not hold.
  if (!p.plain || p.hasCopy) {
    __builtin_prefetch(&p.item->copy);
    __builtin_prefetch(&p.item->sample);
  }
}

bool DescriptionCache::InsertMovesEntries(const MessageKey& key) const {
  // As Insert decides.
  if (key.name.size() > kLongestName) return false;
  // Must stay in step with Insert, which raises the counter before comparing; hence the + 1.
  if (count_ >= maxEntries_ || bytes_ >= maxBytes_) return missedWhileFull_ + 1 >= count_;
  return (count_ + 1) * 2 > pairs_.size();
}

// The pointer returned outlasts later insertions in the same generation, because a deque does not
// move its elements when one is added at the end. Name and rest are stored first, since the pair
// slot refers to them by offset and number.
Description* DescriptionCache::Insert(const MessageKey& key) {
  // A name too long for a slot is not described (its messages take the
  // full path).
  if (key.name.size() > kLongestName) return nullptr;
  if (count_ >= maxEntries_ || bytes_ >= maxBytes_) {
    // With 3 descriptions held, the first and second misses are refused; the third starts a new
    // generation and is inserted there.
    if (++missedWhileFull_ < count_) return nullptr;
    StartGeneration();
  }
  const uint32_t nameOffset = AddText(names_, key.name, key.nameHash).offset;
  const uint32_t rest = AddText(rests_, key.rest, RestHash(key)).id;
  if ((count_ + 1) * 2 > pairs_.size()) {
    auto old = std::exchange(pairs_, decltype(pairs_)(pairs_.size() * 2));
    ++pairsLayout_;
    const size_t mask = pairs_.size() - 1;
    for (const PairSlot& p : old) {
      if (p.item == nullptr) continue;
      // The low half of the name's hash is not kept, but the home slot depends on the high half
      // alone, so the pair lands where a lookup starts.
      size_t i = SlotHome(PairHash(uint64_t{p.nameHash} << 32, p.rest), pairs_.size());
      while (pairs_[i].item != nullptr) i = (i + 1) & mask;
      pairs_[i] = p;
    }
    bytes_ += old.size() * sizeof(PairSlot);
  }
  Description& d = gen_->items.emplace_back();
  lastPair_ = ProbePair(key.name, key.nameHash, rest);
  // Not plain until Account has the sample: a compact sample then reads
  // the description.
  PairSlot& p = pairs_[lastPair_];
  p = PairSlot{};
  p.item = &d;
  p.nameHash = static_cast<uint32_t>(key.nameHash >> 32);
  p.nameOffset = nameOffset;
  p.rest = rest;
  p.nameSize = static_cast<uint16_t>(key.name.size());
  ++count_;
  return &d;
}

namespace {

size_t SampleBytes(const metrics::MetricSample& s) {
  size_t n = s.Name.capacity() + s.Host.capacity() + s.OriginID.capacity() + s.K8sOriginID.capacity() +
             s.Cardinality.capacity() + s.Tags.capacity() * sizeof(std::string) + s.tagHashes.capacity() * 8;
  // A string of up to 15 characters is taken to sit inside the string object, already counted with
  // Tags; a longer one adds its buffer and terminator.
  for (const std::string& t : s.Tags) n += t.capacity() > 15 ? t.capacity() + 1 : 0;
  return n;
}

}  // namespace

// Completes the slot Insert filled, so sample and copy must be set before the call. Insert checks
// the limit before this adds the description's size, so the last one can carry bytes_ past
// maxBytes_.
void DescriptionCache::Account(const Description& d) {
  PairSlot& p = pairs_[lastPair_];
  if (p.item == &d) {
    const metrics::MetricSample& s = d.sample;
    p.mtype = static_cast<uint8_t>(s.Mtype);
    p.hasContextKey = s.ContextKey.has_value();
    p.contextKey = s.ContextKey.value_or(0);
    p.plain = s.SampleRate == 1 && s.Timestamp == 0;
    p.flushFirstValue = s.FlushFirstValue;
    p.hasCopy = d.copy != nullptr;
  }
  bytes_ += sizeof(Description) + sizeof(PairSlot) * 2 + SampleBytes(d.sample) +
            (d.copy ? sizeof(metrics::MetricSample) + SampleBytes(*d.copy) : 0);
}

}  // namespace kelvane::zepstatsd
