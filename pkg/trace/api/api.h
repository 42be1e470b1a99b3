// The HTTP receiver of spanhub: tracers post traces ("/v0.1/spans" to
// "/v0.6/traces") and client statistics ("/v0.6/stats") and read "/info" and
// "/debug/vars". Every decoded trace request becomes a Payload on the
// pipeline's input queue; the answer never waits for room in it.
//
//   util::Chan<std::unique_ptr<api::Payload>> in(1000);
//   auto r = api::NewHTTPReceiver(cfg, &in, &statsProcessor, ratesFn);
//   r->Start();                              // ends the process when the port is taken
//   ...
//   if (auto err = r->Stop()) ...            // closes `in` once every hand-off is done
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "pkg/trace/config/config.h"
#include "pkg/trace/info/stats.h"
#include "pkg/trace/pb/stats.h"
#include "pkg/trace/pb/tracer_payload.h"
#include "pkg/util/chan.h"
#include "pkg/util/error.h"

namespace kelvane::trace::api {

// One decoded trace request, owned by whoever takes it from the queue.
struct Payload {
  info::TagStats* Source = nullptr;  // lives as long as the receiver's table
  std::unique_ptr<pb::TracerPayload> TracerPayload;
  bool ClientComputedTopLevel = false;
  bool ClientComputedStats = false;
  int64_t ClientDroppedP0s = 0;

  size_t Chunks() const { return TracerPayload ? TracerPayload->Chunks.size() : 0; }
  pb::TraceChunk* Chunk(size_t i) const { return TracerPayload->Chunks[i].get(); }
  void RemoveChunk(int64_t i) {
    if (TracerPayload) TracerPayload->RemoveChunk(i);
  }
};

// Receives the statistics tracers computed themselves.
class StatsProcessor {
 public:
  virtual ~StatsProcessor() = default;
  virtual void ProcessStats(pb::ClientStatsPayload p, const std::string& lang, const std::string& tracerVersion) = 0;
};

// The current sampling rates by service ("service:<name>,env:<env>").
using RatesFunc = std::function<std::map<std::string, double>()>;

class HTTPReceiver {
 public:
  virtual ~HTTPReceiver() = default;
  // Opens the listeners and starts the server threads and the loops.
  virtual void Start() = 0;
  // Stops the loops and the server (5-second grace), hands off what is
  // pending, then closes the output queue.
  virtual util::Error Stop() = 0;
  // The TCP port listened on (the configured one, or the one picked for 0).
  virtual int Port() const = 0;
  virtual info::ReceiverStats& Stats() = 0;
  // Rate limiter figures read by the pipeline.
  virtual bool RateLimiterActive() const = 0;
  virtual double RateLimiterRealRate() const = 0;
  // The distinct languages seen, sorted and joined by "|".
  virtual std::string Languages() = 0;
};

std::unique_ptr<HTTPReceiver> NewHTTPReceiver(const config::AgentConfig& cfg, util::Chan<std::unique_ptr<Payload>>* out,
                                              StatsProcessor* stats, RatesFunc rates);

}  // namespace kelvane::trace::api
