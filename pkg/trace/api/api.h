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

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "pkg/trace/config/config.h"
#include "pkg/trace/info/stats.h"
#include "pkg/trace/pb/stats.h"
#include "pkg/trace/pb/tracer_payload.h"
#include "pkg/util/buffer_pool.h"
#include "pkg/util/chan.h"
#include "pkg/util/error.h"

namespace kelvane::trace::api {

// A share of the receiver's budget of decoded payloads in flight (queued
// or being processed), given back when the share is destroyed: with the
// payload that holds it, once the pipeline is done with it.
class InflightShare {
 public:
  InflightShare() = default;
  InflightShare(std::shared_ptr<std::atomic<int64_t>> used, int64_t bytes) : used_(std::move(used)), bytes_(bytes) {
    used_->fetch_add(bytes_, std::memory_order_relaxed);
  }
  InflightShare(InflightShare&& o) noexcept : used_(std::move(o.used_)), bytes_(o.bytes_) { o.bytes_ = 0; }
  InflightShare& operator=(InflightShare&& o) noexcept {
    if (this != &o) {
      Release();
      used_ = std::move(o.used_);
      bytes_ = o.bytes_;
      o.bytes_ = 0;
    }
    return *this;
  }
  ~InflightShare() { Release(); }
  int64_t Bytes() const { return bytes_; }

  // Takes `bytes` when they fit under `limit` beside what is in flight, or
  // when nothing is in flight; nothing (an empty share) otherwise.
  static std::optional<InflightShare> TryTake(const std::shared_ptr<std::atomic<int64_t>>& used, int64_t bytes,
                                              int64_t limit) {
    int64_t now = used->load(std::memory_order_relaxed);
    for (;;) {
      if (now > 0 && now + bytes > limit) return std::nullopt;
      if (used->compare_exchange_weak(now, now + bytes, std::memory_order_relaxed)) {
        InflightShare s;
        s.used_ = used;
        s.bytes_ = bytes;
        return s;
      }
    }
  }

 private:
  void Release() {
    if (used_) used_->fetch_sub(bytes_, std::memory_order_relaxed);
    used_.reset();
    bytes_ = 0;
  }
  std::shared_ptr<std::atomic<int64_t>> used_;
  int64_t bytes_ = 0;
};

// One decoded trace request, owned by whoever takes it from the queue.
struct Payload {
  // The sending tracer's record: shared, so that it outlives its removal
  // from the receiver's table while the payload is in flight.
  std::shared_ptr<info::TagStats> Source;
  std::unique_ptr<pb::TracerPayload> TracerPayload;
  bool ClientComputedTopLevel = false;
  bool ClientComputedStats = false;
  int64_t ClientDroppedP0s = 0;
  // The payload's estimated memory, counted in flight until it is dropped.
  InflightShare Inflight;
  // A msgpack list of traces the receiver checked and counted but left to
  // the worker to decode into the chunks (Decode): the records are then
  // made, processed and dropped on one thread. In the dictionary form
  // ("/v0.5/traces") when DictionaryBody is set.
  std::string Body;
  // Where Body's buffer goes once decoded (freed without one).
  std::shared_ptr<util::BufferPool> BodyPool;
  bool DictionaryBody = false;
  // The traces the receiver counted in Body: dropped as undecodable should
  // the worker's decode fail.
  int64_t BodyTraces = 0;
  // Records the receiver read (an OTLP resource's spans) but left to the
  // worker to convert into TracerPayload's chunks (Decode), as Body is.
  std::function<void(pb::TracerPayload&)> Convert;

  // Decodes Body or converts the records of Convert, if any, into
  // TracerPayload's chunks.
  util::Error Decode();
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
  // The estimated bytes of the decoded payloads still queued or in process.
  virtual int64_t InflightBytes() const = 0;
};

// The estimated memory of decoded payloads the receiver lets wait or be
// processed at once. A trace request that finds no room (judged from its
// declared length before its body is read) waits for some, without reading,
// up to kInflightWait; then it is refused as the rate limiter refuses one,
// before it is decoded. A pipeline that falls behind costs a short wait and
// then refusals, never memory. One payload is always taken when nothing is
// in flight, whatever its size.
inline constexpr int64_t kDefaultMaxInflightBytes = 16 << 20;
inline constexpr std::chrono::milliseconds kInflightWait{500};

// The tagger's high-cardinality tags of a container ("k:v,k:v"): empty for
// an empty ID and when the tagger has none for it (logged at trace level).
// What the trace, OTLP and proxy intakes add for a tracer's container.
std::string getContainerTags(const std::string& containerID);

// The receiver keeps its own copy of `cfg`.
std::unique_ptr<HTTPReceiver> NewHTTPReceiver(const config::AgentConfig& cfg, util::Chan<std::unique_ptr<Payload>>* out,
                                              StatsProcessor* stats, RatesFunc rates,
                                              int64_t maxInflightBytes = kDefaultMaxInflightBytes);

}  // namespace kelvane::trace::api
