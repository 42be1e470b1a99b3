// The health probe server's inner form: where it listens and where it takes
// the statuses from, for its tests.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "pkg/api/healthprobe/healthprobe.h"
#include "pkg/status/health/health.h"

namespace kelvane::api::healthprobe {

using Getter = std::function<std::expected<health::Status, util::Error>()>;
// Starts a thread running the function, or says why not.
using ThreadStarter = std::function<std::expected<std::thread, util::Error>(std::function<void()>)>;

struct Options {
  std::string host = "0.0.0.0";
  int port = 0;  // 0 picks a free port (tests only: Serve refuses it)
  Getter live;
  Getter ready;
  // Asked at each unhealthy answer: also log every thread's stack.
  std::function<bool()> logStacks;
  // At most one stack dump is logged per interval, on a thread of its own:
  // no answer waits for one. The unhealthy answer's own line is logged at
  // most once per interval too, for the same components.
  std::chrono::milliseconds dumpInterval = std::chrono::seconds(10);
  // Takes the dump (stackdump::AllThreads when empty).
  std::function<std::string()> dumpStacks;
  // Starts the dump's thread ("health-dump" with util::TryStartThread when
  // empty).
  ThreadStarter startDumpThread;
};

// The setting "log_all_goroutines_when_unhealthy" of the process's
// configuration (Serve's logStacks).
[[nodiscard]] bool LogStacksSetting();

[[nodiscard]] std::expected<std::unique_ptr<Probe>, util::Error> ServeForTest(Options opts);

}  // namespace kelvane::api::healthprobe
