#include "pkg/trace/agent/agent.h"

#include <chrono>
#include <optional>

#include "pkg/runtime/runtime.h"
#include "pkg/trace/api/decode.h"
#include "pkg/trace/features/features.h"
#include "pkg/trace/info/info.h"
#include "pkg/trace/interpreter/interpreter.h"
#include "pkg/trace/metrics/metrics.h"
#include "pkg/trace/metrics/timing/timing.h"
#include "pkg/trace/pb/span.h"
#include "pkg/trace/watchdog/panic.h"
#include "pkg/util/log/log.h"
#include "pkg/util/thread.h"

namespace kelvane::trace::agent {

namespace {

// The samplers' and event processor's internal metrics, to spanhub's own
// statsd client.
class StatsdMetrics final : public sampler::MetricsClient {
 public:
  void Count(std::string_view name, int64_t value, const std::vector<std::string>& tags, double rate) override {
    metrics::Count(name, value, tags, rate);
  }
  void Gauge(std::string_view name, double value, const std::vector<std::string>& tags, double rate) override {
    metrics::Gauge(name, value, tags, rate);
  }
};

sampler::MetricsClient* Metrics() {
  static StatsdMetrics m;
  return &m;
}

std::expected<process::Options, util::Error> ProcessOptions(const config::AgentConfig& cfg) {
  process::Options o;
  o.Hostname = cfg.Hostname;
  o.AgentVersion = info::Version();
  o.DefaultEnv = cfg.DefaultEnv;
  o.ExtraSampleRate = cfg.ExtraSampleRate;
  o.TargetTPS = cfg.TargetTPS;
  o.ErrorTPS = cfg.ErrorTPS;
  o.MaxCatalogEntries = cfg.MaxCatalogEntries;
  o.DisableRareSampler = cfg.DisableRareSampler;
  o.MaxEPS = cfg.MaxEPS;
  o.BucketInterval = cfg.BucketInterval;
  o.AnalyzedSpansByService = cfg.AnalyzedSpansByService;
  o.AnalyzedRateByServiceLegacy = cfg.AnalyzedRateByServiceLegacy;
  if (auto it = cfg.Ignore.find("resource"); it != cfg.Ignore.end()) o.IgnoreResources = it->second;
  for (const auto& r : cfg.ReplaceTags) {
    auto rule = filters::NewReplaceRule(r.Name, r.Pattern, r.Repl);
    if (!rule) return std::unexpected(util::Errorf("apm_config.replace_tags: rule for %q: %v", r.Name, rule.error()));
    o.ReplaceTags.push_back(std::move(*rule));
  }
  for (const auto& t : cfg.RequireTags) o.RequireTags.push_back({t.K, t.V});
  for (const auto& t : cfg.RejectTags) o.RejectTags.push_back({t.K, t.V});
  o.GlobalTags = cfg.GlobalTags;
  o.FargateOrchestrator = cfg.FargateOrchestrator;
  o.Obfuscation = cfg.Obfuscation;
  o.Metrics = Metrics();
  // Read-only after construction: shared by every worker without a lock.
  auto engine = std::make_shared<const interpreter::SpanInterpreterEngine>(
      interpreter::Config{cfg.InterpreterServiceIdentifiers});
  o.Interpret = [engine](pb::Trace& spans) { engine->InterpretInPlace(spans); };
  return o;
}

void Add(info::Counter& to, const std::atomic<int64_t>& from) {
  if (const int64_t v = from.load(std::memory_order_relaxed)) to.fetch_add(v, std::memory_order_relaxed);
}

// The counters one payload's processing moved, into its tracer's record.
void Fold(info::Stats& to, const process::SourceStats& from) {
  Add(to.SpansReceived, from.SpansReceived);
  Add(to.SpansDropped, from.SpansDropped);
  Add(to.TracesFiltered, from.TracesFiltered);
  Add(to.SpansFiltered, from.SpansFiltered);
  Add(to.TracesPriorityNone, from.TracesPriorityNone);
  for (size_t i = 0; i < from.TracesPerSamplingPriority.size(); i++) {
    Add(to.TracesPerSamplingPriority.counts[i], from.TracesPerSamplingPriority[i]);
  }
  Add(to.EventsExtracted, from.EventsExtracted);
  Add(to.EventsSampled, from.EventsSampled);
  const auto& d = from.Normalize.TracesDropped;
  Add(to.Dropped.EmptyTrace, d.EmptyTrace);
  Add(to.Dropped.TraceIDZero, d.TraceIDZero);
  Add(to.Dropped.SpanIDZero, d.SpanIDZero);
  Add(to.Dropped.ForeignSpan, d.ForeignSpan);
  const auto& m = from.Normalize.SpansMalformed;
  Add(to.Malformed.DuplicateSpanID, m.DuplicateSpanID);
  Add(to.Malformed.ServiceEmpty, m.ServiceEmpty);
  Add(to.Malformed.ServiceTruncate, m.ServiceTruncate);
  Add(to.Malformed.ServiceInvalid, m.ServiceInvalid);
  Add(to.Malformed.SpanNameEmpty, m.SpanNameEmpty);
  Add(to.Malformed.SpanNameTruncate, m.SpanNameTruncate);
  Add(to.Malformed.SpanNameInvalid, m.SpanNameInvalid);
  Add(to.Malformed.ResourceEmpty, m.ResourceEmpty);
  Add(to.Malformed.TypeTruncate, m.TypeTruncate);
  Add(to.Malformed.InvalidStartDate, m.InvalidStartDate);
  Add(to.Malformed.InvalidDuration, m.InvalidDuration);
  Add(to.Malformed.InvalidHTTPStatusCode, m.InvalidHTTPStatusCode);
}

}  // namespace

std::expected<std::unique_ptr<Agent>, util::Error> NewAgent(const util::Context& ctx, const config::AgentConfig& cfg,
                                                            writer::PostFunc post) {
  std::unique_ptr<Agent> a(new Agent(ctx, cfg));
  auto opts = ProcessOptions(cfg);
  if (!opts) return std::unexpected(opts.error());
  Agent* self = a.get();
  // The receiver's limiter rate while it is active ("_zr1.sr.rapre"); the
  // receiver is made below and lives as long as the processor.
  opts->PreSampleRate = [self]() -> std::optional<double> {
    if (!self->Receiver || !self->Receiver->RateLimiterActive()) return std::nullopt;
    return self->Receiver->RateLimiterRealRate();
  };
  a->Processor = std::make_unique<process::Processor>(
      *opts, &a->statsChan_, [self](process::SampledChunks ss) { self->sendToWriter(std::move(ss)); });
  auto tw = writer::NewTraceWriter(cfg, post);
  if (!tw) return std::unexpected(tw.error());
  a->TraceWriter = std::move(*tw);
  auto sw = writer::NewStatsWriter(cfg, &a->statsChan_, post);
  if (!sw) return std::unexpected(sw.error());
  a->StatsWriter = std::move(*sw);
  sampler::DynamicConfig* dc = &a->Processor->DynamicConfig();
  a->Receiver = api::NewHTTPReceiver(cfg, &a->In, a.get(), [dc] {
    auto all = dc->RateByService.GetAll();
    return std::map<std::string, double>(all.begin(), all.end());
  });
  a->OTLPReceiver = std::make_unique<api::OTLPReceiver>(&a->In, &cfg.OTLPReceiver);
  a->OTLPReceiver->SetContainerTags(api::getContainerTags);
  return a;
}

Agent::~Agent() {
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  if (traceWriterThread_.joinable()) traceWriterThread_.join();
  if (statsWriterThread_.joinable()) statsWriterThread_.join();
}

void Agent::Run() {
  Receiver->Start();
  Processor->Start();
  traceWriterThread_ = util::StartThread("trace-writer", [this] { TraceWriter->Run(); });
  statsWriterThread_ = util::StartThread("stats-writer", [this] { StatsWriter->Run(); });
  // One worker per processor of the process's limit: the processors it may
  // run on (its affinity), or fewer under a container's CPU quota or
  // KELVANE_MAXPROCS. More workers than processors only contend.
  const int n = std::max(1, runtime::MaxProcs());
  for (int i = 0; i < n; i++)
    workers_.push_back(util::StartThread("spanhub-worker", watchdog::Guard([this] { work(); })));
  OTLPReceiver->Start();
  loop();
}

// How long a worker waits for a payload before it gives back the span
// records it kept at hand for the next one; shorter than the receiver's
// tick, after which it returns a finished burst's memory to the system.
constexpr auto kWorkerIdleRelease = std::chrono::seconds(5);

void Agent::work() {
  for (;;) {
    if (auto p = In.RecvFor(kWorkerIdleRelease)) {
      Process(std::move(*p));
      continue;
    }
    // Timed out or closed: either way nothing waits in In unless a stop
    // sent its last payloads just now, and Recv still hands those over
    // before it reports the close.
    pb::ReleaseSpansAtHand();
    // Nothing is kept at hand now: wait for as long as it takes.
    auto p = In.Recv();
    if (!p) return;
    Process(std::move(*p));
  }
}

// How long a stop may take before the senders give up their payloads in
// flight (the receiver's own shutdown has 5 seconds of it).
constexpr auto kStopBound = std::chrono::seconds(8);

void Agent::loop() {
  (void)ctx_.Done().Recv();
  log::Infof("Exiting...");
  // The writers' waits for payloads in flight end by this bound, so that a
  // stop ends within seconds whatever the intake's peer does.
  const auto stopDeadline = std::chrono::steady_clock::now() + kStopBound;
  // The receiver closes In once its hand-offs are done, also when its
  // server did not shut down in time.
  // The OTLP receiver first: it sends on In, which the HTTP receiver's
  // stop closes.
  OTLPReceiver->Stop();
  if (auto err = Receiver->Stop()) (void)log::Errorf("%v", err);
  // The workers finish what is queued before the writers stop under them.
  for (auto& t : workers_) t.join();
  workers_.clear();
  // The concentrator's and the client statistics' last flushes reach the
  // stats writer, which is still running.
  Processor->Stop();
  TraceWriter->Stop(stopDeadline);
  traceWriterThread_.join();
  StatsWriter->Stop(stopDeadline);
  statsWriterThread_.join();
}

void Agent::Process(std::unique_ptr<api::Payload> p) {
  if (p) {
    if (auto err = p->Decode()) {
      // The receiver counted these traces as received: they are counted
      // dropped too, as a body that failed at the receiver would be.
      if (p->Source) api::droppedCounter(p->Source->Stats.Dropped, err) += p->BodyTraces;
      (void)log::Errorf("Cannot decode traces payload: %v", err);
      return;
    }
  }
  if (!p || p->Chunks() == 0) {
    log::Debugf("Skipping received empty payload");
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  process::Payload in;
  auto counters = std::make_shared<process::SourceStats>();
  in.Source = counters;
  in.TracerPayload = std::move(*p->TracerPayload);
  in.ClientComputedTopLevel = p->ClientComputedTopLevel;
  in.ClientComputedStats = p->ClientComputedStats;
  in.ClientDroppedP0s = p->ClientDroppedP0s;
  int64_t spans = 0;
  for (const auto& c : in.TracerPayload.Chunks) spans += c ? static_cast<int64_t>(c->Spans.size()) : 0;
  Processor->Process(in);
  info::IntakeTotals& totals = info::Intake();
  totals.PayloadsProcessed++;
  totals.SpansProcessed += spans;
  if (p->Source) Fold(p->Source->Stats, *counters);
  timing::Since("kelvane.spanhub.internal.process_payload_ms", start);
}

void Agent::sendToWriter(process::SampledChunks in) {
  // Each kept chunk is encoded here, on the worker, in the form the trace
  // writer posts: the workers encode in parallel, the decoded spans are
  // freed as soon as the batch is handed on, and the encoded length is the
  // batch's size.
  auto ss = std::make_unique<writer::SampledChunks>();
  ss->EncodedTraces = TraceWriter->TakeBuffer();
  ss->SpanCount = in.SpanCount;
  ss->EventCount = in.EventCount;
  ss->TraceCount = writer::EncodeChunks(in.TracerPayload.Chunks, ss->EncodedTraces);
  ss->Size = static_cast<int64_t>(ss->EncodedTraces.size());
  in.TracerPayload.Chunks.clear();
  ss->TracerPayload = std::make_unique<pb::TracerPayload>(std::move(in.TracerPayload));
  (void)TraceWriter->Send(std::move(ss));  // false only once the writer stopped
}

void Agent::ProcessStats(pb::ClientStatsPayload p, const std::string& lang, const std::string& tracerVersion) {
  Processor->ProcessStats(std::move(p), lang, tracerVersion);
}

void Agent::FlushSync() {
  if (!conf_.SynchronousFlushing) {
    (void)log::Criticalf(
        "Agent.FlushSync() should only be called if apm_conf.sync_flushing is enabled. No data was sent to Zephrel.");
    return;
  }
  if (auto err = StatsWriter->FlushSync()) {
    (void)log::Errorf("Error flushing stats: %s", err);
    return;
  }
  if (auto err = TraceWriter->FlushSync()) (void)log::Errorf("Error flushing traces: %s", err);
}

}  // namespace kelvane::trace::agent
