#include "pkg/zepstatsd/descriptions.h"

#include <bit>
#include <cstring>

#include "pkg/zepstatsd/parser.h"

namespace kelvane::zepstatsd {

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
  out.hash = HashBytes(out.name) * 0x9E3779B97F4A7C15ull ^ HashBytes(out.rest);
  return true;
}

DescriptionCache::DescriptionCache(size_t maxEntries, size_t maxBytes)
    : maxEntries_(maxEntries < 1 ? 1 : maxEntries), maxBytes_(maxBytes) {
  // At most half full.
  slots_.assign(std::bit_ceil(maxEntries_ * 2), 0);
  mask_ = slots_.size() - 1;
  StartGeneration();
}

void DescriptionCache::StartGeneration() {
  // The batches still holding the old generation keep it until the
  // aggregator has read them.
  gen_ = std::make_shared<Generation>();
  owner_ = gen_;
  std::fill(slots_.begin(), slots_.end(), 0);
  count_ = 0;
  bytes_ = 0;
  missedWhileFull_ = 0;
  ++generations_;
}

const Description* DescriptionCache::Find(const MessageKey& key) const {
  const size_t size = key.name.size() + key.rest.size();
  for (size_t i = key.hash & mask_;; i = (i + 1) & mask_) {
    const uint32_t at = slots_[i];
    if (at == 0) return nullptr;
    const Description& d = gen_->items[at - 1];
    if (d.hash == key.hash && d.nameSize == key.name.size() && d.key.size() == size &&
        std::memcmp(d.key.data(), key.name.data(), key.name.size()) == 0 &&
        std::memcmp(d.key.data() + key.name.size(), key.rest.data(), key.rest.size()) == 0) {
      return &d;
    }
  }
}

void DescriptionCache::PrefetchDescription(const MessageKey& key) const {
  const uint32_t at = slots_[key.hash & mask_];
  if (at == 0) return;
  const char* d = reinterpret_cast<const char*>(&gen_->items[at - 1]);
  for (size_t off = 0; off < sizeof(Description); off += 64) __builtin_prefetch(d + off);
}

void DescriptionCache::PrefetchKeyBytes(const MessageKey& key) const {
  const uint32_t at = slots_[key.hash & mask_];
  if (at == 0) return;
  const Description& d = gen_->items[at - 1];
  if (d.hash != key.hash) return;
  for (size_t off = 0; off < d.key.size(); off += 64) __builtin_prefetch(d.key.data() + off);
}

Description* DescriptionCache::Insert(const MessageKey& key) {
  if (count_ >= maxEntries_ || bytes_ >= maxBytes_) {
    if (++missedWhileFull_ < count_) return nullptr;
    StartGeneration();
  }
  Description& d = gen_->items.emplace_back();
  d.key.reserve(key.name.size() + key.rest.size());
  d.key.append(key.name);
  d.key.append(key.rest);
  d.nameSize = static_cast<uint32_t>(key.name.size());
  d.hash = key.hash;
  size_t i = key.hash & mask_;
  while (slots_[i] != 0) i = (i + 1) & mask_;
  slots_[i] = static_cast<uint32_t>(gen_->items.size());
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
  bytes_ += sizeof(Description) + d.key.capacity() + SampleBytes(d.sample) +
            (d.copy ? sizeof(metrics::MetricSample) + SampleBytes(*d.copy) : 0);
}

}  // namespace kelvane::zepstatsd
