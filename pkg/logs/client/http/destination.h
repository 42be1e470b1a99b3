// The HTTP destination of the logs pipelines: posts payloads (batches of
// encoded messages) to one intake endpoint, gzip-compressed unless
// compression is off, and paces itself with an error back-off. `Send`
// makes one paced attempt and says whether to retry; `SendAsync` queues
// a payload for a single best-effort post (additional endpoints).
//
//   auto ctx = std::make_shared<client::DestinationsContext>();
//   ctx->Start();
//   http::Destination dest(endpoint, "application/json", ctx, 0);
//   util::Error err = dest.Send(payload);   // client::IsRetryable(err): try again
//
//   bool reachable = http::CheckConnectivity(endpoint);   // start-up probe
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/logs/client/destination.h"
#include "pkg/logs/config/endpoints.h"
#include "pkg/util/duration.h"

namespace kelvane::logs::client::http {

class DestinationImpl;

class Destination final : public client::Destination {
 public:
  Destination(const config::Endpoint& endpoint, std::string contentType,
              std::shared_ptr<DestinationsContext> destinationsCtx, int64_t maxConcurrentBackgroundSends,
              util::Duration timeout = std::chrono::seconds(10));
  ~Destination() override;

  util::Error Send(std::string_view payload) override;
  // Never waits: when 100 payloads already wait, the payload is dropped
  // and counted under the endpoint's host.
  void SendAsync(std::string payload) override;

  // The intake URL.
  const std::string& URL() const;

 private:
  std::unique_ptr<DestinationImpl> impl_;
};

// One unpaced probe with an empty payload; true when the intake answered
// below 400 within 5 seconds.
bool CheckConnectivity(const config::Endpoint& endpoint);

// scheme://host[:port]/api/v2/<track> or /v1/input.
std::string BuildURL(const config::Endpoint& endpoint);

}  // namespace kelvane::logs::client::http
