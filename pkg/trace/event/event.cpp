#include "pkg/trace/event/event.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include "pkg/trace/traceutil/traceutil.h"
#include "pkg/util/log/log.h"
#include "pkg/util/select.h"
#include "pkg/util/thread.h"

namespace kelvane::trace::event {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

class MetricBasedExtractor final : public Extractor {
 public:
  std::optional<double> Extract(const pb::Span& span, sampler::SamplingPriority priority) const override {
    auto rate = traceutil::GetMetric(span, sampler::kKeyEventExtractionRate);
    if (!rate) return std::nullopt;
    if (*rate > 0 && priority >= 2) return 1.0;
    return rate;
  }
};

class FixedRateExtractor final : public Extractor {
 public:
  explicit FixedRateExtractor(const std::map<std::string, std::map<std::string, double>>& rates) {
    for (const auto& [service, ops] : rates) {
      auto& dst = rates_[Lower(service)];
      for (const auto& [op, rate] : ops) dst[Lower(op)] = rate;
    }
  }
  std::optional<double> Extract(const pb::Span& span, sampler::SamplingPriority priority) const override {
    auto s = rates_.find(Lower(span.Service));
    if (s == rates_.end()) return std::nullopt;
    auto o = s->second.find(Lower(span.Name));
    if (o == s->second.end()) return std::nullopt;
    if (o->second > 0 && priority >= 2) return 1.0;
    return o->second;
  }

 private:
  std::map<std::string, std::map<std::string, double>> rates_;
};

class LegacyExtractor final : public Extractor {
 public:
  explicit LegacyExtractor(const std::map<std::string, double>& rates) {
    for (const auto& [service, rate] : rates) rates_[Lower(service)] = rate;
  }
  std::optional<double> Extract(const pb::Span& span, sampler::SamplingPriority) const override {
    if (!traceutil::HasTopLevel(span)) return std::nullopt;
    auto it = rates_.find(Lower(span.Service));
    if (it == rates_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

std::unique_ptr<Extractor> NewMetricBasedExtractor() { return std::make_unique<MetricBasedExtractor>(); }
std::unique_ptr<Extractor> NewFixedRateExtractor(const std::map<std::string, std::map<std::string, double>>& rates) {
  return std::make_unique<FixedRateExtractor>(rates);
}
std::unique_ptr<Extractor> NewLegacyExtractor(const std::map<std::string, double>& rates) {
  return std::make_unique<LegacyExtractor>(rates);
}

MaxEPSSampler::MaxEPSSampler(double maxEPS, util::Clock& clock, sampler::MetricsClient* metrics)
    : maxEPS_(maxEPS), clock_(clock), metrics_(metrics), backend_(std::chrono::seconds(1), 1.125, 9) {}

MaxEPSSampler::~MaxEPSSampler() { Stop(); }

std::pair<bool, double> MaxEPSSampler::Sample(const pb::Span& span) {
  backend_.CountSample();
  const double rate = GetSampleRate();
  return {sampler::SampleByRate(span.TraceID, rate), rate};
}

double MaxEPSSampler::GetSampleRate() {
  const double current = backend_.GetUpperSampledScore();
  return current > maxEPS_ ? maxEPS_ / current : 1;
}

void MaxEPSSampler::Report() {
  const double current = CurrentRate();
  const double rate = GetSampleRate();
  if (metrics_ != nullptr) {
    metrics_->Gauge("kelvane.spanhub.events.max_eps.max_rate", maxEPS_, {}, 1);
    metrics_->Gauge("kelvane.spanhub.events.max_eps.current_rate", current, {}, 1);
    metrics_->Gauge("kelvane.spanhub.events.max_eps.sample_rate", rate, {}, 1);
  }
  if (rate < 1) {
    log::Warnf(
        "Max events per second reached (current=%.2f/s, max=%.2f/s). Some events are now being dropped (sample "
        "rate=%.2f). Consider adjusting event sampling rates.",
        current, maxEPS_, rate);
  }
  if (metrics_ != nullptr) metrics_->Gauge("kelvane.spanhub.events.max_eps.reached_max", rate < 1 ? 1 : 0, {}, 1);
}

void MaxEPSSampler::Start() {
  util::Ticker decay = clock_.NewTicker(backend_.DecayPeriod());
  util::Ticker report = clock_.NewTicker(kEPSReportPeriod);
  // One thread serves both tickers: each tick is short work.
  auto tickers = std::make_shared<std::pair<util::Ticker, util::Ticker>>(std::move(decay), std::move(report));
  thread_ = util::StartThread("eps-sampler", [this, tickers] {
    auto& [decay, report] = *tickers;
    bool done = false;
    while (!done) {
      util::Select()
          .Recv(&decay.C(), [&] { backend_.DecayScore(); })
          .Recv(&report.C(), [&] { Report(); })
          .Recv(&exit_, [&] { done = true; })
          .Wait();
    }
  });
}

void MaxEPSSampler::Stop() {
  exit_.Close();
  if (thread_.joinable()) thread_.join();
}

Processor::Processor(std::vector<std::unique_ptr<Extractor>> extractors, double maxEPS, util::Clock& clock,
                     sampler::MetricsClient* metrics)
    : extractors_(std::move(extractors)), maxEPS_(maxEPS, clock, metrics) {}

std::optional<double> Processor::Extract(const pb::Span& span, sampler::SamplingPriority priority) const {
  for (const auto& e : extractors_) {
    if (auto rate = e->Extract(span, priority)) return rate;
  }
  return std::nullopt;
}

std::pair<int64_t, int64_t> Processor::Process(const pb::Span& root, pb::TraceChunk& chunk) {
  const double clientRate = sampler::GetClientRate(root);
  const double preRate = sampler::GetPreSampleRate(root);
  const auto priority = static_cast<sampler::SamplingPriority>(static_cast<uint8_t>(chunk.Priority & 0xff));
  int64_t events = 0;
  int64_t extracted = 0;
  pb::Trace kept;
  for (auto& s : chunk.Spans) {
    if (!s) continue;
    auto rate = Extract(*s, priority);
    if (!rate || !sampler::SampleByRate(s->TraceID, *rate)) continue;
    ++extracted;
    auto [sampled, epsRate] = priority == 2 ? std::pair<bool, double>{true, 1} : maxEPS_.Sample(*s);
    if (!sampled) continue;
    sampler::SetMaxEPSRate(*s, epsRate);
    sampler::SetClientRate(*s, clientRate);
    sampler::SetPreSampleRate(*s, preRate);
    sampler::SetEventExtractionRate(*s, *rate);
    sampler::SetAnalyzedSpan(*s);
    if (chunk.DroppedTrace) kept.push_back(std::move(s));
    ++events;
  }
  if (chunk.DroppedTrace) chunk.Spans = std::move(kept);
  return {events, extracted};
}

}  // namespace kelvane::trace::event
