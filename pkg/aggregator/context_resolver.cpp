#include "pkg/aggregator/context_resolver.h"

namespace kelvane::aggregator {

ckey::ContextKey contextResolver::generateContextKey(metrics::MetricSampleContext sample) {
  return keyGenerator_.Generate(sample.GetName(), sample.GetHost(), tagsBuffer_);
}

ckey::ContextKey contextResolver::trackContext(metrics::MetricSampleContext sample) {
  sample.GetTags(tagsBuffer_);
  ckey::ContextKey key = generateContextKey(sample);
  if (!contextsByKey_.contains(key)) {
    contextsByKey_.emplace(key, Context{std::string(sample.GetName()), tagsBuffer_.Copy(),
                                        std::string(sample.GetHost())});
  }
  tagsBuffer_.Reset();
  return key;
}

void contextResolver::removeKeys(std::span<const ckey::ContextKey> keys) {
  for (auto k : keys) contextsByKey_.erase(k);
}

const Context* contextResolver::get(ckey::ContextKey key) const {
  auto it = contextsByKey_.find(key);
  return it == contextsByKey_.end() ? nullptr : &it->second;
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
