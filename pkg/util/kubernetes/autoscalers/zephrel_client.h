// The HTTP client of the metrics query API behind ZephrelClient.
//
//   auto c = autoscalers::NewHTTPZephrelClient({.baseURL = "https://api.example", .apiKey = k, .appKey = a});
//   auto series = c->QueryMetrics(now - 300, now, "avg:m{*}.rollup(30)");
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "pkg/util/duration.h"
#include "pkg/util/kubernetes/autoscalers/processor.h"

namespace kelvane::http {
class Transport;
}

namespace kelvane::autoscalers {

struct ZephrelClientOptions {
  std::string baseURL;
  std::string apiKey;
  std::string appKey;
  util::Duration retryTimeout = std::chrono::seconds(3);
  std::shared_ptr<http::Transport> transport;  // the agent's transport when unset
};

std::shared_ptr<ZephrelClient> NewHTTPZephrelClient(ZephrelClientOptions o);

}  // namespace kelvane::autoscalers
