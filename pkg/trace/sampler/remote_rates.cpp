/*
 * Turns delivered target configurations into one score sampler per (service, env) signature. The
 * subscription calls loadNewConfig, which swaps the targets; a sampler comes into being when
 * CountSignature first meets a pair that has a target, and the other calls pass over pairs without
 * one. mu_ guards both maps, while callers use a sampler through a shared_ptr after releasing it.
 * One thread decays, refits and reports until Stop.
 */
#include "pkg/trace/sampler/remote_rates.h"

#include "pkg/trace/features/features.h"
#include "pkg/trace/pb/remote_rates.h"
#include "pkg/trace/traceutil/traceutil.h"
#include "pkg/util/log/log.h"
#include "pkg/util/select.h"
#include "pkg/util/thread.h"

namespace kelvane::trace::sampler {

namespace {

constexpr int32_t kProductAPMSampling = 4;

// A function-local static is built on first use, so installing the function does not depend on the
// order of static initialization.
SubscribeFunc& Subscribe() {
  static SubscribeFunc f;
  return f;
}

}  // namespace

void SetSubscribeFunc(SubscribeFunc f) { Subscribe() = std::move(f); }

std::unique_ptr<RemoteRates> RemoteRates::New(util::Clock& clock, MetricsClient* metrics) {
  if (!features::Has("remote_rates")) return nullptr;
  if (!Subscribe()) {
    log::Errorf("Error when subscribing to remote config management %v",
                "remote configuration subscription is not available");
    return nullptr;
  }
  auto rr = std::make_unique<RemoteRates>(clock, metrics);
  // The callback keeps a plain pointer: moving the unique_ptr leaves the object where it is, and
  // Stop, also called by the destructor, ends the subscription before the object goes.
  RemoteRates* self = rr.get();
  auto stop = Subscribe()(kProductAPMSampling, [self](uint64_t version, const std::vector<std::string>& files) {
    return self->loadNewConfig(version, files);
  });
  if (!stop) {
    log::Errorf("Error when subscribing to remote config management %v", stop.error());
    return nullptr;
  }
  rr->stopSubscriber_ = std::move(*stop);
  return rr;
}

RemoteRates::~RemoteRates() { Stop(); }

util::Error RemoteRates::loadNewConfig(uint64_t version, const std::vector<std::string>& files) {
  log::Debugf("fetched config version %d from remote config management", version);
  std::unordered_map<Signature, double> targets;
  std::vector<pb::APMSampling> decoded(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    auto rest = decoded[i].UnmarshalMsg(files[i]);
    if (!rest) return rest.error();
  }
  for (const auto& s : decoded) {
    // Later entries overwrite earlier ones of the same pair, within a file and across files. An
    // empty file list is valid and removes all targets.
    for (const auto& t : s.TargetTps) targets[ServiceSignature{t.Service, t.Env}.Hash()] = t.Value;
  }
  updateTPS(std::move(targets));
  // Stored after the targets, so whoever reads the new version finds its targets in force.
  tpsVersion_.store(version);
  return {};
}

// Works in three locked steps: swap the targets, retarget the samplers, erase those without a
// target. Going from {web: 10, db: 5} to {db: 7}, the db sampler lives on with target 7, while
// web's is set to 0 and then erased.
void RemoteRates::updateTPS(std::unordered_map<Signature, double> targets) {
  {
    util::WriterLock l(mu_);
    tpsTargets_ = std::move(targets);
  }
  // Collected first, because the loop holds only the reader lock and erasing would invalidate its
  // iterator.
  std::vector<Signature> gone;
  {
    util::ReaderLock l(mu_);
    for (auto& [sig, s] : samplers_) {
      auto it = tpsTargets_.find(sig);
      s->UpdateTargetTPS(it == tpsTargets_.end() ? 0 : it->second);
      if (it == tpsTargets_.end()) gone.push_back(sig);
    }
  }
  if (!gone.empty()) {
    util::WriterLock l(mu_);
    for (Signature sig : gone) samplers_.erase(sig);
  }
}

// Returns a shared owner, so a sampler that updateTPS erases meanwhile stays valid for the caller.
std::shared_ptr<Sampler> RemoteRates::getSampler(Signature sig) {
  util::ReaderLock l(mu_);
  auto it = samplers_.find(sig);
  return it == samplers_.end() ? nullptr : it->second;
}

void RemoteRates::CountSignature(Signature sig) {
  auto s = getSampler(sig);
  if (!s) {
    double target = 0;
    {
      util::ReaderLock l(mu_);
      auto it = tpsTargets_.find(sig);
      if (it == tpsTargets_.end()) return;
      target = it->second;
    }
    // Its own task is not started here; the loop in Start decays and refits it.
    auto fresh = std::make_shared<Sampler>(1, target, std::vector<std::string>{}, clock_, nullptr);
    util::WriterLock l(mu_);
    // emplace keeps an existing entry: if another thread was faster, its sampler is used and
    // `fresh` is discarded, so the counts stay in one place.
    s = samplers_.emplace(sig, fresh).first->second;
  }
  s->Backend().CountSignature(sig);
}

void RemoteRates::CountSample(pb::Span& root, Signature sig) {
  auto s = getSampler(sig);
  if (!s) return;
  s->Backend().CountSample();
  traceutil::SetMetric(root, kKeyRemoteTPS, s->TargetTPS());
  // Metrics are doubles, which hold whole numbers exactly up to 2^53.
  traceutil::SetMetric(root, kKeyRemoteVersion, static_cast<double>(tpsVersion_.load()));
}

void RemoteRates::CountWeightedSig(Signature sig, double weight) {
  auto s = getSampler(sig);
  if (!s) return;
  s->Backend().CountWeightedSig(sig, weight);
  s->Backend().AddTotalScore(weight);
}

// nullopt also for a pair that has a target but has not been counted yet, since it has no sampler.
std::optional<double> RemoteRates::GetSignatureSampleRate(Signature sig) {
  auto s = getSampler(sig);
  if (!s) return std::nullopt;
  return s->GetSignatureSampleRate(sig);
}

std::unordered_map<Signature, double> RemoteRates::GetAllSignatureSampleRates() {
  std::unordered_map<Signature, double> out;
  util::ReaderLock l(mu_);
  for (auto& [sig, s] : samplers_) out[sig] = s->GetSignatureSampleRate(sig);
  return out;
}

void RemoteRates::DecayScores() {
  util::ReaderLock l(mu_);
  for (auto& [sig, s] : samplers_) s->Backend().DecayScore();
}

void RemoteRates::AdjustScoring() {
  util::ReaderLock l(mu_);
  for (auto& [sig, s] : samplers_) s->AdjustScoring();
}

size_t RemoteRates::Samplers() {
  util::ReaderLock l(mu_);
  return samplers_.size();
}

void RemoteRates::report() {
  if (metrics_ == nullptr) return;
  util::ReaderLock l(mu_);
  metrics_->Gauge("zephrel.spanhub.remote.samplers", static_cast<double>(samplers_.size()), {}, 1);
  metrics_->Gauge("zephrel.spanhub.remote.sig_targets", static_cast<double>(tpsTargets_.size()), {}, 1);
}

void RemoteRates::Start() {
  if (thread_.joinable()) return;
  // The tickers are made before the thread, so their periods run from this call and not from the
  // thread's first turn.
  auto decay = std::make_shared<util::Ticker>(clock_.NewTicker(kScoreDecayPeriod));
  auto adjust = std::make_shared<util::Ticker>(clock_.NewTicker(kAdjustPeriod));
  auto rep = std::make_shared<util::Ticker>(clock_.NewTicker(kAdjustPeriod));
  thread_ = util::StartThread("remote-rates", [this, decay, adjust, rep] {
    bool done = false;
    while (!done) {
      util::Select()
          .Recv(&decay->C(), [&] { DecayScores(); })
          .Recv(&adjust->C(), [&] { AdjustScoring(); })
          .Recv(&rep->C(), [&] { report(); })
          .Recv(&exit_, [&] { done = true; })
          .Wait();
    }
  });
}

void RemoteRates::Stop() {
  exit_.Close();
  if (stopSubscriber_) {
    stopSubscriber_();
    // Cleared so that the destructor's call does not end the subscription a second time.
    stopSubscriber_ = nullptr;
  }
  if (thread_.joinable()) thread_.join();
}

}  // namespace kelvane::trace::sampler
