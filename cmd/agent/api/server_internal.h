// The local API server's test hooks (server.h is the public header; only
// tests include this one).
//
//   ServerTestHooks hooks{.holdStartForTest = [gate] { gate->Hold(); }};
//   auto srv = api::ListenForTest(opts, router, std::move(hooks));
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "cmd/agent/api/server.h"

namespace kelvane::agent::api {

struct ServerTestHooks {
  // Called first in each request's start, once the request is off its
  // queue and before its handler is handed on (on the thread that took it:
  // the connection's, or the one of the handler that ended); a hook that
  // blocks holds the start there.
  std::function<void()> holdStartForTest;
  // Starts the handlers' threads in place of util::TryStartThread (one
  // that fails stands for a pids-limited container).
  std::function<std::expected<std::thread, util::Error>(std::string_view name, std::function<void()> body)>
      startHandlerThreadForTest;
};

// Listen, with the hooks in place before the first connection.
[[nodiscard]] std::expected<std::unique_ptr<Server>, util::Error> ListenForTest(const ServerOptions& opts,
                                                                                std::shared_ptr<const Router> router,
                                                                                ServerTestHooks hooks);

}  // namespace kelvane::agent::api
