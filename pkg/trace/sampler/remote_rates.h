// Remote sampling targets: with the feature switch "remote_rates", the
// priority sampler subscribes to the product APM_SAMPLING; each target file
// holds one APMSampling (msgpack) whose targets, per (service, env), give a
// score sampler of their own. Kept roots counted by one carry
// "_zr.remote.tps" and "_zr.remote.version".
//
//   SetSubscribeFunc(fn);                  // the program installs the subscription (spanhub: gRPC)
//   auto rr = RemoteRates::New(clock, metrics);   // nullptr: feature off or subscription failed
//   rr->Start(); ... rr->Stop();
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pkg/trace/pb/span.h"
#include "pkg/trace/sampler/metrics.h"
#include "pkg/trace/sampler/score_sampler.h"
#include "pkg/trace/sampler/signature.h"
#include "pkg/util/chan.h"
#include "pkg/util/clock.h"
#include "pkg/util/error.h"
#include "pkg/util/mutex.h"

namespace kelvane::trace::sampler {

inline constexpr std::string_view kKeyRemoteTPS = "_zr.remote.tps";
inline constexpr std::string_view kKeyRemoteVersion = "_zr.remote.version";

// A configuration: its delegated targets version and its files' bytes.
using RemoteConfigCallback = std::function<util::Error(uint64_t version, const std::vector<std::string>& files)>;
// Subscribes to a product (its number); the result ends the subscription.
using SubscribeFunc =
    std::function<std::expected<std::function<void()>, util::Error>(int32_t product, RemoteConfigCallback)>;
// Installed once at start, before any sampler is built.
void SetSubscribeFunc(SubscribeFunc f);

class RemoteRates {
 public:
  // nullptr when "remote_rates" is off, or when the subscription failed
  // (logged: "Error when subscribing to remote config management %v").
  static std::unique_ptr<RemoteRates> New(util::Clock& clock, MetricsClient* metrics);
  // Without a subscription (tests).
  RemoteRates(util::Clock& clock, MetricsClient* metrics) : clock_(clock), metrics_(metrics) {}
  ~RemoteRates();

  // All files are decoded before anything applies; a decode error leaves
  // targets, samplers and version as they were.
  util::Error loadNewConfig(uint64_t version, const std::vector<std::string>& files);

  void CountSignature(Signature sig);
  void CountSample(pb::Span& root, Signature sig);
  void CountWeightedSig(Signature sig, double weight);
  std::optional<double> GetSignatureSampleRate(Signature sig);
  std::unordered_map<Signature, double> GetAllSignatureSampleRates();
  void DecayScores();
  void AdjustScoring();
  void Start();
  void Stop();
  uint64_t Version() const { return tpsVersion_.load(); }
  size_t Samplers();

 private:
  void updateTPS(std::unordered_map<Signature, double> targets);
  std::shared_ptr<Sampler> getSampler(Signature sig);
  void report();

  util::Clock& clock_;
  MetricsClient* metrics_;
  util::SharedMutex mu_;
  std::unordered_map<Signature, std::shared_ptr<Sampler>> samplers_ GUARDED_BY(mu_);
  std::unordered_map<Signature, double> tpsTargets_ GUARDED_BY(mu_);
  std::atomic<uint64_t> tpsVersion_{0};
  std::function<void()> stopSubscriber_;
  util::Chan<util::Signal> exit_;
  std::thread thread_;
};

}  // namespace kelvane::trace::sampler
