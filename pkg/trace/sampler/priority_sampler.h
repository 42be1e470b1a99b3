// The priority sampler: follows the sampling priority the tracer set (kept
// when above 0), counts priority 0 and 1 traces per (service, env) pair and
// publishes a rate per pair every 3 seconds into the rates by service that
// the receiver returns to tracers.
//
//   DynamicConfig dc(cfg.DefaultEnv);
//   PrioritySampler ps(cfg, dc, clock, metrics);
//   ps.Start();
//   bool keep = ps.Sample(chunk, *root, env, clientDroppedP0s);
//   ps.CountClientDroppedP0s(payload.ClientDroppedP0s);
//   ps.Stop();
//
// With the feature switch "remote_rates", remote sampling targets
// (RemoteRates) give the rate of the pairs they name.
#pragma once

#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pkg/trace/sampler/dynamic_config.h"
#include "pkg/trace/sampler/remote_rates.h"
#include "pkg/trace/sampler/score_sampler.h"
#include "pkg/util/mutex.h"

namespace kelvane::trace::sampler {

inline constexpr int kDefaultCatalogEntries = 5000;
inline constexpr util::Duration kRatesPublishPeriod = std::chrono::seconds(3);
inline constexpr double kPriorityRateThresholdTo1 = 0.3;
inline constexpr std::string_view kKeyAgentRate = "_zr.agent_psr";
inline constexpr std::string_view kKeyRuleRate = "_zr.rule_psr";
inline constexpr std::string_view kKeySamplingPriorityRate = "_sampling_priority_rate_v1";

// The (service, env) pairs seen, most recently registered first, bounded.
class ServiceKeyCatalog {
 public:
  explicit ServiceKeyCatalog(int maxEntries);
  Signature Register(const ServiceSignature& key);
  // The rate of every catalogued pair from local (or remote) rates; pairs
  // that neither knows leave the catalog. The empty pair gets the default.
  std::unordered_map<ServiceSignature, double, ServiceSignatureHash> RatesByService(
      const std::unordered_map<Signature, double>& local, const std::unordered_map<Signature, double>* remote,
      double defaultRate);
  size_t Size();

 private:
  struct Entry {
    ServiceSignature key;
    Signature sig;
  };
  const size_t maxEntries_;
  util::Mutex mu_;
  std::list<Entry> ll_ GUARDED_BY(mu_);
  std::unordered_map<ServiceSignature, std::list<Entry>::iterator, ServiceSignatureHash> items_ GUARDED_BY(mu_);
};

// The signatures one payload's chunks registered, so that its chunks of
// one (service, env) pair register it once. Lives for one payload.
class CatalogMemo {
 public:
  // The signature of (service, env), registered in `catalog` the first
  // time the pair comes.
  Signature Register(ServiceKeyCatalog& catalog, std::string_view service, std::string_view env);

 private:
  struct Seen {
    std::string service, env;
    Signature sig;
  };
  std::vector<Seen> seen_;
};

class PrioritySampler {
 public:
  PrioritySampler(const SamplerConfig& cfg, DynamicConfig& dc, util::Clock& clock, MetricsClient* metrics);
  ~PrioritySampler();
  PrioritySampler(const PrioritySampler&) = delete;
  PrioritySampler& operator=(const PrioritySampler&) = delete;

  void CountClientDroppedP0s(int64_t n) {
    if (n != 0) local_->Backend().AddTotalScore(static_cast<double>(n));
  }
  // `memo`, when given, spares the chunks of one payload registering the
  // same pair again.
  bool Sample(const pb::TraceChunk& chunk, pb::Span& root, std::string_view env, bool clientDroppedP0s,
              CatalogMemo* memo = nullptr);
  void Start();
  void Stop();

  // What the publishing task writes every 3 seconds.
  std::unordered_map<ServiceSignature, double, ServiceSignatureHash> RatesByService();
  Sampler& Local() { return *local_; }
  // nullptr without remote rates.
  RemoteRates* Remote() { return remote_.get(); }
  ServiceKeyCatalog& Catalog() { return catalog_; }

 private:
  // The rate a tracer or an earlier pass already put on the root.
  static std::optional<double> CarriedRate(const pb::Span& root);
  // What the kept traces a tracer dropped weigh in the pair's score.
  void CountSampled(pb::Span& root, bool clientDroppedP0s, Signature sig, double rate);
  void Publish();

  std::unique_ptr<Sampler> local_;
  std::unique_ptr<RemoteRates> remote_;
  RateByService& rateByService_;
  ServiceKeyCatalog catalog_;
  util::Clock& clock_;
  util::Chan<util::Signal> exit_;
  std::thread publisher_;
};

}  // namespace kelvane::trace::sampler
