// What spanhub's "/v0.6/config" answers tracers from: the last verified
// LIVE_DEBUGGING configuration of the agent's stream, subscribed to at the
// first request that asks for that product.
//
//   ConfigSubscriber s;
//   auto r = s.Get(1, haveVersion, haveRootVersion);   // error "not allowed" for another product
//   if (r && *r) reply(200, (*r)->ToJSON()); else if (r) reply(204);
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>

#include "pkg/config/remote/messages.h"
#include "pkg/util/error.h"
#include "pkg/util/mutex.h"

namespace kelvane::trace::api {

class ConfigSubscriber {
 public:
  ConfigSubscriber() = default;
  ~ConfigSubscriber() { Stop(); }

  std::expected<std::optional<::kelvane::config::remote::pbgo::ConfigResponse>, util::Error> Get(
      int32_t product, uint64_t currentProductVersion, uint64_t currentDirectorRootVersion);
  // The callback of the subscription.
  util::Error loadNewConfig(const ::kelvane::config::remote::pbgo::ConfigResponse& c);
  void Stop();

 private:
  std::once_flag once_;
  util::SharedMutex mu_;
  ::kelvane::config::remote::pbgo::ConfigResponse configs_ GUARDED_BY(mu_);
  std::function<void()> stop_ GUARDED_BY(mu_);
};

}  // namespace kelvane::trace::api
