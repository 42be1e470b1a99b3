#include "pkg/forwarder/default_forwarder_impl.h"

#include <algorithm>
#include <set>

#include "pkg/config/keys.h"
#include "pkg/expvar/expvar.h"
#include "pkg/forwarder/forwarder_expvars.h"
#include "pkg/forwarder/internal/retry/file_removal_policy.h"
#include "pkg/forwarder/internal/retry/transaction_retry_queue.h"
#include "pkg/forwarder/worker_impl.h"
#include "pkg/telemetry/telemetry.h"
#include "pkg/util/http/http.h"
#include "pkg/util/log/log.h"
#include "pkg/util/select.h"
#include "pkg/util/strfmt.h"
#include "pkg/version/version.h"

namespace kelvane::forwarder {

namespace {

constexpr int64_t kDefaultRetryQueueSize = 15 * 1024 * 1024;
constexpr int64_t kDefaultValidationMinutes = 60;
// What the stop keeps, of `forwarder_stop_timeout`, to write the unsent
// transactions to disk after sending new ones.
constexpr util::Duration kStopWriteMargin = std::chrono::milliseconds(500);

std::string joinPaths(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

std::string agentVersion() { return version::StampedVersionOrDefault(version::BuildVersion); }

}  // namespace

// ---- options ----------------------------------------------------------------

Options NewOptions(const config::EndpointMap& keysPerDomain) {
  auto resolvers = resolver::NewSingleDomainResolvers(keysPerDomain);
  ResolverMap map(resolvers.begin(), resolvers.end());
  auto& cfg = config::Global();
  auto vectorURL = config::GetVectorURL(cfg, config::kMetrics);
  if (!vectorURL) {
    log::Errorf("Misconfiguration of agent vector endpoint for metrics: %v", vectorURL.error());
  } else if (!vectorURL->empty()) {
    const std::string main = config::GetMainEndpointWithConfig(cfg, config::kInfraURLPrefix, "kel_url");
    auto it = map.find(main);
    if (it != map.end()) {
      log::Debugf("Configuring forwarder to send metrics to vector: %s", *vectorURL);
      it->second = resolver::NewDomainResolverWithMetricToVector(it->second->GetBaseDomain(),
                                                                 it->second->GetAPIKeys(), *vectorURL);
    }
  }
  return NewOptionsWithResolvers(std::move(map));
}

Options NewOptionsWithResolvers(ResolverMap domainResolvers) {
  auto& cfg = config::Global();
  Options o;
  int64_t validationInterval = cfg.GetInt("forwarder_apikey_validation_interval");
  if (validationInterval <= 0) {
    log::Warnf("'forwarder_apikey_validation_interval' set to invalid value (%d), defaulting to %d minute(s)",
               validationInterval, kDefaultValidationMinutes);
    validationInterval = kDefaultValidationMinutes;
  }
  o.APIKeyValidationInterval = std::chrono::minutes(validationInterval);

  const char* kNewKey = "forwarder_retry_queue_payloads_max_size";
  const char* kOldKey = "forwarder_retry_queue_max_size";
  o.RetryQueuePayloadsTotalMaxSize = cfg.IsSet(kNewKey) ? cfg.GetInt(kNewKey) : kDefaultRetryQueueSize;
  if (cfg.IsSet(kOldKey)) {
    if (cfg.IsSet(kNewKey)) {
      log::Warnf("'%v' is set, but as this setting is deprecated, '%v' is used instead.", kOldKey, kNewKey);
    } else {
      const int64_t old = cfg.GetInt(kOldKey);
      o.RetryQueuePayloadsTotalMaxSize = old * 2 * 1024 * 1024;
      log::Warnf(
          "'%v = %v' is used, but this setting is deprecated. '%v = %v' (%v * 2MB) is used instead as the maximum "
          "payload size is 2MB.",
          kOldKey, old, kNewKey, o.RetryQueuePayloadsTotalMaxSize, old);
    }
  }
  o.NumberOfWorkers = static_cast<int>(BoundedSetting(cfg, "forwarder_num_workers", 1, kMaxWorkers));
  o.ConnectionResetInterval = std::chrono::seconds(cfg.GetInt("forwarder_connection_reset_interval"));
  o.DisableAPIKeyChecking = false;
  o.DomainResolvers = std::move(domainResolvers);
  return o;
}

// ---- construction -----------------------------------------------------------

std::unique_ptr<DefaultForwarder> NewDefaultForwarder(const Options& options) {
  return std::make_unique<DefaultForwarderImpl>(options);
}

DefaultForwarderImpl::DefaultForwarderImpl(const Options& options)
    : numberOfWorkers_(std::max(options.NumberOfWorkers, 0)), completionHandler_(options.CompletionHandler) {
  GetForwarderCounters();
  healthChecker_ = std::make_unique<forwarderHealth>(options.DomainResolvers, options.DisableAPIKeyChecking,
                                                     options.APIKeyValidationInterval);
  auto& cfg = config::Global();

  const int64_t storageMaxSize = cfg.GetInt("forwarder_storage_max_size_in_bytes");
  std::unique_ptr<retry::FileRemovalPolicy> policy;
  if (storageMaxSize == 0) {
    log::Infof("Retry queue storage on disk is disabled");
  } else if (!HasFeature(options.EnabledFeatures, kCoreFeatures)) {
    log::Infof("Retry queue storage on disk is disabled because the feature is unavailable for this process.");
  } else {
    std::string storagePath = cfg.GetString("forwarder_storage_path");
    if (storagePath.empty()) storagePath = cfg.GetString("run_path") + "/transactions_to_retry";
    const std::string root = storagePath + "/core";
    auto p = retry::FileRemovalPolicy::NewFileRemovalPolicy(root, cfg.GetInt("forwarder_outdated_file_in_days"));
    if (!p) {
      log::Errorf("Error when initializing the removal policy: %v", p.error());
    } else {
      policy = std::move(*p);
      auto removed = policy->RemoveOutdatedFiles();
      if (!removed) {
        log::Errorf("Error when removing outdated files: %v", removed.error());
      } else {
        log::Debugf("Outdated files removed: %v", joinPaths(*removed));
      }
    }
  }

  const double flushToDiskMemRatio = cfg.GetFloat64("forwarder_flush_to_disk_mem_ratio");
  for (const auto& [configured, r] : options.DomainResolvers) {
    // The versioned domain; a domain that does not parse stays as it is.
    auto versioned = config::AddAgentVersionToDomain(configured, "viz");
    const std::string domain = versioned ? *versioned : configured;
    r->SetBaseDomain(domain);
    if (r->GetAPIKeys().empty()) {
      log::Errorf("No API keys for domain '%s', dropping domain ", domain);
      continue;
    }
    std::string domainFolder;
    if (policy) {
      // The folder comes from the domain without the agent version, so the
      // retry files outlive an upgrade of the agent.
      auto folder = policy->RegisterDomain(domain);
      if (!folder) {
        log::Errorf("Retry queue storage on disk disabled. Cannot register the domain '%v': %v", domain,
                    folder.error());
      } else {
        domainFolder = *folder;
      }
    }
    auto q = retry::BuildTransactionRetryQueue(options.RetryQueuePayloadsTotalMaxSize, flushToDiskMemRatio,
                                               domainFolder, storageMaxSize,
                                               std::make_shared<transaction::SortByCreatedTimeAndPriority>(false), r);
    domainResolvers_[domain] = r;
    auto df = std::make_shared<domainForwarder>(domain, q, numberOfWorkers_, options.ConnectionResetInterval,
                                                std::make_shared<transaction::SortByCreatedTimeAndPriority>(true),
                                                newBlockedEndpoints(cfg));
    domainForwarders_[domain] = df;
    for (const auto& alt : r->GetAlternateDomains()) domainForwarders_[alt] = df;
  }

  if (policy) {
    auto removed = policy->RemoveUnknownDomains();
    if (!removed) {
      log::Errorf("Error when removing outdated files: %v", removed.error());
    } else {
      log::Debugf("Outdated files removed: %v", joinPaths(*removed));
    }
  }
}

DefaultForwarderImpl::~DefaultForwarderImpl() {
  if (internalState_.load() == kStarted) Stop();
  closing_->Close();
  reapCollectors(true);
  for (auto& t : lateStops_) {
    if (t.joinable()) t.join();
  }
}

uint32_t DefaultForwarderImpl::StateForTest() const {
  util::MutexLock lock(mu_);
  return internalState_.load();
}

DomainForwarderMap DefaultForwarderImpl::DomainForwardersForTest() const {
  util::ReaderLock lock(dfMu_);
  return domainForwarders_;
}

std::vector<std::shared_ptr<domainForwarder>> DefaultForwarderImpl::UniqueDomainForwarders() const {
  std::vector<std::shared_ptr<domainForwarder>> unique;
  std::set<domainForwarder*> seen;
  util::ReaderLock lock(dfMu_);
  for (const auto& [_, df] : domainForwarders_) {
    if (seen.insert(df.get()).second) unique.push_back(df);
  }
  return unique;
}

// ---- start and stop ---------------------------------------------------------

util::Error DefaultForwarderImpl::Start() {
  util::MutexLock lock(mu_);
  if (internalState_.load() == kStarted) return util::Error("the forwarder is already started");
  // Each domain forwarder starts once here; one that could not start all
  // its threads has logged and counted it and runs with what it has.
  for (auto& df : UniqueDomainForwarders()) (void)df->Start();
  std::string endpointLogs;
  for (const auto& [domain, r] : domainResolvers_) {
    if (!endpointLogs.empty()) endpointLogs += " ; ";
    endpointLogs += util::Sprintf("\"%s\" (%v api key(s))", domain, r->GetAPIKeys().size());
  }
  log::Infof("Forwarder started, sending to %v endpoint(s) with %v worker(s) each: %s", domainResolvers_.size(),
             numberOfWorkers_, endpointLogs);
  if (healthChecker_) healthChecker_->Start();
  internalState_.store(kStarted);
  return {};
}

void DefaultForwarderImpl::Stop() {
  log::Infof("stopping the Forwarder");
  util::MutexLock lock(mu_);
  if (internalState_.load() == kStopped) {
    log::Warnf("the forwarder is already stopped");
    return;
  }
  internalState_.store(kStopped);
  StopDomainForwarders();
  if (healthChecker_) healthChecker_->Stop();
  healthChecker_.reset();
  {
    util::WriterLock dl(dfMu_);
    domainForwarders_.clear();
  }
  // Process-like collectors still waiting: nothing will answer them now.
  closing_->Close();
  reapCollectors(true);
}

// With a stop timeout, the new transactions are sent first, in parallel,
// for at most that long; without one, they are not.
void DefaultForwarderImpl::StopDomainForwarders() {
  const std::vector<std::shared_ptr<domainForwarder>> unique = UniqueDomainForwarders();
  const int64_t stopTimeout = config::Global().GetInt("forwarder_stop_timeout");
  if (stopTimeout <= 0) {
    for (auto& df : unique) df->Stop(false);
    return;
  }
  // The new transactions are sent until a little before the stop's time is
  // up, so that what a peer that never answers holds back is still written
  // to disk (storage on) before the stop gives up waiting.
  const util::Duration limit = std::chrono::seconds(stopTimeout);
  const util::Duration purgeLimit = limit - std::min<util::Duration>(kStopWriteMargin, limit / 2);
  auto remaining = std::make_shared<std::atomic<size_t>>(unique.size());
  auto allDone = std::make_shared<util::Chan<util::Signal>>(1);
  std::vector<std::thread> stops;
  for (auto& df : unique) {
    auto stop = [df, remaining, allDone, purgeLimit] {
      df->Stop(true, purgeLimit);
      if (remaining->fetch_sub(1) == 1) allDone->TrySend(util::Signal{});
    };
    auto th = StartThread("fwd-stop", "forwarder stop", stop);
    if (th) {
      stops.push_back(std::move(*th));
    } else {
      // No thread to spare: this one stops on the caller's thread.
      GetForwarderCounters().ThreadStartErrors->Add(1);
      log::Warnf("Forwarder: %v", th.error());
      stop();
    }
  }
  if (unique.empty()) allDone->TrySend(util::Signal{});
  const int r = util::Select().Recv(*allDone).Timeout(std::chrono::seconds(stopTimeout)).Wait();
  if (r == util::Select::kTimeout) {
    log::Warnf("Timeout emptying new transactions before stopping the forwarder %v",
               util::FormatDuration(std::chrono::seconds(stopTimeout)));
    // The stops finish in the background; joined when the forwarder goes.
    for (auto& t : stops) lateStops_.push_back(std::move(t));
  } else {
    for (auto& t : stops) t.join();
  }
}

// ---- creating and sending transactions --------------------------------------

std::vector<std::shared_ptr<transaction::HTTPTransaction>> DefaultForwarderImpl::createAdvancedHTTPTransactions(
    const transaction::Endpoint& endpoint, const Payloads& payloads, bool apiKeyInQueryString, const Headers& extra,
    transaction::Priority priority, bool storableOnDisk) {
  std::vector<std::shared_ptr<transaction::HTTPTransaction>> out;
  const bool allowArbitraryTags = config::Global().GetBool("allow_arbitrary_tags");
  const std::string version = agentVersion();
  ForwarderCounters& c = GetForwarderCounters();
  // Extra headers: the first value given for each name.
  std::vector<std::pair<std::string, std::string>> extraFirst;
  {
    std::set<std::string> seen;
    for (const auto& [k, v] : extra) {
      if (seen.insert(http::CanonicalHeaderKey(k)).second) extraFirst.emplace_back(k, v);
    }
  }
  for (const auto& payload : payloads) {
    for (const auto& [domain, r] : domainResolvers_) {
      for (const auto& apiKey : r->GetAPIKeys()) {
        auto t = transaction::NewHTTPTransaction();
        t->Domain = r->Resolve(endpoint).first;
        t->Endpoint = endpoint;
        if (apiKeyInQueryString) t->Endpoint.Route = util::Sprintf("%s?api_key=%s", endpoint.Route, apiKey);
        t->Payload = payload;
        t->Priority = priority;
        t->StorableOnDisk = storableOnDisk;
        transaction::SetHeader(t->Headers, "kel-api-key", apiKey);
        transaction::SetHeader(t->Headers, "ZR-Agent-Version", version);
        transaction::SetHeader(t->Headers, "User-Agent", util::Sprintf("zephrel-agent/%s", version));
        if (allowArbitraryTags) transaction::SetHeader(t->Headers, "Allow-Arbitrary-Tag-Value", "true");
        for (const auto& [k, v] : extraFirst) transaction::SetHeader(t->Headers, k, v);
        if (completionHandler_) t->CompletionHandler = completionHandler_;

        const int64_t size = t->GetPayloadSize();
        c.tlmInputCount->Inc({domain, endpoint.Name});
        c.tlmInputBytes->Add(static_cast<double>(size), {domain, endpoint.Name});
        c.InputCountByEndpoint->Add(endpoint.Name, 1);
        c.InputBytesByEndpoint->Add(endpoint.Name, size);
        out.push_back(std::move(t));
      }
    }
  }
  return out;
}

std::vector<std::shared_ptr<transaction::HTTPTransaction>> DefaultForwarderImpl::createHTTPTransactions(
    const transaction::Endpoint& endpoint, const Payloads& payloads, bool apiKeyInQueryString, const Headers& extra) {
  return createAdvancedHTTPTransactions(endpoint, payloads, apiKeyInQueryString, extra,
                                        transaction::kTransactionPriorityNormal, true);
}

util::Error DefaultForwarderImpl::sendHTTPTransactions(
    const std::vector<std::shared_ptr<transaction::HTTPTransaction>>& transactions) {
  if (internalState_.load() == kStopped) return util::Error("the forwarder is not started");
  util::ReaderLock lock(dfMu_);
  for (const auto& t : transactions) {
    auto it = domainForwarders_.find(t->Domain);
    if (it == domainForwarders_.end()) {
      log::Errorf("No domain forwarder for %s: dropping the transaction", t->GetTarget());
      continue;
    }
    it->second->sendHTTPTransactions(t);
  }
  return {};
}

// ---- plain and intake submissions -------------------------------------------

util::Error DefaultForwarderImpl::SubmitSeries(Payloads payloads, Headers extra) {
  return sendHTTPTransactions(createHTTPTransactions(endpoints::kSeriesEndpoint, payloads, false, extra));
}
util::Error DefaultForwarderImpl::SubmitV1Series(Payloads payloads, Headers extra) {
  return sendHTTPTransactions(createHTTPTransactions(endpoints::kV1SeriesEndpoint, payloads, true, extra));
}
util::Error DefaultForwarderImpl::SubmitSketchSeries(Payloads payloads, Headers extra) {
  return sendHTTPTransactions(createHTTPTransactions(endpoints::kSketchSeriesEndpoint, payloads, false, extra));
}
util::Error DefaultForwarderImpl::SubmitEvents(Payloads payloads, Headers extra) {
  return sendHTTPTransactions(createHTTPTransactions(endpoints::kEventsEndpoint, payloads, false, extra));
}
util::Error DefaultForwarderImpl::SubmitServiceChecks(Payloads payloads, Headers extra) {
  return sendHTTPTransactions(createHTTPTransactions(endpoints::kServiceChecksEndpoint, payloads, false, extra));
}
util::Error DefaultForwarderImpl::SubmitV1CheckRuns(Payloads payloads, Headers extra) {
  return sendHTTPTransactions(createHTTPTransactions(endpoints::kV1CheckRunsEndpoint, payloads, true, extra));
}
util::Error DefaultForwarderImpl::SubmitMetadata(Payloads payloads, Headers extra) {
  return sendHTTPTransactions(createHTTPTransactions(endpoints::kV1MetadataEndpoint, payloads, false, extra));
}

util::Error DefaultForwarderImpl::submitIntake(const Payloads& payloads, const Headers& extra,
                                               transaction::Priority priority, bool storableOnDisk) {
  auto transactions =
      createAdvancedHTTPTransactions(endpoints::kV1IntakeEndpoint, payloads, true, extra, priority, storableOnDisk);
  for (auto& t : transactions) transaction::SetHeader(t->Headers, "Content-Type", "application/json");
  return sendHTTPTransactions(transactions);
}

util::Error DefaultForwarderImpl::SubmitV1Intake(Payloads payloads, Headers extra) {
  return submitIntake(payloads, extra, transaction::kTransactionPriorityNormal, true);
}
util::Error DefaultForwarderImpl::SubmitHostMetadata(Payloads payloads, Headers extra) {
  return submitIntake(payloads, extra, transaction::kTransactionPriorityHigh, false);
}
util::Error DefaultForwarderImpl::SubmitAgentChecksMetadata(Payloads payloads, Headers extra) {
  return submitIntake(payloads, extra, transaction::kTransactionPriorityNormal, false);
}

// ---- process-like submissions -----------------------------------------------

void countAttempts(transaction::HTTPTransaction& tx) {
  const std::string v = transaction::GetHeader(tx.Headers, "X-ZR-Agent-Attempts");
  if (v.empty()) {
    transaction::SetHeader(tx.Headers, "X-ZR-Agent-Attempts", "1");
    return;
  }
  // A value that is no number counts as 0.
  int64_t count = 0;
  try {
    size_t used = 0;
    count = std::stoll(v, &used);
    if (used != v.size()) count = 0;
  } catch (...) {
    count = 0;
  }
  transaction::SetHeader(tx.Headers, "X-ZR-Agent-Attempts", std::to_string(count + 1));
}

void DefaultForwarderImpl::bumpOrchestratorPayload(int payloadType) {
  ForwarderCounters& c = GetForwarderCounters();
  if (payloadType < 0 || payloadType >= static_cast<int>(c.orchestratorNodes.size())) {
    log::Errorf("Unknown NodeType %v, cannot bump expvar", payloadType);
    return;
  }
  c.orchestratorNodes[payloadType]->Add(1);
}

void DefaultForwarderImpl::reapCollectors(bool all) {
  std::vector<Collector> finished;
  {
    util::MutexLock lock(collectorsMu_);
    auto it = std::partition(collectors_.begin(), collectors_.end(),
                             [&](const Collector& c) { return !(all || c.done->load()); });
    std::move(it, collectors_.end(), std::back_inserter(finished));
    collectors_.erase(it, collectors_.end());
  }
  for (auto& c : finished) c.thread.join();
}

std::expected<ResponseChan, util::Error> DefaultForwarderImpl::submitProcessLikePayload(
    const transaction::Endpoint& endpoint, const Payloads& payloads, const Headers& extra, bool retryable) {
  auto transactions = createHTTPTransactions(endpoint, payloads, false, extra);
  const size_t n = transactions.size();
  auto results = std::make_shared<util::Chan<Response>>(n);
  auto internal = std::make_shared<util::Chan<Response>>(n);

  for (auto& t : transactions) {
    t->Retryable = retryable;
    t->AttemptHandler = countAttempts;
    t->CompletionHandler = [internal](transaction::HTTPTransaction& tx, int status, const std::string& body,
                                      const util::Error& err) {
      // Room for every transaction: never blocks, even after the collector ended.
      internal->TrySend(Response{tx.Domain, body, status, err});
    };
  }

  reapCollectors(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  const util::Duration wait = responseTimeout_;
  auto closing = closing_;
  auto th = StartThread("fwd-responses", "forwarder response collector", [results, internal, n, done, wait, closing] {
    size_t received = 0;
    // Like the loop it mirrors, one wait happens even with nothing to wait
    // for: a submission without transactions closes after the time-out.
    do {
      std::optional<Response> r;
      bool ended = false;
      const int got = util::Select()
                          .RecvInto(*internal, &r)
                          .Recv(*closing, [&] { ended = true; })
                          .Timeout(wait)
                          .Wait();
      if (ended) {
        log::Debugf("the forwarder stopped while waiting for responses, received %d/%d", received, n);
        break;
      }
      if (got == util::Select::kTimeout || !r) {
        log::Errorf("timed out waiting for responses, received %d/%d", received, n);
        break;
      }
      results->TrySend(std::move(*r));
      received++;
    } while (received < n);
    results->Close();
    done->store(true);
  });
  if (!th) {
    GetForwarderCounters().ThreadStartErrors->Add(1);
    log::Errorf("Forwarder: %v", th.error());
    return std::unexpected(th.error());
  }
  {
    util::MutexLock lock(collectorsMu_);
    collectors_.push_back(Collector{std::move(*th), done});
  }
  if (auto err = sendHTTPTransactions(transactions)) return std::unexpected(err);
  return results;
}

std::expected<ResponseChan, util::Error> DefaultForwarderImpl::SubmitProcessChecks(Payloads payloads, Headers extra) {
  return submitProcessLikePayload(endpoints::kProcessesEndpoint, payloads, extra, true);
}
std::expected<ResponseChan, util::Error> DefaultForwarderImpl::SubmitProcessDiscoveryChecks(Payloads payloads,
                                                                                        Headers extra) {
  return submitProcessLikePayload(endpoints::kProcessDiscoveryEndpoint, payloads, extra, true);
}
std::expected<ResponseChan, util::Error> DefaultForwarderImpl::SubmitRTProcessChecks(Payloads payloads, Headers extra) {
  return submitProcessLikePayload(endpoints::kRtProcessesEndpoint, payloads, extra, false);
}
std::expected<ResponseChan, util::Error> DefaultForwarderImpl::SubmitContainerChecks(Payloads payloads, Headers extra) {
  return submitProcessLikePayload(endpoints::kContainerEndpoint, payloads, extra, true);
}
std::expected<ResponseChan, util::Error> DefaultForwarderImpl::SubmitRTContainerChecks(Payloads payloads, Headers extra) {
  return submitProcessLikePayload(endpoints::kRtContainerEndpoint, payloads, extra, false);
}
std::expected<ResponseChan, util::Error> DefaultForwarderImpl::SubmitConnectionChecks(Payloads payloads, Headers extra) {
  return submitProcessLikePayload(endpoints::kConnectionsEndpoint, payloads, extra, true);
}
std::expected<std::shared_ptr<util::Chan<Response>>, util::Error> DefaultForwarderImpl::SubmitOrchestratorChecks(
    Payloads payloads, Headers extra, int payload_type) {
  bumpOrchestratorPayload(payload_type);
  return submitProcessLikePayload(endpoints::kOrchestratorEndpoint, payloads, extra, true);
}

}  // namespace kelvane::forwarder
