// APM event extraction: after the sampling decision, spans become analysed
// spans ("events") when an extractor gives them a rate, their trace ID
// passes that rate, and the program-wide events-per-second limit lets them
// through. Events are marked with the rates that led to them and
// "_zr.analyzed"; a dropped chunk keeps only its events.
//
//   std::vector<std::unique_ptr<Extractor>> ex;
//   ex.push_back(NewMetricBasedExtractor());
//   ex.push_back(NewFixedRateExtractor({{"web", {{"http.request", 0.5}}}}));
//   Processor p(std::move(ex), 200, clock, metrics);   // apm_config.max_events_per_second
//   p.Start();
//   auto [events, extracted] = p.Process(*root, chunk);
//   p.Stop();
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/trace/pb/tracer_payload.h"
#include "pkg/trace/sampler/backend.h"
#include "pkg/trace/sampler/metrics.h"
#include "pkg/trace/sampler/signature.h"
#include "pkg/util/chan.h"
#include "pkg/util/clock.h"

namespace kelvane::trace::event {

class Extractor {
 public:
  virtual ~Extractor() = default;
  // The span's extraction rate, when this extractor has a rule for it.
  virtual std::optional<double> Extract(const pb::Span& span, sampler::SamplingPriority priority) const = 0;
};

// The rate the tracer put on the span ("_zr1.sr.eausr").
std::unique_ptr<Extractor> NewMetricBasedExtractor();
// Rates by service and operation name (compared lower-cased).
std::unique_ptr<Extractor> NewFixedRateExtractor(const std::map<std::string, std::map<std::string, double>>& rates);
// Rates by service, for top-level spans only.
std::unique_ptr<Extractor> NewLegacyExtractor(const std::map<std::string, double>& rates);

inline constexpr util::Duration kEPSReportPeriod = std::chrono::seconds(10);

// Limits events per second over the whole program.
class MaxEPSSampler {
 public:
  MaxEPSSampler(double maxEPS, util::Clock& clock, sampler::MetricsClient* metrics);
  ~MaxEPSSampler();
  // (kept, rate): counts the event, then tests it at maxEPS / current rate.
  std::pair<bool, double> Sample(const pb::Span& span);
  double GetSampleRate();
  double CurrentRate() { return backend_.GetUpperSampledScore(); }
  void Start();
  void Stop();
  void Report();

 private:
  const double maxEPS_;
  util::Clock& clock_;
  sampler::MetricsClient* const metrics_;
  sampler::MemoryBackend backend_;
  util::Chan<util::Signal> exit_;
  std::thread thread_;
};

class Processor {
 public:
  Processor(std::vector<std::unique_ptr<Extractor>> extractors, double maxEPS, util::Clock& clock,
            sampler::MetricsClient* metrics);
  void Start() { maxEPS_.Start(); }
  void Stop() { maxEPS_.Stop(); }
  // (events kept, spans extracted). Replaces the spans of a chunk marked
  // dropped with its events.
  std::pair<int64_t, int64_t> Process(const pb::Span& root, pb::TraceChunk& chunk);
  MaxEPSSampler& MaxEPS() { return maxEPS_; }

 private:
  std::optional<double> Extract(const pb::Span& span, sampler::SamplingPriority priority) const;

  std::vector<std::unique_ptr<Extractor>> extractors_;
  MaxEPSSampler maxEPS_;
};

}  // namespace kelvane::trace::event
