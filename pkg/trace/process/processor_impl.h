// The processor's components and steps, for processor.cpp and its tests.
//
//   auto& impl = processor.ImplForTest();
//   impl.concentrator->FlushNow(ns);
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "pkg/trace/event/event.h"
#include "pkg/trace/filters/filters.h"
#include "pkg/trace/obfuscate/obfuscate.h"
#include "pkg/trace/process/processor.h"
#include "pkg/trace/sampler/priority_sampler.h"
#include "pkg/trace/sampler/rare_sampler.h"
#include "pkg/trace/sampler/score_sampler.h"
#include "pkg/trace/stats/client_stats.h"
#include "pkg/trace/stats/concentrator.h"

namespace kelvane::trace::process {

// The components are public so that Processor can start and stop them and tests can reach them.
// Keep the declaration order: it is also the order of construction, and later members take earlier
// ones as arguments.
class ProcessorImpl {
 public:
  ProcessorImpl(const Options& opts, util::Chan<pb::StatsPayload>* statsOut, TraceSink traces);

  void Process(Payload& p);
  pb::ClientStatsPayload ProcessStats(pb::ClientStatsPayload in, std::string_view lang, std::string_view tracerVersion);
  // (events kept, retained)
  std::pair<int64_t, bool> Sample(SourceStats& src, pb::TraceChunk& chunk, pb::Span& root, std::string_view env,
                                  bool clientDroppedP0s, sampler::CatalogMemo* memo = nullptr);
  void Obfuscate(pb::Span& s);
  void ObfuscateSQL(pb::Span& s);

  // A private copy that never changes, so workers read it without a lock. The Clock and Metrics
  // pointers inside it are still borrowed.
  const Options opts;
  util::Clock& clock;
  sampler::DynamicConfig dynamicConfig;
  std::unique_ptr<stats::Concentrator> concentrator;
  std::unique_ptr<stats::ClientStatsAggregator> clientStats;
  filters::Blacklister blacklister;
  filters::Replacer replacer;
  std::unique_ptr<sampler::PrioritySampler> prioritySampler;
  std::unique_ptr<sampler::ScoreSampler> errorsSampler;
  std::unique_ptr<sampler::RareSampler> rareSampler;
  std::unique_ptr<sampler::ScoreSampler> noPrioritySampler;
  std::unique_ptr<event::Processor> eventProcessor;
  obfuscate::Obfuscator obfuscator;
  // May be empty, in which case batches are discarded. It runs on the thread that called Process,
  // so parallel workers can enter it at the same time.
  TraceSink traces;

 private:
  bool SamplePriorityTrace(pb::TraceChunk& chunk, pb::Span& root, std::string_view env, bool clientDroppedP0s,
                           sampler::CatalogMemo* memo);
  bool SampleNoPriorityTrace(pb::TraceChunk& chunk, pb::Span& root, std::string_view env);
  // On false the caller must remove the chunk. Counters, statsList and the payload's hostname may
  // already have changed by then.
  bool ProcessChunk(SourceStats& src, Payload& p, pb::TraceChunk& chunk, std::vector<stats::EnvTrace>& statsList,
                    SampledChunks& ss, sampler::CatalogMemo& memo);
};

}  // namespace kelvane::trace::process
