// The decaying in-memory counts behind the score samplers: a score per
// signature, a total and a kept score, each divided by a decay factor at
// every decay period and read as traces per second through a scale factor.
//
//   MemoryBackend b(std::chrono::seconds(5), 1.125, 45);
//   b.CountSignature(sig);               // seen
//   b.CountSample();                     // kept
//   double perSecond = b.GetSignatureScore(sig);
//   b.DecayScore();                      // by the owner, every DecayPeriod
#pragma once

#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <utility>

#include "pkg/trace/sampler/signature.h"
#include "pkg/util/duration.h"
#include "pkg/util/mutex.h"

namespace kelvane::trace::sampler {

class MemoryBackend {
 public:
  MemoryBackend(util::Duration decayPeriod, double decayFactor, double countScaleFactor);

  void AddTotalScore(double n);
  void CountSample();
  void CountSignature(Signature sig);
  void CountWeightedSig(Signature sig, double weight);
  // CountSignature, then (when `sampled`) CountSample, under one lock
  // take; returns the signature's score as GetSignatureScore reads it
  // between the two.
  double CountSignatureAndSample(Signature sig, bool sampled);
  // Divides every score by the decay factor; a signature whose score is at
  // or below decayFactor x 0.01 is removed.
  void DecayScore();

  int64_t GetCardinality();
  double GetSampledScore();
  double GetSignatureScore(Signature sig);
  std::unordered_map<Signature, double> GetSignatureScores();
  double GetTotalScore();
  double GetUpperSampledScore();

  // (kept, seen) since the last call; both reset to 0.
  std::pair<int64_t, int64_t> Report();

  util::Duration DecayPeriod() const { return decayPeriod_; }

 private:
  const util::Duration decayPeriod_;
  const double decayFactor_;
  const double countScaleFactor_;
  std::atomic<int64_t> seen_{0};
  std::atomic<int64_t> kept_{0};
  util::SharedMutex mu_;
  std::unordered_map<Signature, double> scores_ GUARDED_BY(mu_);
  double totalScore_ GUARDED_BY(mu_) = 0;
  double sampledScore_ GUARDED_BY(mu_) = 0;
};

}  // namespace kelvane::trace::sampler
