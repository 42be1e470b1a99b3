// The health probe server's inner form: where it listens and where it takes
// the statuses from, for its tests.
#pragma once

#include <functional>
#include <string>

#include "pkg/api/healthprobe/healthprobe.h"
#include "pkg/status/health/health.h"

namespace kelvane::api::healthprobe {

using Getter = std::function<std::expected<health::Status, util::Error>()>;

struct Options {
  std::string host = "0.0.0.0";
  int port = 0;  // 0 picks a free port (tests only: Serve refuses it)
  Getter live;
  Getter ready;
  // Asked at each unhealthy answer: also log every thread's stack.
  std::function<bool()> logStacks;
};

// The setting "log_all_goroutines_when_unhealthy" of the process's
// configuration (Serve's logStacks).
[[nodiscard]] bool LogStacksSetting();

[[nodiscard]] std::expected<std::unique_ptr<Probe>, util::Error> ServeForTest(Options opts);

}  // namespace kelvane::api::healthprobe
