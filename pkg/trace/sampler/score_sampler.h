// Score samplers: traces are grouped by signature and counted in a decaying
// backend; a signature's recent rate becomes a sample rate through an
// offset/slope curve that is refitted every 10 seconds so that the kept
// traces per second approach a target. A trace is kept when its trace ID
// passes SampleByRate at that rate, so every component reaches the same
// decision for the same trace ID.
//
//   util::Clock& clock = util::RealClock();
//   auto errors = NewErrorsSampler(cfg, clock, metrics);   // "_zr.errors_sr"
//   errors->Start();                                        // decay, refit, report on `clock`
//   bool keep = errors->Sample(chunk.Spans, *root, env);
//   errors->Stop();
//
// Periodic work (decay every 5 s, refit and report every 10 s) runs on the
// given clock, so tests step a FakeClock.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/trace/sampler/backend.h"
#include "pkg/trace/sampler/metrics.h"
#include "pkg/trace/sampler/signature.h"
#include "pkg/util/chan.h"
#include "pkg/util/clock.h"

namespace kelvane::trace::sampler {

// The settings the samplers read (filled by the program from its trace
// configuration).
struct SamplerConfig {
  double ExtraSampleRate = 1;  // apm_config.extra_sample_rate
  double TargetTPS = 10;       // apm_config.max_traces_per_second
  double ErrorTPS = 10;        // apm_config.errors_per_second
  int MaxCatalogEntries = 0;   // apm_config.max_catalog_entries (below 1: 5000)
  std::string DefaultEnv = "none";
};

inline constexpr util::Duration kScoreDecayPeriod = std::chrono::seconds(5);
inline constexpr util::Duration kAdjustPeriod = std::chrono::seconds(10);
inline constexpr double kScoreDecayFactor = 1.125;
inline constexpr double kScoreCountScaleFactor = 45;

// New offset and slope for the sampled score s, total score T, target,
// current offset o and cardinality c.
std::pair<double, double> AdjustCoefficients(double s, double T, double target, double o, double c);

class Sampler {
 public:
  Sampler(double extraRate, double targetTPS, std::vector<std::string> tags, util::Clock& clock,
          MetricsClient* metrics);
  ~Sampler();
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

  MemoryBackend& Backend() { return backend_; }

  void AdjustScoring();
  std::unordered_map<Signature, double> GetAllCountScores();
  std::unordered_map<Signature, double> GetAllSignatureSampleRates();
  double GetCountScore(Signature sig);
  double GetDefaultCountScore();
  double GetDefaultSampleRate();
  double GetSampleRate(Signature sig);
  double GetSignatureSampleRate(Signature sig);
  double GetTargetTPSSampleRate();
  void SetSignatureCoefficients(double offset, double slope);
  // Starts the decay, refit and report task; Stop ends and joins it.
  void Start();
  void Stop();
  void UpdateExtraRate(double rate) { extraRate_.store(rate); }
  void UpdateTargetTPS(double tps) { targetTPS_.store(tps); }
  double TargetTPS() const { return targetTPS_.load(); }
  // Set before Start.
  void SetRateThresholdTo1(double t) { rateThresholdTo1_ = t; }
  // Sends "kelvane.spanhub.sampler.kept" and ".seen" (counters reset).
  void Report();

  double Offset() const { return offset_.load(); }
  double Slope() const { return slope_.load(); }
  // A backend score (traces per second) as the sampler's count score.
  double BackendScoreToSamplerScore(double score) const;

 private:
  double LoadRate(double rate) const { return rate >= rateThresholdTo1_ ? 1 : rate; }
  void Run(util::Ticker decay, util::Ticker adjust, util::Ticker report);

  MemoryBackend backend_;
  std::atomic<double> extraRate_;
  std::atomic<double> targetTPS_;
  double rateThresholdTo1_ = 1;
  std::atomic<double> offset_{1};
  std::atomic<double> slope_{3};
  std::atomic<double> factor_{1};
  const std::vector<std::string> tags_;
  util::Clock& clock_;
  MetricsClient* const metrics_;
  util::Chan<util::Signal> exit_;
  std::thread thread_;
};

// A Sampler that decides per trace and writes the applied rate under its key.
class ScoreSampler {
 public:
  ScoreSampler(std::unique_ptr<Sampler> s, std::string samplingRateKey, bool disabled)
      : sampler_(std::move(s)), samplingRateKey_(std::move(samplingRateKey)), disabled_(disabled) {}

  bool Sample(const pb::Trace& trace, pb::Span& root, std::string_view env);
  Sampler& Core() { return *sampler_; }
  void Start() { sampler_->Start(); }
  void Stop() { sampler_->Stop(); }

 private:
  bool ApplySampleRate(pb::Span& root, double rate);

  std::unique_ptr<Sampler> sampler_;
  const std::string samplingRateKey_;
  const bool disabled_;
};

// Traces with an error: target ErrorTPS, key "_zr.errors_sr", disabled when
// ErrorTPS is 0.
std::unique_ptr<ScoreSampler> NewErrorsSampler(const SamplerConfig& cfg, util::Clock& clock, MetricsClient* metrics);
// Traces without a priority: target TargetTPS, key "_zr.no_p_sr".
std::unique_ptr<ScoreSampler> NewNoPrioritySampler(const SamplerConfig& cfg, util::Clock& clock,
                                                   MetricsClient* metrics);

}  // namespace kelvane::trace::sampler
