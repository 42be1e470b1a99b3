/*
 * Decides by the priority already on the chunk; the rates worked out here never change that
 * decision but are written on roots and published for later traces. Sample registers the root's
 * service and environment in the catalog, counts the signature it gets back, then finds a rate for
 * kept roots. The publisher thread joins catalog and scores again: RatesByService turns signatures
 * back into pairs and hands them to the shared table. Start launches that thread and Stop ends it.
 */
#include "pkg/trace/sampler/priority_sampler.h"

#include "pkg/trace/features/features.h"
#include "pkg/trace/traceutil/traceutil.h"
#include "pkg/util/log/log.h"
#include "pkg/util/select.h"
#include "pkg/util/thread.h"

namespace kelvane::trace::sampler {

ServiceKeyCatalog::ServiceKeyCatalog(int maxEntries)
    : maxEntries_(static_cast<size_t>(maxEntries < 1 ? kDefaultCatalogEntries : maxEntries)) {}

// The list runs from most to least recently registered, and items_ holds iterators into it. splice
// moves a node without invalidating its iterator, so a hit needs no change to items_.
Signature ServiceKeyCatalog::Register(const ServiceSignature& key) {
  util::MutexLock lock(mu_);
  if (auto it = items_.find(key); it != items_.end()) {
    ll_.splice(ll_.begin(), ll_, it->second);
    return it->second->sig;
  }
  const Signature sig = key.Hash();
  ll_.push_front({key, sig});
  items_.emplace(key, ll_.begin());
  if (ll_.size() > maxEntries_) {
    // A copy, because pop_back destroys the entry and the key is still needed for the log line.
    const ServiceSignature dropped = ll_.back().key;
    items_.erase(dropped);
    ll_.pop_back();
    log::Warnf("More than %d services in service-rates catalog. Dropping %v.", maxEntries_, dropped.String());
  }
  return sig;
}

// A remote rate wins over a local one. A pair with neither is dropped from the catalog, so this
// call also prunes it.
std::unordered_map<ServiceSignature, double, ServiceSignatureHash> ServiceKeyCatalog::RatesByService(
    const std::unordered_map<Signature, double>& local, const std::unordered_map<Signature, double>* remote,
    double defaultRate) {
  std::unordered_map<ServiceSignature, double, ServiceSignatureHash> out;
  util::MutexLock lock(mu_);
  for (auto it = ll_.begin(); it != ll_.end();) {
    if (remote != nullptr) {
      if (auto r = remote->find(it->sig); r != remote->end()) {
        out[it->key] = r->second;
        ++it;
        continue;
      }
    }
    if (auto l = local.find(it->sig); l != local.end()) {
      out[it->key] = l->second;
      ++it;
      continue;
    }
    // The map entry goes first, while the list node that owns the key still exists.
    items_.erase(it->key);
    it = ll_.erase(it);
  }
  // Set after the loop, so the default also replaces a rate found for a registered empty pair.
  out[ServiceSignature{}] = defaultRate;
  return out;
}

size_t ServiceKeyCatalog::Size() {
  util::MutexLock lock(mu_);
  return ll_.size();
}

PrioritySampler::PrioritySampler(const SamplerConfig& cfg, DynamicConfig& dc, util::Clock& clock,
                                 MetricsClient* metrics)
    : local_(std::make_unique<Sampler>(cfg.ExtraSampleRate, cfg.TargetTPS, std::vector<std::string>{"sampler:priority"},
                                       clock, metrics)),
      rateByService_(dc.RateByService),
      catalog_(cfg.MaxCatalogEntries),
      clock_(clock) {
  local_->SetRateThresholdTo1(kPriorityRateThresholdTo1);
  // May be null, so remote_ is tested before use throughout.
  remote_ = RemoteRates::New(clock, metrics);
}

PrioritySampler::~PrioritySampler() {
  // After Stop the thread is no longer joinable, so an explicit Stop is not repeated here.
  if (publisher_.joinable()) Stop();
}

// A linear scan over the pairs met so far. A hit takes no catalog lock, but it also does not
// refresh the pair's place or put back one evicted since, so a memo should be short-lived.
Signature CatalogMemo::Register(ServiceKeyCatalog& catalog, std::string_view service, std::string_view env) {
  for (const Seen& s : seen_) {
    if (s.service == service && s.env == env) return s.sig;
  }
  const Signature sig = catalog.Register(ServiceSignature{std::string(service), std::string(env)});
  seen_.push_back({std::string(service), std::string(env), sig});
  return sig;
}

bool PrioritySampler::Sample(const pb::TraceChunk& chunk, pb::Span& root, std::string_view env, bool clientDroppedP0s,
                             CatalogMemo* memo) {
  if (chunk.Spans.empty()) return false;
  const SamplingPriority p = GetSamplingPriority(chunk).first;
  const bool sampled = p > 0;
  // Priorities other than 0 and 1 leave the catalog and the scores untouched.
  if (p < 0 || p > 1) return sampled;
  if (clientDroppedP0s && p == 0 && root.ParentID == 0) return false;
  const Signature sig = memo != nullptr ? memo->Register(catalog_, root.Service, env)
                                        : catalog_.Register(ServiceSignature{root.Service, std::string(env)});
  if (remote_ && root.ParentID == 0) remote_->CountSignature(sig);
  // Counting the pair, reading its score and counting the kept trace take
  // the backend's lock once.
  const double score = local_->Backend().CountSignatureAndSample(sig, sampled);
  if (!sampled) return false;
  double rate = 1;
  if (root.ParentID == 0) {
    std::optional<double> remoteRate;
    // The first source with a rate wins: carried on the root, then remote, then the local score. A
    // carried rate is not written again.
    if (auto carried = CarriedRate(root)) {
      rate = *carried;
    } else if (remote_ && (remoteRate = remote_->GetSignatureSampleRate(sig))) {
      rate = *remoteRate;
      traceutil::SetMetric(root, kKeySamplingPriorityRate, rate);
    } else {
      rate = local_->BackendScoreToSamplerScore(score);
      if (rate >= kPriorityRateThresholdTo1) rate = 1;
      traceutil::SetMetric(root, kKeySamplingPriorityRate, rate);
    }
  }
  CountSampled(root, clientDroppedP0s, sig, rate);
  return true;
}

std::optional<double> PrioritySampler::CarriedRate(const pb::Span& root) {
  for (std::string_view key : {kKeyAgentRate, kKeyRuleRate, kKeySamplingPriorityRate}) {
    if (auto v = traceutil::GetMetric(root, key)) return *v;
  }
  return std::nullopt;
}

// A trace kept at rate 0.25 adds 1 / 0.25 - 1 = 3 to its own count of 1, and so stands for four.
// The bounds keep out a division by zero and a weight of 0. Partial traces arrive with rate 1 and
// are never weighted.
void PrioritySampler::CountSampled(pb::Span& root, bool clientDroppedP0s, Signature sig, double rate) {
  const bool weighted = clientDroppedP0s && rate > 0 && rate < 1;
  if (weighted) local_->Backend().CountWeightedSig(sig, 1 / rate - 1);
  if (remote_ && root.ParentID == 0) {
    remote_->CountSample(root, sig);
    if (weighted) remote_->CountWeightedSig(sig, 1 / rate - 1);
  }
}

std::unordered_map<ServiceSignature, double, ServiceSignatureHash> PrioritySampler::RatesByService() {
  const auto local = local_->GetAllSignatureSampleRates();
  if (remote_) {
    const auto remote = remote_->GetAllSignatureSampleRates();
    return catalog_.RatesByService(local, &remote, local_->GetDefaultSampleRate());
  }
  return catalog_.RatesByService(local, nullptr, local_->GetDefaultSampleRate());
}

void PrioritySampler::Publish() { rateByService_.SetAll(RatesByService()); }

void PrioritySampler::Start() {
  local_->Start();
  if (remote_) remote_->Start();
  // Created before the thread starts, so the first period runs from Start and not from when the
  // thread is scheduled.
  auto ticker = std::make_shared<util::Ticker>(clock_.NewTicker(kRatesPublishPeriod));
  publisher_ = util::StartThread("prio-sampler", [this, ticker] {
    util::Ticker& tick = *ticker;
    bool done = false;
    while (!done) {
      util::Select().Recv(&tick.C(), [&] { Publish(); }).Recv(&exit_, [&] { done = true; }).Wait();
    }
  });
}

void PrioritySampler::Stop() {
  local_->Stop();
  if (remote_) remote_->Stop();
  // Closing exit_ is what ends the publisher's loop; a join before it would wait forever.
  exit_.Close();
  if (publisher_.joinable()) publisher_.join();
}

}  // namespace kelvane::trace::sampler
