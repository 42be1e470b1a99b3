// The health probe server: plain HTTP on every interface at `health_port`,
// answering "/ready" with the readiness and every other path (any method)
// with the liveness: {"Healthy": [...], "Unhealthy": [...]}, status 200, or
// 500 when a component is unhealthy. Reads, heads and writes have 1 second
// each. An unhealthy answer logs "Healthcheck failed on: [...]" and, with
// "log_all_goroutines_when_unhealthy" on, asks for every thread's stack
// (stackdump::AllThreads) to be logged: at most one dump every 10 seconds,
// taken on a thread of its own ("health-dump", started by the first one) so
// that no answer waits for it; the answers that found a dump taken within
// the interval are counted in one line at its end. A status that cannot be
// encoded is answered 500 with {"error": "..."} and logged.
//
//   auto probe = healthprobe::Serve(cfg.GetInt("health_port"));   // "port should be non-zero"
//   ...
//   (*probe)->Stop();   // the port is free when it returns
#pragma once

#include <expected>
#include <memory>

#include "pkg/util/error.h"

namespace kelvane::api::healthprobe {

class Probe {
 public:
  virtual ~Probe() = default;
  virtual int Port() const = 0;
  virtual void Stop() = 0;
};

[[nodiscard]] std::expected<std::unique_ptr<Probe>, util::Error> Serve(int port);

}  // namespace kelvane::api::healthprobe
