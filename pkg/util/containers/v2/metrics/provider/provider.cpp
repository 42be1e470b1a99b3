/*
 * Picks the collector that serves a runtime. Registered candidates wait in one map until a retry
 * pass, run from GetCollector, calls their factories; those that start move into the per-runtime
 * map, those that fail for good are dropped, and the rest wait for a later pass.
 */
#include "pkg/util/containers/v2/metrics/provider/provider.h"

#include "pkg/util/log/log.h"
#include "pkg/util/retry/retry.h"

namespace kelvane::containers::provider {

const util::Error& ErrNothingYet() {
  static const util::Error e = util::Error::Make<retry::Error>(
      util::Error("no collector detected for runtime"), util::Error(), "catalog", retry::Status::WillRetry);
  return e;
}

const util::Error& ErrPermaFail() {
  static const util::Error e = util::Error::Make<retry::Error>(
      util::Error("no collector available for runtime"), util::Error(), "catalog", retry::Status::PermaFail);
  return e;
}

// Any error other than the permanent one keeps a candidate in the running, including those passed
// through here unchanged.
util::Error ConvertRetrierErr(const util::Error& err) {
  if (retry::IsErrPermaFail(err)) return ErrPermaFail();
  if (retry::IsErrWillRetry(err)) return ErrNothingYet();
  return err;
}

// The returned pointer shares ownership, so a caller's collector survives being replaced by a
// better one.
std::shared_ptr<Collector> Provider::GetCollector(const std::string& runtime) {
  retryCollectors(std::chrono::seconds(2));
  util::ReaderLock lock(effectiveLock_);
  auto it = effectiveCollectors_.find(runtime);
  return it == effectiveCollectors_.end() ? nullptr : it->second.collector;
}

void Provider::RegisterCollector(CollectorMetadata md) {
  util::MutexLock lock(collectorsLock_);
  std::string id = md.ID;
  collectors_[id] = std::move(md);
  remainingCandidates_.store(static_cast<uint32_t>(collectors_.size()));
}

void Provider::retryCollectors(util::Duration minInterval) {
  // Once no candidate is left, lookups skip the collectors' mutex altogether.
  if (remainingCandidates_.load() == 0) return;
  util::MutexLock lock(collectorsLock_);
  const util::Time now = clock_->Now();
  // Checked under the lock, so a thread that waited for another's pass returns here instead of
  // repeating it.
  if (now < lastRetryTimestamp_ + minInterval) return;
  lastRetryTimestamp_ = now;
  for (auto it = collectors_.begin(); it != collectors_.end();) {
    // A candidate without a factory can never start and is treated as a permanent failure.
    auto c = it->second.Factory ? it->second.Factory() : std::unexpected(ErrPermaFail());
    if (c) {
      Ref ref{it->second.ID, it->second.Priority, *c};
      util::WriterLock w(effectiveLock_);
      for (const std::string& rt : it->second.Runtimes) {
        auto cur = effectiveCollectors_.find(rt);
        if (cur == effectiveCollectors_.end()) {
          effectiveCollectors_[rt] = ref;
          log::Infof("Using metrics collector: %s for runtime: %s", ref.id, rt);
        } else if (cur->second.priority > ref.priority) {
          log::Infof("Replaced old collector: %s by new collector: %s for runtime: %s", cur->second.id, ref.id, rt);
          cur->second = ref;
        }
      }
      it = collectors_.erase(it);
      continue;
    }
    // Other errors leave the candidate in the map for the next pass.
    if (util::Is(c.error(), ErrPermaFail())) {
      log::Debugf("Metrics collector: %s went into PermaFail, removed from candidates", it->second.ID);
      it = collectors_.erase(it);
      continue;
    }
    ++it;
  }
  remainingCandidates_.store(static_cast<uint32_t>(collectors_.size()));
}

Provider& GetProvider() {
  static Provider* p = new Provider();
  return *p;
}

}  // namespace kelvane::containers::provider
