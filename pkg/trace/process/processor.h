// The trace processor: the per-payload work of spanhub's pipeline. For each
// chunk of a tracer payload it checks and repairs the spans, drops chunks
// that the resource or tag filters reject, adds the global tags,
// obfuscates and truncates the spans, applies the tag rules, runs the span
// interpreter, marks top-level spans, feeds the statistics concentrator,
// asks the samplers whether to keep the chunk, extracts analysed spans and
// hands kept chunks to the trace writer in batches under 3,200,000 bytes.
// Client-computed statistics go through ProcessStats to the client stats
// aggregator. Both statistics components write to the shared stats queue.
//
//   process::Options opts;                         // filled from the trace configuration
//   util::Chan<pb::StatsPayload> statsOut(100);    // drained by the stats writer
//   process::Processor p(opts, &statsOut, [&](process::SampledChunks ss) { traceWriterIn.Send(std::move(ss)); });
//   p.Start();                                     // concentrator, aggregator, samplers, events
//   p.Process(payload);                            // on every worker, concurrently
//   p.ProcessStats(std::move(clientStats), "python", "1.2.0");
//   p.Stop();                                      // the pipeline's stop order
//
// Wiring into the program: the pipeline's Agent owns one Processor; its
// Process(payload) is `processor_->Process(payload)` (the receiver's
// payload carries a process::Payload), its ProcessStats forwards to
// Processor::ProcessStats, and DynamicConfig() is the table the receiver
// answers tracers from. The receiver's per-tracer counters embed a
// process::SourceStats.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/trace/filters/filters.h"
#include "pkg/trace/obfuscate/obfuscate.h"
#include "pkg/trace/pb/stats.h"
#include "pkg/trace/pb/tracer_payload.h"
#include "pkg/trace/sampler/dynamic_config.h"
#include "pkg/trace/sampler/metrics.h"
#include "pkg/trace/sampler/score_sampler.h"
#include "pkg/trace/stats/concentrator.h"
#include "pkg/trace/traceutil/normalize.h"
#include "pkg/util/chan.h"
#include "pkg/util/clock.h"

namespace kelvane::trace::process {

// The largest estimated size of one hand-off to the trace writer.
inline constexpr size_t kMaxPayloadSize = 3'200'000;

// A required or rejected root tag; an empty V stands for any value.
struct Tag {
  std::string K;
  std::string V;
};

// The trace configuration the processor reads, filled by the program.
struct Options {
  std::string Hostname;
  std::string AgentVersion;
  std::string DefaultEnv = "none";  // normalised as a tag
  double ExtraSampleRate = 1;
  double TargetTPS = 10;
  double ErrorTPS = 10;
  int MaxCatalogEntries = 0;  // apm_config.max_catalog_entries
  bool DisableRareSampler = false;
  double MaxEPS = 200;
  util::Duration BucketInterval = std::chrono::seconds(10);
  std::map<std::string, std::map<std::string, double>> AnalyzedSpansByService;
  std::map<std::string, double> AnalyzedRateByServiceLegacy;
  std::vector<std::string> IgnoreResources;  // apm_config.ignore_resources
  std::vector<filters::ReplaceRule> ReplaceTags;
  std::vector<Tag> RequireTags;
  std::vector<Tag> RejectTags;
  std::map<std::string, std::string> GlobalTags;
  std::string FargateOrchestrator = "Unknown";
  obfuscate::ObfuscationConfig Obfuscation;

  util::Clock* Clock = nullptr;               // null: the real clock
  sampler::MetricsClient* Metrics = nullptr;  // null: no internal metrics
  // The receiver rate limiter's real rate while it is active.
  std::function<std::optional<double>()> PreSampleRate;
  // The span interpreter; it may replace the chunk's spans. Identity when unset.
  std::function<void(pb::Trace&)> Interpret;
};

// Counters of one tracer tag set (atomic: shared by the workers).
struct SourceStats {
  traceutil::NormalizeCounters Normalize;
  std::atomic<int64_t> SpansReceived{0};
  std::atomic<int64_t> SpansDropped{0};
  std::atomic<int64_t> TracesFiltered{0};
  std::atomic<int64_t> SpansFiltered{0};
  std::atomic<int64_t> TracesPriorityNone{0};
  std::array<std::atomic<int64_t>, 21> TracesPerSamplingPriority{};  // priority + 10
  std::atomic<int64_t> EventsExtracted{0};
  std::atomic<int64_t> EventsSampled{0};
};

// One decoded request, owned by the worker that processes it.
struct Payload {
  std::shared_ptr<SourceStats> Source;
  pb::TracerPayload TracerPayload;
  bool ClientComputedTopLevel = false;
  bool ClientComputedStats = false;
  int64_t ClientDroppedP0s = 0;
};

// A hand-off to the trace writer.
struct SampledChunks {
  pb::TracerPayload TracerPayload;
  int64_t Size = 0;
  int64_t SpanCount = 0;
  int64_t EventCount = 0;
};

using TraceSink = std::function<void(SampledChunks)>;

// True when the root fails the tag requirements (the chunk is filtered out).
bool FilteredByTags(const pb::Span& root, const std::vector<Tag>& require, const std::vector<Tag>& reject);
// Sums the counts of later groups with the same service, name, resource,
// status code and synthetics flag into the first and zeroes them.
void MergeDuplicates(pb::ClientStatsBucket& bucket);

class ProcessorImpl;

class Processor {
 public:
  Processor(const Options& opts, util::Chan<pb::StatsPayload>* statsOut, TraceSink traces);
  ~Processor();
  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;

  // Concentrator, client stats aggregator, priority, errors and no-priority
  // samplers, event processor.
  void Start();
  // Concentrator, client stats aggregator, priority, errors, no-priority and
  // rare samplers, event processor, obfuscator.
  void Stop();

  // Processes one payload completely; its tracer payload is handed on.
  void Process(Payload& p);
  // Normalises, filters, obfuscates and merges client statistics and queues
  // them for the aggregator (waiting while its queue is full).
  void ProcessStats(pb::ClientStatsPayload in, std::string_view lang, std::string_view tracerVersion);
  pb::ClientStatsPayload ProcessStatsPayload(pb::ClientStatsPayload in, std::string_view lang,
                                             std::string_view tracerVersion);

  // The rates by service the receiver returns to tracers.
  sampler::DynamicConfig& DynamicConfig();
  ProcessorImpl& ImplForTest() { return *impl_; }

 private:
  std::unique_ptr<ProcessorImpl> impl_;
};

}  // namespace kelvane::trace::process
