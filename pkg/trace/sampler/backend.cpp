/*
 * Keeps raw scores under one lock and divides by countScaleFactor_ only when a value is read out.
 * The seen and kept tallies are atomics bumped outside that lock, so they do not decay and can
 * briefly be out of step with the scores.
 */
#include "pkg/trace/sampler/backend.h"

namespace kelvane::trace::sampler {

MemoryBackend::MemoryBackend(util::Duration decayPeriod, double decayFactor, double countScaleFactor)
    : decayPeriod_(decayPeriod), decayFactor_(decayFactor), countScaleFactor_(countScaleFactor) {}

void MemoryBackend::AddTotalScore(double n) {
  util::WriterLock lock(mu_);
  totalScore_ += n;
}

void MemoryBackend::CountSample() {
  {
    util::WriterLock lock(mu_);
    sampledScore_ += 1;
  }
  kept_.fetch_add(1, std::memory_order_relaxed);
}

void MemoryBackend::CountSignature(Signature sig) {
  {
    util::WriterLock lock(mu_);
    scores_[sig] += 1;
    totalScore_ += 1;
  }
  seen_.fetch_add(1, std::memory_order_relaxed);
}

double MemoryBackend::CountSignatureAndSample(Signature sig, bool sampled) {
  double score = 0;
  {
    util::WriterLock lock(mu_);
    score = (scores_[sig] += 1);
    totalScore_ += 1;
    if (sampled) sampledScore_ += 1;
  }
  seen_.fetch_add(1, std::memory_order_relaxed);
  if (sampled) kept_.fetch_add(1, std::memory_order_relaxed);
  return score / countScaleFactor_;
}

void MemoryBackend::CountWeightedSig(Signature sig, double weight) {
  util::WriterLock lock(mu_);
  scores_[sig] += weight;
}

void MemoryBackend::DecayScore() {
  util::WriterLock lock(mu_);
  const double floor = decayFactor_ * 0.01;
  for (auto it = scores_.begin(); it != scores_.end();) {
    // The test comes before the division. With factor 1.125 the floor is 0.01125, so a lone count
    // of 1 is divided 39 times, down to about 0.0101, and erased by the 40th call.
    if (it->second > floor) {
      it->second /= decayFactor_;
      ++it;
    } else {
      it = scores_.erase(it);
    }
  }
  // Divided apart from the map, so the total still carries what was left of erased signatures.
  totalScore_ /= decayFactor_;
  sampledScore_ /= decayFactor_;
}

int64_t MemoryBackend::GetCardinality() {
  util::ReaderLock lock(mu_);
  return static_cast<int64_t>(scores_.size());
}

double MemoryBackend::GetSampledScore() {
  util::ReaderLock lock(mu_);
  return sampledScore_ / countScaleFactor_;
}

double MemoryBackend::GetSignatureScore(Signature sig) {
  util::ReaderLock lock(mu_);
  // find does not insert, which operator[] would do and a reader lock does not allow.
  auto it = scores_.find(sig);
  return it == scores_.end() ? 0 : it->second / countScaleFactor_;
}

std::unordered_map<Signature, double> MemoryBackend::GetSignatureScores() {
  util::ReaderLock lock(mu_);
  std::unordered_map<Signature, double> out;
  out.reserve(scores_.size());
  for (const auto& [sig, score] : scores_) out.emplace(sig, score / countScaleFactor_);
  return out;
}

double MemoryBackend::GetTotalScore() {
  util::ReaderLock lock(mu_);
  return totalScore_ / countScaleFactor_;
}

// Undoes one decay step: if nothing was counted since the last decay, this is the kept score as it
// stood before it.
double MemoryBackend::GetUpperSampledScore() { return GetSampledScore() * decayFactor_; }

std::pair<int64_t, int64_t> MemoryBackend::Report() {
  return {kept_.exchange(0, std::memory_order_relaxed), seen_.exchange(0, std::memory_order_relaxed)};
}

}  // namespace kelvane::trace::sampler
