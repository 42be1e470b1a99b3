#include "pkg/zepstatsd/descriptions.h"

#include <algorithm>
#include <cstring>

#include "pkg/zepstatsd/parser.h"

namespace kelvane::zepstatsd {

namespace {

constexpr size_t kFirstTableSlots = 16;

size_t SlotHome(uint64_t hash, size_t slots) { return static_cast<size_t>(hash >> 32) & (slots - 1); }

}  // namespace

bool SplitMessage(std::string_view msg, MessageKey& out) {
  const void* bar = std::memchr(msg.data(), '|', msg.size());
  if (bar == nullptr) return false;
  const size_t barAt = static_cast<size_t>(static_cast<const char*>(bar) - msg.data());
  const void* colon = std::memchr(msg.data(), ':', barAt);
  if (colon == nullptr) return false;
  const size_t colonAt = static_cast<size_t>(static_cast<const char*>(colon) - msg.data());
  if (colonAt == 0 || colonAt + 1 == barAt) return false;
  out.name = msg.substr(0, colonAt);
  out.values = msg.substr(colonAt + 1, barAt - colonAt - 1);
  out.rest = msg.substr(barAt);
  // Spread: the tables take their slot from the high half.
  out.nameHash = HashBytes(out.name) * 0x9E3779B97F4A7C15ull;
  out.restHash = HashBytes(out.rest) * 0xC2B2AE3D27D4EB4Full;
  out.hash = out.nameHash ^ out.restHash;
  out.nameId = 0;
  out.restId = 0;
  out.resolvedIn = 0;
  return true;
}

DescriptionCache::DescriptionCache(size_t maxEntries, size_t maxBytes)
    : maxEntries_(maxEntries < 1 ? 1 : maxEntries), maxBytes_(maxBytes) {
  StartGeneration();
}

void DescriptionCache::StartGeneration() {
  // The batches still holding the old generation keep it until the
  // aggregator has read them.
  gen_ = std::make_shared<Generation>();
  owner_ = gen_;
  texts_.clear();
  names_ = TextTable{std::vector<TextSlot>(kFirstTableSlots), 0};
  rests_ = TextTable{std::vector<TextSlot>(kFirstTableSlots), 0};
  pairs_.assign(kFirstTableSlots, PairSlot{});
  count_ = 0;
  bytes_ = 0;
  missedWhileFull_ = 0;
  ++generations_;
}

uint32_t DescriptionCache::FindText(const TextTable& t, std::string_view text, uint64_t hash) const {
  const size_t mask = t.slots.size() - 1;
  for (size_t i = SlotHome(hash, t.slots.size());; i = (i + 1) & mask) {
    const TextSlot& s = t.slots[i];
    if (s.id == 0) return 0;
    if (s.hash == static_cast<uint32_t>(hash >> 32) && s.size == text.size() &&
        std::memcmp(texts_.data() + s.offset, text.data(), text.size()) == 0) {
      return s.id;
    }
  }
}

uint32_t DescriptionCache::AddText(TextTable& t, std::string_view text, uint64_t hash) {
  if (uint32_t id = FindText(t, text, hash); id != 0) return id;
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
  t.slots[i] = TextSlot{static_cast<uint32_t>(hash >> 32), static_cast<uint32_t>(texts_.size()),
                        static_cast<uint32_t>(text.size()), ++t.count};
  texts_.append(text);
  bytes_ += text.size();
  return t.slots[i].id;
}

size_t DescriptionCache::ProbePair(uint32_t name, uint32_t rest) const {
  const size_t mask = pairs_.size() - 1;
  size_t i = SlotHome(PairHash(name, rest), pairs_.size());
  while (pairs_[i].name != 0 && (pairs_[i].name != name || pairs_[i].rest != rest)) i = (i + 1) & mask;
  return i;
}

const DescriptionCache::PairSlot* DescriptionCache::FindPair(uint32_t name, uint32_t rest) const {
  const PairSlot& p = pairs_[ProbePair(name, rest)];
  return p.name != 0 ? &p : nullptr;
}

void DescriptionCache::Resolve(MessageKey& key) const {
  if (key.resolvedIn == generations_ && key.nameId != 0 && key.restId != 0) return;
  key.nameId = FindText(names_, key.name, key.nameHash);
  key.restId = key.nameId != 0 ? FindText(rests_, key.rest, key.restHash) : 0;
  key.resolvedIn = generations_;
}

const Description* DescriptionCache::Find(const MessageKey& key) const {
  const DescriptionEntry* e = FindEntry(key);
  return e != nullptr ? e->item : nullptr;
}

const DescriptionEntry* DescriptionCache::FindEntry(const MessageKey& key) const {
  uint32_t name = key.nameId;
  uint32_t rest = key.restId;
  // Numbers found before an insertion, or in another generation, are
  // looked up again.
  if (key.resolvedIn != generations_ || name == 0 || rest == 0) {
    name = FindText(names_, key.name, key.nameHash);
    if (name == 0) return nullptr;
    rest = FindText(rests_, key.rest, key.restHash);
    if (rest == 0) return nullptr;
  }
  return FindPair(name, rest);
}

void DescriptionCache::PrefetchSlots(const MessageKey& key) const {
  __builtin_prefetch(&names_.slots[SlotHome(key.nameHash, names_.slots.size())]);
  __builtin_prefetch(&rests_.slots[SlotHome(key.restHash, rests_.slots.size())]);
}

void DescriptionCache::PrefetchPair(MessageKey& key) const {
  Resolve(key);
  if (key.nameId == 0 || key.restId == 0) return;
  __builtin_prefetch(&pairs_[SlotHome(PairHash(key.nameId, key.restId), pairs_.size())]);
}

void DescriptionCache::PrefetchDescription(const MessageKey& key) const {
  if (key.resolvedIn != generations_ || key.nameId == 0 || key.restId == 0) return;
  const PairSlot* p = FindPair(key.nameId, key.restId);
  if (p == nullptr) return;
  // What the slot does not hold.
  if (!p->plain || p->hasCopy) {
    const Description& d = *p->item;
    __builtin_prefetch(&d.copy);
    __builtin_prefetch(&d.sample);
  }
}

Description* DescriptionCache::Insert(const MessageKey& key) {
  if (count_ >= maxEntries_ || bytes_ >= maxBytes_) {
    if (++missedWhileFull_ < count_) return nullptr;
    StartGeneration();
  }
  const uint32_t name = AddText(names_, key.name, key.nameHash);
  const uint32_t rest = AddText(rests_, key.rest, key.restHash);
  if ((count_ + 1) * 2 > pairs_.size()) {
    std::vector<PairSlot> old = std::exchange(pairs_, std::vector<PairSlot>(pairs_.size() * 2));
    for (const PairSlot& p : old) {
      if (p.name != 0) pairs_[ProbePair(p.name, p.rest)] = p;
    }
    bytes_ += old.size() * sizeof(PairSlot);
  }
  Description& d = gen_->items.emplace_back();
  lastPair_ = ProbePair(name, rest);
  // Not plain until Account has the sample: a compact sample then reads
  // the description.
  pairs_[lastPair_] = PairSlot{.name = name, .rest = rest, .item = &d};
  ++count_;
  return &d;
}

namespace {

size_t SampleBytes(const metrics::MetricSample& s) {
  size_t n = s.Name.capacity() + s.Host.capacity() + s.OriginID.capacity() + s.K8sOriginID.capacity() +
             s.Cardinality.capacity() + s.Tags.capacity() * sizeof(std::string) + s.tagHashes.capacity() * 8;
  for (const std::string& t : s.Tags) n += t.capacity() > 15 ? t.capacity() + 1 : 0;
  return n;
}

}  // namespace

void DescriptionCache::Account(const Description& d) {
  PairSlot& p = pairs_[lastPair_];
  if (p.name != 0 && p.item == &d) {
    const metrics::MetricSample& s = d.sample;
    p.mtype = s.Mtype;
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
