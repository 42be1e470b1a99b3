/*
 * Turns how often a trace signature was seen lately into a keep rate and applies it to the root
 * span. ScoreSampler::Sample counts the trace in the backend, maps the signature's score to a
 * rate, tests the trace ID at it, and tests again when sampled traffic exceeds the target. One
 * background thread, run between Start and Stop, decays scores, refits the curve and reports,
 * while callers read the curve through atomics.
 */
#include "pkg/trace/sampler/score_sampler.h"

#include <cmath>
#include <memory>

#include "pkg/trace/traceutil/traceutil.h"
#include "pkg/util/select.h"
#include "pkg/util/thread.h"

namespace kelvane::trace::sampler {

// The offset moves in steps by the distance of s from the target: with target 10, s = 40 halves
// it, s = 20 multiplies it by 0.8 and s = 4 by 1.3. Raising it also needs s below 99% of T, as
// otherwise nearly everything is kept already.
std::pair<double, double> AdjustCoefficients(double s, double T, double target, double o, double c) {
  const double ratio = s / target;
  double g = 1;
  if (ratio > 1) {
    g = ratio > 3 ? 0.5 : 0.8;
  } else if (ratio < 0.8 && s < 0.99 * T && target > o) {
    g = ratio < 0.5 ? 1.3 : 1.1;
  }
  double offset = g * o;
  if (offset < 0.01) offset = 0.01;
  double slope = 3;
  if (T > o) {
    // T is above an offset that this function keeps at 0.01 or more, so the divisor is positive.
    // With c = 10, T = 100 and target 10 the slope is 10^(2/4), about 3.16.
    slope = std::pow(10, std::log10(c * T / target) / std::log10(T / 0.01));
    if (slope > 10) slope = 10;
  }
  return {offset, slope};
}

Sampler::Sampler(double extraRate, double targetTPS, std::vector<std::string> tags, util::Clock& clock,
                 MetricsClient* metrics)
    : backend_(kScoreDecayPeriod, kScoreDecayFactor, kScoreCountScaleFactor),
      extraRate_(extraRate),
      targetTPS_(targetTPS),
      tags_(std::move(tags)),
      clock_(clock),
      metrics_(metrics) {
  SetSignatureCoefficients(1, 3);
}

Sampler::~Sampler() {
  if (thread_.joinable()) Stop();
}

// Equals slope^log10(offset / score): 1 at the offset, divided by the slope for each tenfold above
// it. With offset 1 and slope 3, a score of 100 gives 1/9, and a score of 0 gives infinity, which
// LoadRate turns into 1.
double Sampler::BackendScoreToSamplerScore(double score) const {
  return factor_.load() / std::pow(slope_.load(), std::log10(score));
}

void Sampler::AdjustScoring() {
  auto [offset, slope] = AdjustCoefficients(backend_.GetSampledScore(), backend_.GetTotalScore(), targetTPS_.load(),
                                            offset_.load(), static_cast<double>(backend_.GetCardinality()));
  SetSignatureCoefficients(offset, slope);
}

std::unordered_map<Signature, double> Sampler::GetAllCountScores() {
  auto scores = backend_.GetSignatureScores();
  for (auto& [sig, score] : scores) score = BackendScoreToSamplerScore(score);
  return scores;
}

std::unordered_map<Signature, double> Sampler::GetAllSignatureSampleRates() {
  auto scores = GetAllCountScores();
  for (auto& [sig, score] : scores) score = LoadRate(score);
  return scores;
}

double Sampler::GetCountScore(Signature sig) { return BackendScoreToSamplerScore(backend_.GetSignatureScore(sig)); }
double Sampler::GetDefaultCountScore() { return BackendScoreToSamplerScore(backend_.GetTotalScore()); }
double Sampler::GetDefaultSampleRate() { return LoadRate(GetDefaultCountScore()); }
// The inner LoadRate caps the score before the extra rate applies: with the default threshold, a
// count score of 2.5 and extra rate 0.5 give 0.5, not 1.
double Sampler::GetSampleRate(Signature sig) { return LoadRate(LoadRate(GetCountScore(sig)) * extraRate_.load()); }
double Sampler::GetSignatureSampleRate(Signature sig) { return LoadRate(GetCountScore(sig)); }

double Sampler::GetTargetTPSSampleRate() {
  const double t = targetTPS_.load();
  // A target of 0 or less, or NaN, sets no limit here. Target 10 with an upper score of 40 gives
  // 0.25.
  if (!(t > 0)) return 1;
  const double u = backend_.GetUpperSampledScore();
  return u > t ? t / u : 1;
}

void Sampler::SetSignatureCoefficients(double offset, double slope) {
  offset_.store(offset);
  slope_.store(slope);
  factor_.store(std::pow(slope, std::log10(offset)));
}

void Sampler::Report() {
  // Called before the null check, so the backend's counters are taken even without a metrics
  // client.
  auto [kept, seen] = backend_.Report();
  if (metrics_ == nullptr) return;
  metrics_->Count("kelvane.spanhub.sampler.kept", kept, tags_, 1);
  metrics_->Count("kelvane.spanhub.sampler.seen", seen, tags_, 1);
}

void Sampler::Start() {
  // The tickers exist before Start returns, so no period is missed.
  struct Tickers {
    util::Ticker decay, adjust, report;
  };
  auto t = std::make_shared<Tickers>(Tickers{clock_.NewTicker(backend_.DecayPeriod()), clock_.NewTicker(kAdjustPeriod),
                                             clock_.NewTicker(kAdjustPeriod)});
  thread_ = util::StartThread("score-sampler",
                              [this, t] { Run(std::move(t->decay), std::move(t->adjust), std::move(t->report)); });
}

void Sampler::Stop() {
  // Nothing is sent on exit_; closing it is what ends the loop in Run.
  exit_.Close();
  if (thread_.joinable()) thread_.join();
}

void Sampler::Run(util::Ticker decay, util::Ticker adjust, util::Ticker report) {
  bool done = false;
  while (!done) {
    util::Select()
        .Recv(&decay.C(), [&] { backend_.DecayScore(); })
        .Recv(&adjust.C(), [&] { AdjustScoring(); })
        .Recv(&report.C(), [&] { Report(); })
        .Recv(&exit_, [&] { done = true; })
        .Wait();
  }
}

bool ScoreSampler::ApplySampleRate(pb::Span& root, double rate) {
  // A global rate already on the root counts too: 0.5 there and 0.2 here test at 0.1, while the
  // metric records 0.2.
  const bool kept = SampleByRate(root.TraceID, GetGlobalRate(root) * rate);
  if (kept) traceutil::SetMetric(root, samplingRateKey_, rate);
  return kept;
}

bool ScoreSampler::Sample(const pb::Trace& trace, pb::Span& root, std::string_view env) {
  if (disabled_ || trace.empty()) return false;
  const Signature sig = ComputeSignatureWithRootAndEnv(trace, root, env);
  // Counted ahead of the decision, so the score covers dropped traces as well.
  sampler_->Backend().CountSignature(sig);
  const double rate = sampler_->GetSampleRate(sig);
  if (!ApplySampleRate(root, rate)) return false;
  sampler_->Backend().CountSample();
  // Both tests use the same trace ID, so passing the two equals passing at the lower rate.
  const double t = sampler_->GetTargetTPSSampleRate();
  if (t < 1) return ApplySampleRate(root, t);
  return true;
}

std::unique_ptr<ScoreSampler> NewErrorsSampler(const SamplerConfig& cfg, util::Clock& clock, MetricsClient* metrics) {
  auto s = std::make_unique<Sampler>(cfg.ExtraSampleRate, cfg.ErrorTPS, std::vector<std::string>{"sampler:error"},
                                     clock, metrics);
  // With ErrorTPS 0, Sample returns false before anything is counted.
  return std::make_unique<ScoreSampler>(std::move(s), "_zr.errors_sr", cfg.ErrorTPS == 0);
}

std::unique_ptr<ScoreSampler> NewNoPrioritySampler(const SamplerConfig& cfg, util::Clock& clock,
                                                   MetricsClient* metrics) {
  auto s = std::make_unique<Sampler>(cfg.ExtraSampleRate, cfg.TargetTPS,
                                     std::vector<std::string>{"sampler:no_priority"}, clock, metrics);
  return std::make_unique<ScoreSampler>(std::move(s), "_zr.no_p_sr", false);
}

}  // namespace kelvane::trace::sampler
