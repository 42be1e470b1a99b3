// The buffered aggregator: where every metric, histogram bucket, service
// check and event of the agent comes together before it leaves the host.
// One loop task drains its bounded input queues (capacity
// `aggregator_buffer_size`) into its samplers and, every flush interval,
// hands sketches, series, service checks and events to the serializer,
// adding the agent's own signals ("kelvane.agent.running", the
// dropped-payloads series and the "kelvane.agent.up" service check).
//
//   auto* agg = aggregator::InitAggregatorWithFlushInterval(&serializer, &epf, hostname,
//                                                           std::chrono::seconds(15));
//   agg->AddAgentStartupTelemetry(version);
//   zepstatsd::NewServer(agg);          // fills agg->inputs() in batches
//   ...
//   aggregator::StopDefaultAggregator();
//
// Checks reach it through senders (sender.h); whoever fills the queues
// directly includes inputs.h. The implementation, its flush operations and
// its test hooks are in aggregator_impl.h.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/util/duration.h"
#include "pkg/util/error.h"

namespace kelvane::config {
class Config;
}
namespace kelvane::serializer {
class MetricSerializer;
}
namespace kelvane::epforwarder {
class EventPlatformForwarder;
}
namespace kelvane::metrics {
class MetricSamplePool;
struct MetricSample;
struct Serie;
}  // namespace kelvane::metrics
namespace kelvane::util {
class Clock;
}

namespace kelvane::aggregator {

struct AggregatorInputs;
struct ContextHint;

// Everything a new aggregator takes. Only the first four are the agent's
// arguments; the rest default to the process's own.
struct AggregatorOptions {
  serializer::MetricSerializer* serializer = nullptr;
  epforwarder::EventPlatformForwarder* eventPlatformForwarder = nullptr;
  std::string hostname;
  util::Duration flushInterval = std::chrono::seconds(15);
  // nullptr: config::Global().
  config::Config* cfg = nullptr;
  // nullptr: util::RealClock().
  util::Clock* clock = nullptr;
  // The tagger's tags of the agent's own container; none by default.
  std::function<std::expected<std::vector<std::string>, util::Error>()> agentTags;
  // The count of payloads dropped since the start; by default the
  // serializer splitter's.
  std::function<int64_t()> payloadDrops;
};

class BufferedAggregator {
 public:
  virtual ~BufferedAggregator() = default;

  // Starts the loop task (once).
  virtual void Start() = 0;
  // Ends the loop, then (with `aggregator_stop_timeout` above 0) flushes
  // once more, waiting for the serializer at most that many seconds. Later
  // calls do nothing.
  virtual void Stop() = 0;

  // Queues the agent's "<prefix>.<agent>.started" count and, with a host
  // name, its "Agent Startup" event.
  virtual void AddAgentStartupTelemetry(const std::string& agentVersion) = 0;

  // The input queues (inputs.h) and the pool of their sample batches, for
  // producers that fill them directly (the statsd workers).
  virtual const std::shared_ptr<AggregatorInputs>& inputs() const = 0;
  virtual const metrics::MetricSamplePool& GetMetricSamplePool() const = 0;

  // Adds `n` statsd samples (a batch as the statsd workers queue them) to
  // the statsd time sampler at once, on the calling thread, stamped with
  // the time of the call: the loop does not wake for them and their records
  // are read on the core that wrote them. False, with nothing taken, while
  // the loop is not running (before Start, after Stop): the caller then
  // queues them on inputs()->bufferedMetricIn. `hints`, when not nullptr,
  // holds n hints (or nullptr entries) the caller keeps for the samples'
  // contexts (TimeSampler::addSamples).
  virtual bool AddStatsdSamples(const metrics::MetricSample* samples, size_t n, ContextHint* const* hints) = 0;
};

// The process-wide name of the running program in the aggregator's own
// series and service check ("<prefix>.<name>.running"); "agent" unless a
// program sets its own before any aggregator exists.
void SetAgentName(std::string name);
std::string AgentName();

// Builds an aggregator, not started.
std::unique_ptr<BufferedAggregator> NewBufferedAggregator(AggregatorOptions opts);
std::unique_ptr<BufferedAggregator> NewBufferedAggregator(serializer::MetricSerializer* s,
                                                          epforwarder::EventPlatformForwarder* epf,
                                                          std::string hostname, util::Duration flushInterval);

// The process-wide aggregator: the first call builds and starts it; later
// calls return it and ignore their arguments.
BufferedAggregator* InitAggregatorWithFlushInterval(serializer::MetricSerializer* s,
                                                    epforwarder::EventPlatformForwarder* epf,
                                                    const std::string& hostname, util::Duration flushInterval);
BufferedAggregator* InitAggregatorWithOptions(AggregatorOptions opts);
// With the agent's 15-second flush interval.
BufferedAggregator* InitAggregator(serializer::MetricSerializer* s, epforwarder::EventPlatformForwarder* epf,
                                   const std::string& hostname);
// The singleton, or nullptr before it exists.
BufferedAggregator* GetAggregatorInstance();
// Stops the singleton if there is one.
void StopDefaultAggregator();

// Series sent again at every flush, stamped with the flush time.
void AddRecurrentSeries(std::shared_ptr<metrics::Serie> newSerie);
// Removes a series added by AddRecurrentSeries (the same object); false
// when it was not registered.
bool RemoveRecurrentSeries(const std::shared_ptr<metrics::Serie>& serie);

}  // namespace kelvane::aggregator
