/*
 * Turns metric samples into context keys and keeps, under each key, the context with a record of
 * when it was last seen. A key filled in ahead by ContextKeyPrecomputer lets the trackers find a
 * known context without collecting its tags; otherwise tags go into a scratch buffer, are hashed,
 * and the buffer is reset for the next sample. timestampContextResolver passes its work to
 * resolver_ with timestamps as marks, while countBasedContextResolver has its own table and
 * measures age in calls of expireContexts.
 */
#include "pkg/aggregator/context_resolver.h"

#include <utility>

namespace kelvane::aggregator {

// ---- contextResolver -----------------------------------------------------------

ckey::ContextKey contextResolver::generateContextKey(metrics::MetricSampleContext sample) {
  // Hashes whatever tagsBuffer_ holds, so the caller must have filled it from the same sample.
  return keyGenerator_.Generate(sample.GetName(), sample.GetHost(), tagsBuffer_);
}

// Applies no limit; trackEntry checks that before calling. A precomputed key that is not in the
// table is not used for the insertion: the key is generated again from the tags.
ckey::ContextKey contextResolver::trackContext(metrics::MetricSampleContext sample, double mark) {
  // A key computed ahead finds a known context without reading the tags.
  if (auto known = sample.GetContextKey()) {
    if (ContextEntry* e = contextsByKey_.find(*known)) {
      e->mark = mark;
      return *known;
    }
  }
  sample.GetTags(tagsBuffer_);
  ckey::ContextKey key = generateContextKey(sample);
  // The lambda runs only for a new key, so bytes_ grows once per context.
  ContextEntry& e = contextsByKey_.findOrInsert(key, [&] {
    auto ctx = Context::Make(*texts_, sample.GetName(), tagsBuffer_.Get(), sample.GetHost());
    bytes_ += ContextBytes(*ctx);
    ContextEntry made;
    made.ctx = std::move(ctx);
    return made;
  });
  // Set outright, even to an earlier value, unlike updateTrackedContext, which only moves forward.
  e.mark = mark;
  // Must wait until here, since the lambda above reads the buffer when it makes the context.
  tagsBuffer_.Reset();
  return key;
}

std::optional<ckey::ContextKey> contextResolver::trackContext(metrics::MetricSampleContext sample, double mark,
                                                              size_t limit) {
  const std::optional<TrackedContext> t = trackEntry(sample, mark, limit);
  if (!t) return std::nullopt;
  return t->key;
}

// The returned entry pointer leads into the table, so it holds only until the next insertion or
// erasure.
std::optional<TrackedContext> contextResolver::trackEntry(metrics::MetricSampleContext sample, double mark,
                                                          size_t limit) {
  if (auto known = sample.GetContextKey()) {
    if (ContextEntry* e = contextsByKey_.find(*known)) {
      e->mark = mark;
      return TrackedContext{*known, e};
    }
  }
  // Both bounds are tested before adding: with a limit of 100, the 100th context still gets in and
  // the 101st does not, while the byte total may end up past kMaxBytes by the last context
  // admitted.
  if (contextsByKey_.size() < limit && bytes() < kMaxBytes) {
    const ckey::ContextKey key = trackContext(sample, mark);
    // Cannot be null, as trackContext has just found or inserted this key.
    return TrackedContext{key, contextsByKey_.find(key)};
  }
  // Full: only a context already tracked is taken.
  sample.GetTags(tagsBuffer_);
  const ckey::ContextKey key = generateContextKey(sample);
  // Reset before the lookup, so that a refused sample also leaves the buffer empty.
  tagsBuffer_.Reset();
  ContextEntry* e = contextsByKey_.find(key);
  if (e == nullptr) return std::nullopt;
  e->mark = mark;
  return TrackedContext{key, e};
}

size_t contextResolver::ContextBytes(const Context& c) {
  // The record with its handles and its table slot; the texts are the
  // pool's (TextPool::bytes).
  return sizeof(Context) + sizeof(TextPool::Handle) * c.TagCount() + sizeof(ContextEntry) +
         2 * sizeof(ckey::ContextKey);
}

double* contextResolver::mark(ckey::ContextKey key) {
  ContextEntry* e = contextsByKey_.find(key);
  return e ? &e->mark : nullptr;
}

const double* contextResolver::mark(ckey::ContextKey key) const {
  const ContextEntry* e = contextsByKey_.find(key);
  return e ? &e->mark : nullptr;
}

const Context* contextResolver::get(ckey::ContextKey key) const {
  const ContextEntry* e = contextsByKey_.find(key);
  return e ? e->ctx.get() : nullptr;
}

// ---- ContextKeyPrecomputer ----------------------------------------------------------

std::optional<uint64_t> ContextKeyPrecomputer::Fill(metrics::MetricSample& sample) {
  // The key is cleared rather than left alone, so that no earlier value survives and the trackers
  // generate it from the full tags.
  if (metrics::NeedsOriginTags(sample)) {
    sample.ContextKey.reset();
    return std::nullopt;
  }
  sample.GetTags(tagsBuffer_);
  uint64_t tagsHash = 0;
  sample.ContextKey = keyGenerator_.Generate(sample.GetName(), sample.GetHost(), tagsBuffer_, &tagsHash);
  tagsBuffer_.Reset();
  // Returned so that a caller can pass it to the other overload for further samples with the same
  // tags.
  return tagsHash;
}

// The hash must belong to this sample's own tags, which are not read here.
void ContextKeyPrecomputer::Fill(metrics::MetricSample& sample, uint64_t tagsHash) {
  if (metrics::NeedsOriginTags(sample)) {
    sample.ContextKey.reset();
    return;
  }
  sample.ContextKey = keyGenerator_.GenerateWithTagsHash(sample.GetName(), sample.GetHost(), tagsHash);
}

// ---- timestampContextResolver ---------------------------------------------------

ckey::ContextKey timestampContextResolver::trackContext(metrics::MetricSampleContext sample, double timestamp) {
  return resolver_.trackContext(sample, timestamp);
}

util::Error timestampContextResolver::updateTrackedContext(ckey::ContextKey key, double timestamp) {
  double* seen = resolver_.mark(key);
  if (!seen) return util::Error("Trying to update a context that is not tracked");
  // Late updates are ignored: with 100 stored, 90 changes nothing and 120 replaces it.
  if (timestamp > *seen) *seen = timestamp;
  return {};
}

std::vector<ckey::ContextKey> timestampContextResolver::expireContexts(double expireTimestamp) {
  // The comparison is strict: a context last seen exactly at expireTimestamp stays.
  return resolver_.removeIf([&](double seen) { return seen < expireTimestamp; });
}

// ---- countBasedContextResolver -----------------------------------------------------

namespace {

// Whether the accumulated tags are the list's own texts, in its order (the
// host aside): nothing added, removed or reordered.
bool AreListTags(std::span<const std::string_view> tags, std::string_view host, const metrics::TextList& list) {
  // The list holds the host first and then the tags, so 3 tags need a list of 4. An empty list
  // fails the size test, which keeps list[0] from being read. Addresses are compared, not
  // characters: equal text stored elsewhere does not match, and the context is then made by
  // copying.
  if (tags.size() + 1 != list.size() || host.data() != list[0].data()) return false;
  for (size_t i = 0; i < tags.size(); ++i) {
    if (tags[i].data() != list[i + 1].data() || tags[i].size() != list[i + 1].size()) return false;
  }
  return true;
}

}  // namespace

ckey::ContextKey countBasedContextResolver::trackContext(metrics::MetricSampleContext sample) {
  if (auto known = sample.GetContextKey()) {
    if (Entry* e = contextsByKey_.find(*known)) {
      seen(*known, *e);
      return *known;
    }
  }
  sample.GetTags(tagsBuffer_);
  const ckey::ContextKey key = keyGenerator_.Generate(sample.GetName(), sample.GetHost(), tagsBuffer_);
  Entry& e = contextsByKey_.findOrInsert(key, [&] {
    // A check's shared texts are held rather than copied, when they are
    // the context's as they are.
    const metrics::TextList* shared = sample.GetSharedTexts();
    // Tested on the buffer as key generation left it; if a repeated tag was dropped there, the
    // sizes differ and the texts are copied.
    if (shared != nullptr && AreListTags(tagsBuffer_.Get(), sample.GetHost(), *shared)) {
      return Entry(Context::MakeBorrowing(*texts_, sample.GetName(), *shared, sample.GetSharedTextsOwner()),
                   expireCount_);
    }
    return Entry(Context::Make(*texts_, sample.GetName(), tagsBuffer_.Get(), sample.GetHost()), expireCount_);
  });
  seen(key, e);
  tagsBuffer_.Reset();
  return key;
}

// Each call is one round. With an interval of 2, a context last seen at count 5 has age 0 in that
// round's call, 1 in the next, and is expired by the call at count 7.
std::vector<ckey::ContextKey> countBasedContextResolver::expireContexts() {
  std::vector<ckey::ContextKey> expired;
  contextsByKey_.forEach([&](ckey::ContextKey k, Entry& e) {
    // An idle entry must have a record in idle_, as the lookup result is used directly.
    const int64_t age = e.idle() ? expireCount_ - idle_.find(k)->second : e.age(expireCount_);
    if (age >= expireCountInterval_) {
      expired.push_back(k);
    } else if (age == Entry::kMaxStampAge && !e.idle()) {
      // At the next commit the stamp would read 0 again.
      idle_.emplace(k, expireCount_ - age);
      // From here the age comes from idle_, which holds the count of the last sighting: at count
      // 20 and age 15 that is 5, so the next call gets 21 - 5 = 16.
      e.markIdle();
    }
  });
  // Erased after the walk, because an erasure shifts later entries back and the walk allows no
  // change.
  for (auto k : expired) contextsByKey_.erase(k);
  if (!idle_.empty()) {
    // A record left behind would give a wrong age if the key returned and went idle again, since
    // emplace does not overwrite.
    for (auto k : expired) idle_.erase(k);
  }
  contextsByKey_.shrink();
  texts_->Purge();
  // Advanced last, so the whole walk measures ages against one count.
  expireCount_++;
  return expired;
}

}  // namespace kelvane::aggregator
