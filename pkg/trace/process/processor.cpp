/*
 * Carries a payload from the tracer to two outputs: kept chunks for the trace sink and weighted
 * traces for the concentrator. Process walks the chunk list and lets ProcessChunk repair, filter,
 * rewrite and sample one chunk at a time, in an order later steps depend on. Statistics are
 * gathered before sampling, so a chunk that the samplers drop is still counted. Statistics
 * computed by the client take a separate path through ProcessStats, which ends in the client stats
 * aggregator. Processor itself only forwards to ProcessorImpl, which owns the components that
 * concurrent callers share.
 */
#include "pkg/trace/process/processor.h"

#include <cmath>
#include <limits>
#include <map>
#include <span>
#include <tuple>

#include "pkg/trace/features/features.h"
#include "pkg/trace/process/processor_impl.h"
#include "pkg/trace/sampler/signature.h"
#include "pkg/trace/traceutil/traceutil.h"
#include "pkg/util/log/log.h"

namespace kelvane::trace::process {

namespace {

// Serves both the concentrator and the client stats aggregator, so the two agree on bucket width
// and default environment. The values are passed by position and must follow the field order of
// StatsConfig.
stats::StatsConfig StatsConfigOf(const Options& o) {
  return stats::StatsConfig{o.BucketInterval, o.DefaultEnv, o.Hostname, o.AgentVersion};
}

// The priority, errors and no-priority samplers are built from this one configuration. Here too
// the order of the values matters.
sampler::SamplerConfig SamplerConfigOf(const Options& o) {
  return sampler::SamplerConfig{o.ExtraSampleRate, o.TargetTPS, o.ErrorTPS, o.MaxCatalogEntries, o.DefaultEnv};
}

// The metric-based extractor is present in every configuration. At most one rate table joins it:
// when AnalyzedSpansByService has entries, the legacy table is ignored even if it is filled.
std::vector<std::unique_ptr<event::Extractor>> NewExtractors(const Options& o) {
  std::vector<std::unique_ptr<event::Extractor>> ex;
  ex.push_back(event::NewMetricBasedExtractor());
  if (!o.AnalyzedSpansByService.empty()) {
    ex.push_back(event::NewFixedRateExtractor(o.AnalyzedSpansByService));
  } else if (!o.AnalyzedRateByServiceLegacy.empty()) {
    ex.push_back(event::NewLegacyExtractor(o.AnalyzedRateByServiceLegacy));
  }
  return ex;
}

// One span with a non-zero Error is enough, wherever it sits in the trace. The answer chooses the
// sampler, so an error in a child counts as much as one in the root.
bool TraceContainsError(const pb::Trace& spans) {
  for (const auto& s : spans) {
    if (s && s->Error != 0) return true;
  }
  return false;
}

// Replaces a resource that could not be parsed, so the raw query text does not stay there.
constexpr std::string_view kNonParsableSQL = "Non-parsable SQL query";

bool Obfuscated(std::string_view type) {
  return type == "sql" || type == "cassandra" || type == "redis" || type == "memcached" || type == "web" ||
         type == "http" || type == "mongodb" || type == "elasticsearch";
}

// The obfuscator's gauges (the SQL cache's hits and misses) through the
// internal metrics client; none without one.
obfuscate::GaugeReporter GaugesOf(sampler::MetricsClient* m) {
  if (m == nullptr) return {};
  return [m](std::string_view name, double value) { m->Gauge(name, value, {}, 1); };
}

// The container ID statistics may carry on this host.
bool KeepContainerID(const Options& o) {
  // Options starts with FargateOrchestrator at "Unknown", so container IDs are left out unless the
  // configuration names an orchestrator. Both statistics paths ask this function.
  return !features::Has("disable_cid_stats") && o.FargateOrchestrator != "Unknown";
}

// The root after interpretation: the span with the root's span ID among the
// chunk's spans, else the root found anew.
pb::Span* FindRootAgain(const pb::Trace& spans, uint64_t rootID) {
  for (const auto& s : spans) {
    if (s && s->SpanID == rootID) return s.get();
  }
  // Reached when the interpreter removed or renumbered the old root. The caller checks the result
  // for null.
  return traceutil::GetRoot(spans);
}

}  // namespace

// Rejection is tested first: one matching reject tag filters the chunk even if the required tags
// are present. Every required tag must match, so with env=prod on the root, requiring env=dev
// returns true. Two empty lists filter nothing.
bool FilteredByTags(const pb::Span& root, const std::vector<Tag>& require, const std::vector<Tag>& reject) {
  for (const Tag& t : reject) {
    auto v = traceutil::GetMeta(root, t.K);
    if (v && (t.V.empty() || t.V == *v)) return true;
  }
  for (const Tag& t : require) {
    auto v = traceutil::GetMeta(root, t.K);
    if (!v || (!t.V.empty() && t.V != *v)) return true;
  }
  return false;
}

void MergeDuplicates(pb::ClientStatsBucket& bucket) {
  // The key views point into the groups' own strings. The loop must therefore not resize Stats or
  // change those strings.
  std::map<std::tuple<std::string_view, std::string_view, std::string_view, uint32_t, bool>, size_t> first;
  for (size_t i = 0; i < bucket.Stats.size(); ++i) {
    auto& g = bucket.Stats[i];
    // A repeated key keeps the index of its first group. Hits of 1 and 3 under one key become 4
    // and 0; the later group stays in the bucket with its other fields untouched.
    auto [it, fresh] = first.try_emplace({g.Service, g.Name, g.Resource, g.HTTPStatusCode, g.Synthetics}, i);
    if (fresh) continue;
    auto& f = bucket.Stats[it->second];
    f.Hits += g.Hits;
    f.Errors += g.Errors;
    f.Duration += g.Duration;
    g.Hits = 0;
    g.Errors = 0;
    g.Duration = 0;
  }
}

// Members are initialised in the order the class declares them, so clock and dynamicConfig exist
// before the components that receive them. Clock is held by reference, so one supplied through
// Options must outlive this object.
ProcessorImpl::ProcessorImpl(const Options& o, util::Chan<pb::StatsPayload>* statsOut, TraceSink t)
    : opts(o),
      clock(o.Clock != nullptr ? *o.Clock : util::RealClock()),
      dynamicConfig(o.DefaultEnv),
      concentrator(std::make_unique<stats::Concentrator>(StatsConfigOf(o), statsOut, clock)),
      clientStats(std::make_unique<stats::ClientStatsAggregator>(StatsConfigOf(o), statsOut, clock)),
      blacklister(o.IgnoreResources),
      replacer(o.ReplaceTags),
      prioritySampler(std::make_unique<sampler::PrioritySampler>(SamplerConfigOf(o), dynamicConfig, clock, o.Metrics)),
      errorsSampler(sampler::NewErrorsSampler(SamplerConfigOf(o), clock, o.Metrics)),
      rareSampler(std::make_unique<sampler::RareSampler>(clock, o.Metrics)),
      noPrioritySampler(sampler::NewNoPrioritySampler(SamplerConfigOf(o), clock, o.Metrics)),
      eventProcessor(std::make_unique<event::Processor>(NewExtractors(o), o.MaxEPS, clock, o.Metrics)),
      obfuscator(o.Obfuscation, GaugesOf(o.Metrics)),
      traces(std::move(t)) {
  traceutil::InitResourceLimit();
}

// The obfuscator's SQL pass written straight into the span: the resource,
// "sql.query" when absent or empty, then "sql.tables" when tables were found.
void ProcessorImpl::ObfuscateSQL(pb::Span& s) {
  // Returning before Meta is created leaves a span without meta as it came.
  if (s.Resource.empty()) return;
  auto q = obfuscator.ObfuscateSQLResource(s.Resource);
  // Both outcomes below may write to Meta, so it has to exist from here on.
  if (!s.Meta) s.Meta.emplace();
  if (!q) {
    log::Debugf("Error parsing SQL query: %v. Resource: %q", q.error().message(), s.Resource);
    // On this path an existing entry stays, whatever its value; only a missing one gets the
    // placeholder.
    if (s.Meta->Find("sql.query") == nullptr) s.Meta->Set("sql.query", std::string_view(kNonParsableSQL));
    s.Resource = kNonParsableSQL;
    return;
  }
  // The first star unwraps the result and the second the pointer inside it. The reference must not
  // be used after q is gone.
  const obfuscate::ObfuscatedQuery& r = **q;
  s.Resource = r.Query;
  if (const std::string* v = s.Meta->Find("sql.query"); v == nullptr || v->empty()) {
    s.Meta->Slot("sql.query") = r.Query;
  }
  if (!r.TablesCSV.empty()) s.Meta->Slot("sql.tables") = r.TablesCSV;
}

void ProcessorImpl::Obfuscate(pb::Span& s) {
  if (!Obfuscated(s.Type)) return;
  if (s.Type == "sql" || s.Type == "cassandra") {
    ObfuscateSQL(s);
    return;
  }
  // Only the meta entries the obfuscator reads or writes for this type
  // travel to it and back; the others stay where they are.
  const std::span<const std::string_view> keys = obfuscator.MetaKeys(s.Type);
  obfuscate::Span o;
  o.Type = s.Type;
  o.Resource = std::move(s.Resource);
  if (s.Meta) {
    o.Meta.emplace();
    for (std::string_view k : keys) {
      // Only the value is moved; the entry itself stays in the span and receives its value again
      // in the write-back below.
      if (std::string* v = s.Meta->Find(k)) o.Meta->emplace(std::string(k), std::move(*v));
    }
  }
  obfuscator.Obfuscate(o);
  s.Resource = std::move(o.Resource);
  if (o.Meta) {
    if (!s.Meta) s.Meta.emplace();
    for (auto& [k, v] : *o.Meta) s.Meta->Set(k, std::move(v));
  }
}

// The priority sampler is asked first, and its yes is final. If it declines, a trace with an error
// is decided by the errors sampler alone; the rare sampler sees only error-free traces, and only
// while it is enabled.
bool ProcessorImpl::SamplePriorityTrace(pb::TraceChunk& chunk, pb::Span& root, std::string_view env,
                                        bool clientDroppedP0s, sampler::CatalogMemo* memo) {
  if (prioritySampler->Sample(chunk, root, env, clientDroppedP0s, memo)) return true;
  if (TraceContainsError(chunk.Spans)) return errorsSampler->Sample(chunk.Spans, root, env);
  if (opts.DisableRareSampler) return false;
  return rareSampler->Sample(chunk, env);
}

// Here the errors sampler replaces the no-priority sampler for a trace with an error, and its
// refusal is not passed on to the other.
bool ProcessorImpl::SampleNoPriorityTrace(pb::TraceChunk& chunk, pb::Span& root, std::string_view env) {
  if (TraceContainsError(chunk.Spans)) return errorsSampler->Sample(chunk.Spans, root, env);
  return noPrioritySampler->Sample(chunk.Spans, root, env);
}

std::pair<int64_t, bool> ProcessorImpl::Sample(SourceStats& src, pb::TraceChunk& chunk, pb::Span& root,
                                               std::string_view env, bool clientDroppedP0s,
                                               sampler::CatalogMemo* memo) {
  const bool hasPriority = chunk.Priority != pb::kPriorityNone;
  sampler::SamplingPriority p = 0;
  if (hasPriority) {
    // The priority used here can differ from the number stored in the chunk: 300 is read as 44.
    p = sampler::GetSamplingPriority(chunk).first;
    // The check keeps the index within the 21 counters: -10 maps to 0, 2 to 12 and 10 to 20. Other
    // priorities are sampled as usual but not counted here.
    if (p >= -10 && p <= 10) src.TracesPerSamplingPriority[static_cast<size_t>(p + 10)].fetch_add(1);
  } else {
    src.TracesPriorityNone.fetch_add(1);
  }
  // A negative priority ends the matter before any sampler or event extraction runs, and
  // DroppedTrace keeps its earlier value. With no priority p is 0, so such chunks go on.
  if (p < 0) return {0, false};
  const bool keep = hasPriority ? SamplePriorityTrace(chunk, root, env, clientDroppedP0s, memo)
                                : SampleNoPriorityTrace(chunk, root, env);
  // Must be set before the event processor runs, since that call depends on the mark.
  chunk.DroppedTrace = !keep;
  // The event processor may drop the root from a chunk marked dropped: the
  // root is not used after this call.
  auto [events, extracted] = eventProcessor->Process(root, chunk);
  src.EventsExtracted.fetch_add(extracted);
  src.EventsSampled.fetch_add(events);
  return {events, keep};
}

// One chunk; false when it was removed.
bool ProcessorImpl::ProcessChunk(SourceStats& src, Payload& p, pb::TraceChunk& chunk,
                                 std::vector<stats::EnvTrace>& statsList, SampledChunks& ss,
                                 sampler::CatalogMemo& memo) {
  pb::TracerPayload& tp = p.TracerPayload;
  // Taken before normalisation, so the received, dropped and filtered counters all use the number
  // of spans that arrived.
  const auto n = static_cast<int64_t>(chunk.Spans.size());
  if (n == 0) {
    log::Debugf("Skipping received empty trace");
    return false;
  }
  src.SpansReceived.fetch_add(n);
  if (auto err = traceutil::NormalizeTrace(src.Normalize, tp.LanguageName, chunk.Spans)) {
    log::Debugf("Dropping invalid trace: %s", err);
    src.SpansDropped.fetch_add(n);
    return false;
  }
  pb::Span* root = traceutil::GetRoot(chunk.Spans);
  // The root's metric is only a fallback for a chunk without a priority. The finite and range
  // checks come first because casting a double that int32_t cannot hold is undefined; the cast
  // drops the fraction, so 2.9 becomes 2.
  if (chunk.Priority == pb::kPriorityNone) {
    if (auto v = traceutil::GetMetric(*root, "_sampling_priority_v1");
        v && std::isfinite(*v) && std::fabs(*v) < 2147483648.0) {
      chunk.Priority = static_cast<int32_t>(*v);
    }
  }
  if (chunk.Origin.empty() && root->Meta) chunk.Origin = traceutil::GetMetaDefault(*root, "_zr.origin", "");
  // The hostname belongs to the whole payload: the first root that carries one sets it, and later
  // chunks then leave it alone.
  if (tp.Hostname.empty()) tp.Hostname = traceutil::GetMetaDefault(*root, "_kel.hostname", "");
  if (!blacklister.Allows(*root)) {
    log::Debugf("Trace rejected by ignore resources rules. root: %v", root->String());
    src.TracesFiltered.fetch_add(1);
    src.SpansFiltered.fetch_add(n);
    return false;
  }
  if (FilteredByTags(*root, opts.RequireTags, opts.RejectTags)) {
    log::Debugf("Trace rejected as it fails to meet tag requirements. root: %v", root->String());
    src.TracesFiltered.fetch_add(1);
    src.SpansFiltered.fetch_add(n);
    return false;
  }
  for (auto& s : chunk.Spans) {
    for (const auto& [k, v] : opts.GlobalTags) {
      if (k == "_zr.origin") {
        // The origin is a property of the chunk, so this tag replaces any value taken from the
        // root and is not written to the spans.
        chunk.Origin = v;
      } else {
        traceutil::SetMeta(*s, k, v);
      }
    }
    Obfuscate(*s);
    traceutil::Truncate(*s);
    if (p.ClientComputedTopLevel) traceutil::UpdateTracerTopLevel(*s);
  }
  replacer.Replace(chunk.Spans);
  // The interpreter may hand back new span records: find the root among
  // them so that what is written on it below travels with the chunk.
  const uint64_t rootID = root->SpanID;
  if (opts.Interpret) {
    opts.Interpret(chunk.Spans);
    root = FindRootAgain(chunk.Spans, rootID);
    if (root == nullptr) {
      log::Debugf("Skipping received empty trace");
      return false;
    }
  }
  // A root without "_sample_rate" counts as sampled at 1.
  sampler::SetClientRate(*root, traceutil::GetMetric(*root, "_sample_rate").value_or(1));
  if (opts.PreSampleRate) {
    if (auto rate = opts.PreSampleRate()) sampler::SetPreSampleRate(*root, *rate);
  }
  if (!p.ClientComputedTopLevel) traceutil::ComputeTopLevel(chunk.Spans);
  std::string env = traceutil::GetEnv(chunk.Spans);
  if (env.empty()) env = opts.DefaultEnv;
  // Skipped when the tracer sent its own statistics, which would otherwise be counted twice. It
  // must precede Sample, which may remove the root this trace refers to.
  if (!p.ClientComputedStats) {
    if (statsList.empty()) statsList.reserve(tp.Chunks.size());
    statsList.push_back({stats::NewWeightedTrace(chunk, root, tp.Hostname), env});
  }
  auto [events, keep] = Sample(src, chunk, *root, env, p.ClientDroppedP0s > 0, &memo);
  // A dropped trace still travels if at least one of its events was kept.
  if (!keep && events == 0) {
    log::Debugf("[kel] the trace was dropped and no analyzed span were kept (keep = %v, numEvents = %d)", keep, events);
    return false;
  }
  // A chunk kept only for its events adds to EventCount and Size but not to SpanCount. Size is
  // measured last, after sampling may have removed spans.
  if (!chunk.DroppedTrace) ss.SpanCount += static_cast<int64_t>(chunk.Spans.size());
  ss.EventCount += events;
  ss.Size += static_cast<int64_t>(chunk.Msgsize());
  return true;
}

void ProcessorImpl::Process(Payload& p) {
  pb::TracerPayload& tp = p.TracerPayload;
  (void)pb::DropEmpty(tp);  // nil entries carry nothing
  if (tp.Chunks.empty()) {
    log::Debugf("Skipping received empty payload");
    return;
  }
  SourceStats fallback;
  // Without a Source the counts go to a local object and are lost on return, which spares the
  // steps below a null check.
  SourceStats& src = p.Source ? *p.Source : fallback;
  const std::string containerID = tp.ContainerID;  // the payload is handed on below
  SampledChunks ss;
  prioritySampler->CountClientDroppedP0s(p.ClientDroppedP0s);
  std::vector<stats::EnvTrace> statsList;
  sampler::CatalogMemo memo;
  for (int64_t i = 0; i < static_cast<int64_t>(tp.Chunks.size());) {
    if (!ProcessChunk(src, p, *tp.Chunks[static_cast<size_t>(i)], statsList, ss, memo)) {
      // The next chunk moves into position i, so the index must not advance.
      tp.RemoveChunk(i);
      continue;
    }
    ++i;
    // Tested after the chunk is added, so a batch can pass the limit by its last chunk: at 1.25 MB
    // each, the third brings 3.75 MB and closes the batch. Cut takes the first i chunks, and the
    // walk restarts at 0 on the rest.
    if (ss.Size > static_cast<int64_t>(kMaxPayloadSize)) {
      ss.TracerPayload = tp.Cut(i);
      if (traces) traces(std::move(ss));
      ss = SampledChunks{};
      i = 0;
    }
  }
  // Size is zero when no chunk was kept since the last cut, and then nothing is sent.
  if (ss.Size > 0) {
    log::Debugf("[kel] Sending ss: {Size:%d SpanCount:%d EventCount:%d Chunks:%d}", ss.Size, ss.SpanCount,
                ss.EventCount, tp.Chunks.size());
    ss.TracerPayload = std::move(tp);
    if (traces) traces(std::move(ss));
  }
  // Sent once per payload, even if sampling dropped every chunk.
  if (!statsList.empty()) {
    stats::Input in;
    in.Traces = std::move(statsList);
    if (KeepContainerID(opts)) in.ContainerID = containerID;
    log::Debugf("[kel] Sending in: {Traces:%d ContainerID:%s}", in.Traces.size(), in.ContainerID);
    (void)concentrator->In().Send(std::move(in));  // false only once the concentrator has stopped
  }
}

pb::ClientStatsPayload ProcessorImpl::ProcessStats(pb::ClientStatsPayload in, std::string_view lang,
                                                   std::string_view tracerVersion) {
  // The tags go together with the container ID.
  if (!KeepContainerID(opts)) {
    in.ContainerID.clear();
    in.Tags.clear();
  }
  // The default is filled in first so that it is normalised like a received value.
  if (in.Env.empty()) in.Env = opts.DefaultEnv;
  in.Env = traceutil::NormalizeTag(in.Env);
  in.TracerVersion = std::string(tracerVersion);
  in.Lang = std::string(lang);
  for (auto& b : in.Stats) {
    size_t kept = 0;
    for (size_t j = 0; j < b.Stats.size(); ++j) {
      pb::ClientGroupedStats& g = b.Stats[j];
      traceutil::NormalizeStatsGroup(g, lang);
      if (!blacklister.AllowsStat(g)) continue;
      obfuscate::StatsGroup og{g.Type, g.Resource};
      obfuscator.ObfuscateStatsGroup(og);
      g.Resource = std::move(og.Resource);
      replacer.ReplaceStatsGroup(g);
      // Kept groups slide down over skipped ones: if group 1 of 0 to 3 is filtered, 2 moves to 1
      // and 3 to 2. The test avoids moving a group onto itself.
      if (kept != j) b.Stats[kept] = std::move(g);
      ++kept;
    }
    b.Stats.resize(kept);
    MergeDuplicates(b);
  }
  return in;
}

Processor::Processor(const Options& opts, util::Chan<pb::StatsPayload>* statsOut, TraceSink traces)
    : impl_(std::make_unique<ProcessorImpl>(opts, statsOut, std::move(traces))) {}

// Defined here because unique_ptr needs the complete ProcessorImpl to delete it, and the public
// header only declares that class.
Processor::~Processor() = default;

void Processor::Start() {
  impl_->concentrator->Start();
  impl_->clientStats->Start();
  impl_->prioritySampler->Start();
  impl_->errorsSampler->Start();
  impl_->noPrioritySampler->Start();
  impl_->eventProcessor->Start();
}

// The tests call this without Start, so each component's Stop has to cope with never having been
// started.
void Processor::Stop() {
  impl_->concentrator->Stop();
  impl_->clientStats->Stop();
  impl_->prioritySampler->Stop();
  impl_->errorsSampler->Stop();
  impl_->noPrioritySampler->Stop();
  impl_->rareSampler->Stop();
  impl_->eventProcessor->Stop();
  impl_->obfuscator.Stop();
}

void Processor::Process(Payload& p) { impl_->Process(p); }

void Processor::ProcessStats(pb::ClientStatsPayload in, std::string_view lang, std::string_view tracerVersion) {
  (void)impl_->clientStats->In().Send(impl_->ProcessStats(std::move(in), lang, tracerVersion));  // false once stopped
}

// Returns the result to the caller and queues nothing for the aggregator.
pb::ClientStatsPayload Processor::ProcessStatsPayload(pb::ClientStatsPayload in, std::string_view lang,
                                                      std::string_view tracerVersion) {
  return impl_->ProcessStats(std::move(in), lang, tracerVersion);
}

// The reference is valid only as long as this Processor.
sampler::DynamicConfig& Processor::DynamicConfig() { return impl_->dynamicConfig; }

}  // namespace kelvane::trace::process
