#include "pkg/trace/agent/agent.h"

#include <chrono>

#include "pkg/trace/features/features.h"
#include "pkg/trace/info/info.h"
#include "pkg/trace/metrics/metrics.h"
#include "pkg/util/log/log.h"

namespace kelvane::trace::agent {

std::expected<std::unique_ptr<Agent>, util::Error> NewAgent(const util::Context& ctx, const config::AgentConfig& cfg,
                                                            writer::PostFunc post) {
  std::unique_ptr<Agent> a(new Agent(ctx, cfg));
  auto tw = writer::NewTraceWriter(cfg, post);
  if (!tw) return std::unexpected(tw.error());
  a->TraceWriter = std::move(*tw);
  auto sw = writer::NewStatsWriter(cfg, &a->statsChan_, post);
  if (!sw) return std::unexpected(sw.error());
  a->StatsWriter = std::move(*sw);
  a->Receiver = api::NewHTTPReceiver(cfg, &a->In, a.get(), [] { return std::map<std::string, double>{}; });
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
  traceWriterThread_ = std::thread([this] { TraceWriter->Run(); });
  statsWriterThread_ = std::thread([this] { StatsWriter->Run(); });
  const unsigned n = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; i++) workers_.emplace_back([this] { work(); });
  loop();
}

void Agent::work() {
  while (auto p = In.Recv()) Process(std::move(*p));
}

void Agent::loop() {
  (void)ctx_.Done().Recv();
  log::Infof("Exiting...");
  // The receiver closes In once its hand-offs are done, also when its
  // server did not shut down in time.
  if (auto err = Receiver->Stop()) (void)log::Errorf("%v", err);
  // The workers finish what is queued before the writers stop under them.
  for (auto& t : workers_) t.join();
  workers_.clear();
  TraceWriter->Stop();
  traceWriterThread_.join();
  StatsWriter->Stop();
  statsWriterThread_.join();
}

void Agent::Process(std::unique_ptr<api::Payload> p) {
  if (!p || p->Chunks() == 0) {
    log::Debugf("Skipping received empty payload");
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  auto ss = std::make_unique<writer::SampledChunks>();
  auto& tp = *p->TracerPayload;
  // Each kept chunk is encoded here, on the worker, in the form the trace
  // writer posts: the workers encode in parallel, the decoded spans are
  // freed as soon as the payload is done, and the encoded length is the
  // chunk's size.
  for (size_t i = 0; i < tp.Chunks.size();) {
    pb::TraceChunk* chunk = tp.Chunks[i].get();
    if (!chunk || chunk->Spans.empty()) {
      log::Debugf("Skipping received empty trace");
      tp.RemoveChunk(static_cast<int64_t>(i));
      continue;
    }
    const auto spans = static_cast<int64_t>(chunk->Spans.size());
    if (p->Source) p->Source->Stats.SpansReceived += spans;
    // Until sampling runs here every non-empty chunk is kept as it came.
    if (!chunk->DroppedTrace) ss->SpanCount += spans;
    ss->Size += static_cast<int64_t>(writer::EncodeChunk(*chunk, ss->EncodedTraces));
    ss->TraceCount++;
    i++;
    if (ss->Size > writer::kMaxPayloadSize) {
      ss->TracerPayload = std::make_unique<pb::TracerPayload>(tp.Cut(static_cast<int64_t>(i)));
      ss->TracerPayload->Chunks.clear();
      (void)TraceWriter->In.Send(std::move(ss));  // false only once the writer stopped
      ss = std::make_unique<writer::SampledChunks>();
      i = 0;
    }
  }
  if (ss->Size > 0) {
    tp.Chunks.clear();
    ss->TracerPayload = std::move(p->TracerPayload);
    log::Debugf("[kel] Sending ss: %d traces, %d bytes", ss->TraceCount, ss->Size);
    (void)TraceWriter->In.Send(std::move(ss));  // false only once the writer stopped
  }
  metrics::Timing("kelvane.spanhub.internal.process_payload_ms", std::chrono::steady_clock::now() - start, {}, 1);
}

pb::ClientStatsPayload Agent::processStats(pb::ClientStatsPayload p, const std::string& lang,
                                           const std::string& tracerVersion) const {
  if (features::Has("disable_cid_stats") || conf_.FargateOrchestrator == "Unknown") {
    p.ContainerID.clear();
    p.Tags.clear();
  }
  if (p.Env.empty()) p.Env = conf_.DefaultEnv;
  p.TracerVersion = tracerVersion;
  p.Lang = lang;
  return p;
}

void Agent::ProcessStats(pb::ClientStatsPayload p, const std::string& lang, const std::string& tracerVersion) {
  pb::StatsPayload out;
  out.AgentHostname = conf_.Hostname;
  out.AgentEnv = conf_.DefaultEnv;
  out.AgentVersion = info::Version();
  out.ClientComputed = true;
  out.Stats.push_back(processStats(std::move(p), lang, tracerVersion));
  (void)statsChan_.Send(std::move(out));  // false only once the pipeline stopped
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
