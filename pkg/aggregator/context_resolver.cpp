#include "pkg/aggregator/context_resolver.h"

#include <bit>
#include <utility>

namespace kelvane::aggregator {

// ---- contextTable ----------------------------------------------------------------

namespace {
constexpr size_t kInitialSlots = 64;
}  // namespace

size_t contextTable::home(ckey::ContextKey key) const {
  // Multiplicative spreading: the top bits of the product pick the slot,
  // so keys that differ only in high bits still land apart.
  return static_cast<size_t>((key * 0x9e3779b97f4a7c15ULL) >> shift_);
}

size_t contextTable::probe(ckey::ContextKey key) const {
  const size_t mask = slots_.size() - 1;
  size_t i = home(key);
  while (slots_[i].ctx && slots_[i].key != key) i = (i + 1) & mask;
  return i;
}

Context* contextTable::find(ckey::ContextKey key) const {
  if (count_ == 0) return nullptr;
  return slots_[probe(key)].ctx.get();
}

void contextTable::grow() {
  std::vector<slot> old = std::move(slots_);
  const size_t n = old.empty() ? kInitialSlots : old.size() * 2;
  slots_ = std::vector<slot>(n);
  shift_ = static_cast<unsigned>(64 - std::countr_zero(n));
  for (auto& e : old) {
    if (e.ctx) slots_[probe(e.key)] = std::move(e);
  }
}

void contextTable::erase(ckey::ContextKey key) {
  if (count_ == 0) return;
  size_t i = probe(key);
  if (!slots_[i].ctx) return;
  slots_[i] = slot{};
  --count_;
  // Move back every following entry of the run whose home is not between
  // the hole and its own position, so lookups never stop at the hole.
  const size_t mask = slots_.size() - 1;
  for (size_t j = (i + 1) & mask; slots_[j].ctx; j = (j + 1) & mask) {
    const size_t k = home(slots_[j].key);
    const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
    if (stays) continue;
    slots_[i] = std::move(slots_[j]);
    i = j;
  }
}

// ---- contextResolver -----------------------------------------------------------

ckey::ContextKey contextResolver::generateContextKey(metrics::MetricSampleContext sample) {
  return keyGenerator_.Generate(sample.GetName(), sample.GetHost(), tagsBuffer_);
}

ckey::ContextKey contextResolver::trackContext(metrics::MetricSampleContext sample) {
  sample.GetTags(tagsBuffer_);
  ckey::ContextKey key = generateContextKey(sample);
  contextsByKey_.findOrInsert(key, [&] {
    return Context{std::string(sample.GetName()), tagsBuffer_.Copy(), std::string(sample.GetHost())};
  });
  tagsBuffer_.Reset();
  return key;
}

void contextResolver::removeKeys(std::span<const ckey::ContextKey> keys) {
  for (auto k : keys) contextsByKey_.erase(k);
}

const Context* contextResolver::get(ckey::ContextKey key) const {
  return contextsByKey_.find(key);
}

// ---- timestampContextResolver ---------------------------------------------------

ckey::ContextKey timestampContextResolver::trackContext(metrics::MetricSampleContext sample, double timestamp) {
  ckey::ContextKey key = resolver_.trackContext(sample);
  lastSeenByKey_[key] = timestamp;
  return key;
}

util::Error timestampContextResolver::updateTrackedContext(ckey::ContextKey key, double timestamp) {
  auto it = lastSeenByKey_.find(key);
  if (it == lastSeenByKey_.end()) return util::Error("Trying to update a context that is not tracked");
  if (timestamp > it->second) it->second = timestamp;
  return {};
}

std::vector<ckey::ContextKey> timestampContextResolver::expireContexts(double expireTimestamp) {
  std::vector<ckey::ContextKey> expired;
  for (auto it = lastSeenByKey_.begin(); it != lastSeenByKey_.end();) {
    if (it->second < expireTimestamp) {
      expired.push_back(it->first);
      it = lastSeenByKey_.erase(it);
    } else {
      ++it;
    }
  }
  resolver_.removeKeys(expired);
  return expired;
}

const double* timestampContextResolver::lastSeen(ckey::ContextKey key) const {
  auto it = lastSeenByKey_.find(key);
  return it == lastSeenByKey_.end() ? nullptr : &it->second;
}

// ---- countBasedContextResolver -----------------------------------------------------

ckey::ContextKey countBasedContextResolver::trackContext(metrics::MetricSampleContext sample) {
  ckey::ContextKey key = resolver_.trackContext(sample);
  expireCountByKey_[key] = expireCount_;
  return key;
}

std::vector<ckey::ContextKey> countBasedContextResolver::expireContexts() {
  std::vector<ckey::ContextKey> expired;
  for (auto it = expireCountByKey_.begin(); it != expireCountByKey_.end();) {
    if (expireCount_ - expireCountInterval_ >= it->second) {
      expired.push_back(it->first);
      it = expireCountByKey_.erase(it);
    } else {
      ++it;
    }
  }
  resolver_.removeKeys(expired);
  expireCount_++;
  return expired;
}

}  // namespace kelvane::aggregator
