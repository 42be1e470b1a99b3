/*
 * Serves configuration requests from a cached response that a subscription keeps current. The
 * first Get for LIVE_DEBUGGING subscribes; from then on loadNewConfig stores what arrives, and Get
 * copies out what the caller's versions lack. The cache and the stop function share mu_, and Stop
 * ends the subscription.
 */
#include "pkg/trace/api/config_subscriber.h"

#include "pkg/config/remote/subscribe.h"
#include "pkg/util/log/log.h"

namespace kelvane::trace::api {

namespace pbgo = ::kelvane::config::remote::pbgo;

std::expected<std::optional<pbgo::ConfigResponse>, util::Error> ConfigSubscriber::Get(
    int32_t product, uint64_t currentProductVersion, uint64_t currentDirectorRootVersion) {
  if (product != pbgo::LIVE_DEBUGGING) return std::unexpected(util::Error("not allowed"));
  std::call_once(once_, [this] {
    auto stop = ::kelvane::config::remote::Subscribe(pbgo::LIVE_DEBUGGING,
                                          [this](const pbgo::ConfigResponse& c) { return loadNewConfig(c); });
    if (!stop) {
      log::Errorf("Error when subscribing to remote config management %v", stop.error());
      return;
    }
    // Locked only after Subscribe has returned, because loadNewConfig, which may run during that
    // call, takes mu_ too.
    util::WriterLock l(mu_);
    stop_ = std::move(*stop);
  });
  util::ReaderLock l(mu_);
  // A caller at version 5 with 5 cached gets an empty optional, which is not an error.
  if (!(currentProductVersion < configs_.ConfigDelegatedTargetVersion)) return std::optional<pbgo::ConfigResponse>();
  pbgo::ConfigResponse out;
  out.ConfigDelegatedTargetVersion = configs_.ConfigDelegatedTargetVersion;
  out.ConfigSnapshotVersion = configs_.ConfigSnapshotVersion;
  out.DirectoryTargets = configs_.DirectoryTargets;
  out.TargetFiles = configs_.TargetFiles;
  for (const auto& r : configs_.DirectoryRoots) {
    if (r && r->Version > currentDirectorRootVersion) out.DirectoryRoots.push_back(r);
  }
  return std::optional<pbgo::ConfigResponse>(std::move(out));
}

util::Error ConfigSubscriber::loadNewConfig(const pbgo::ConfigResponse& c) {
  util::WriterLock l(mu_);
  // Roots accumulate while the other fields are replaced, so a caller several root versions behind
  // still finds those it lacks.
  auto roots = configs_.DirectoryRoots;
  roots.insert(roots.end(), c.DirectoryRoots.begin(), c.DirectoryRoots.end());
  configs_ = c;
  configs_.DirectoryRoots = std::move(roots);
  return {};
}

void ConfigSubscriber::Stop() {
  std::function<void()> stop;
  {
    util::WriterLock l(mu_);
    // Taken under the lock but called outside it; a second Stop finds nothing to call.
    stop = std::move(stop_);
    stop_ = nullptr;
  }
  if (stop) stop();
}

}  // namespace kelvane::trace::api
