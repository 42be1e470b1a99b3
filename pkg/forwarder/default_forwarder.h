// The default forwarder: turns each submitted payload into one transaction
// per destination domain and API key and hands them to the domain
// forwarder of their destination, which queues, sends and retries them.
//
//   auto opts = forwarder::NewOptions(keys_per_domain);   // config::EndpointMap
//   opts.EnabledFeatures = forwarder::SetFeature(opts.EnabledFeatures, forwarder::CoreFeatures);
//   auto fwd = std::make_unique<forwarder::DefaultForwarder>(opts);
//   fwd->Start();
//   fwd->SubmitSeries({forwarder::MakePayload(body)}, {});
//   fwd->Stop();
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/config/endpoints.h"
#include "pkg/config/resolver/resolver.h"
#include "pkg/forwarder/domain_forwarder.h"
#include "pkg/forwarder/forwarder.h"
#include "pkg/forwarder/forwarder_health.h"
#include "pkg/forwarder/transaction/transaction.h"

namespace kelvane::forwarder {

// Feature bits; CoreFeatures marks a process that runs the core agent
// features (only such a process keeps retry files on disk).
using Features = uint8_t;
inline constexpr Features CoreFeatures = 1 << 0;
inline Features SetFeature(Features f, Features flag) { return f | flag; }
inline bool HasFeature(Features f, Features flag) { return (f & flag) != 0; }

// The endpoints of the intake.
namespace endpoints {
inline const transaction::Endpoint v1SeriesEndpoint{"/api/v1/series", "series_v1"};
inline const transaction::Endpoint v1CheckRunsEndpoint{"/api/v1/check_run", "check_run_v1"};
inline const transaction::Endpoint v1IntakeEndpoint{"/intake/", "intake"};
inline const transaction::Endpoint v1SketchSeriesEndpoint{"/api/v1/sketches", "sketches_v1"};
inline const transaction::Endpoint v1ValidateEndpoint{"/api/v1/validate", "validate_v1"};
inline const transaction::Endpoint v1MetadataEndpoint{"/api/v1/metadata", "metadata_v1"};
inline const transaction::Endpoint seriesEndpoint{"/api/v2/series", "series_v2"};
inline const transaction::Endpoint eventsEndpoint{"/api/v2/events", "events_v2"};
inline const transaction::Endpoint serviceChecksEndpoint{"/api/v2/service_checks", "services_checks_v2"};
inline const transaction::Endpoint sketchSeriesEndpoint{"/api/beta/sketches", "sketches_v2"};
inline const transaction::Endpoint hostMetadataEndpoint{"/api/v2/host_metadata", "host_metadata_v2"};
inline const transaction::Endpoint processesEndpoint{"/api/v1/collector", "process"};
inline const transaction::Endpoint processDiscoveryEndpoint{"/api/v1/discovery", "process_discovery"};
inline const transaction::Endpoint rtProcessesEndpoint{"/api/v1/collector", "rtprocess"};
inline const transaction::Endpoint containerEndpoint{"/api/v1/container", "container"};
inline const transaction::Endpoint rtContainerEndpoint{"/api/v1/container", "rtcontainer"};
inline const transaction::Endpoint connectionsEndpoint{"/api/v1/collector", "connections"};
inline const transaction::Endpoint orchestratorEndpoint{"/api/v1/orchestrator", "orchestrator"};
}  // namespace endpoints

struct Options {
  int NumberOfWorkers = 1;
  int64_t RetryQueuePayloadsTotalMaxSize = 15 * 1024 * 1024;
  bool DisableAPIKeyChecking = false;
  Features EnabledFeatures = 0;
  util::Duration APIKeyValidationInterval = std::chrono::minutes(60);
  ResolverMap DomainResolvers;
  util::Duration ConnectionResetInterval{};
  transaction::HTTPCompletionHandler CompletionHandler;
};

Options NewOptions(const config::EndpointMap& keysPerDomain);
Options NewOptionsWithResolvers(ResolverMap domainResolvers);

using ResponseChan = std::shared_ptr<util::Chan<Response>>;

// The attempt handler of process-like transactions: "X-ZR-Agent-Attempts"
// is "1" on the first attempt and one more on each later one.
void countAttempts(transaction::HTTPTransaction& tx);

class DefaultForwarder final : public Forwarder {
 public:
  explicit DefaultForwarder(const Options& options);
  ~DefaultForwarder() override;

  util::Error Start() override;
  void Stop() override;
  uint32_t State() const;

  util::Error SubmitV1Series(Payloads payloads, Headers extra) override;
  util::Error SubmitSeries(Payloads payloads, Headers extra) override;
  util::Error SubmitServiceChecks(Payloads payloads, Headers extra) override;
  util::Error SubmitV1CheckRuns(Payloads payloads, Headers extra) override;
  util::Error SubmitEvents(Payloads payloads, Headers extra) override;
  util::Error SubmitSketchSeries(Payloads payloads, Headers extra) override;
  util::Error SubmitMetadata(Payloads payloads, Headers extra) override;
  util::Error SubmitV1Intake(Payloads payloads, Headers extra) override;
  util::Error SubmitHostMetadata(Payloads payloads, Headers extra) override;
  util::Error SubmitAgentChecksMetadata(Payloads payloads, Headers extra) override;
  [[nodiscard]] std::expected<std::shared_ptr<util::Chan<Response>>, util::Error> SubmitOrchestratorChecks(
      Payloads payloads, Headers extra, int payload_type) override;

  // Process-like submissions: a queue of one Response per transaction,
  // closed after the last one or after 30 seconds without a response.
  [[nodiscard]] std::expected<ResponseChan, util::Error> SubmitProcessChecks(Payloads payloads, Headers extra);
  [[nodiscard]] std::expected<ResponseChan, util::Error> SubmitProcessDiscoveryChecks(Payloads payloads, Headers extra);
  [[nodiscard]] std::expected<ResponseChan, util::Error> SubmitRTProcessChecks(Payloads payloads, Headers extra);
  [[nodiscard]] std::expected<ResponseChan, util::Error> SubmitContainerChecks(Payloads payloads, Headers extra);
  [[nodiscard]] std::expected<ResponseChan, util::Error> SubmitRTContainerChecks(Payloads payloads, Headers extra);
  [[nodiscard]] std::expected<ResponseChan, util::Error> SubmitConnectionChecks(Payloads payloads, Headers extra);

  // Internal operations, public for tests.
  std::vector<std::shared_ptr<transaction::HTTPTransaction>> createAdvancedHTTPTransactions(
      const transaction::Endpoint& endpoint, const Payloads& payloads, bool apiKeyInQueryString, const Headers& extra,
      transaction::Priority priority, bool storableOnDisk);
  std::vector<std::shared_ptr<transaction::HTTPTransaction>> createHTTPTransactions(
      const transaction::Endpoint& endpoint, const Payloads& payloads, bool apiKeyInQueryString, const Headers& extra);
  util::Error sendHTTPTransactions(const std::vector<std::shared_ptr<transaction::HTTPTransaction>>& transactions);
  [[nodiscard]] std::expected<ResponseChan, util::Error> submitProcessLikePayload(const transaction::Endpoint& endpoint,
                                                                                  const Payloads& payloads,
                                                                                  const Headers& extra, bool retryable);
  static void bumpOrchestratorPayload(int payloadType);

  // Tests: the domain forwarders by domain, and the health checker.
  const std::map<std::string, std::shared_ptr<domainForwarder>, std::less<>>& DomainForwarders() const {
    return domainForwarders;
  }
  forwarderHealth* HealthChecker() const { return healthChecker.get(); }

  // How long a process-like collector waits for each response.
  util::Duration responseTimeout = std::chrono::seconds(30);

 private:
  util::Error submitIntake(const Payloads& payloads, const Headers& extra, transaction::Priority priority,
                           bool storableOnDisk);
  void reapCollectors(bool all);

  int NumberOfWorkers;
  // Written at construction and at Stop; submitters read it under dfMu_.
  std::map<std::string, std::shared_ptr<domainForwarder>, std::less<>> domainForwarders;
  mutable std::shared_mutex dfMu_;
  ResolverMap domainResolvers;
  std::unique_ptr<forwarderHealth> healthChecker;
  std::atomic<uint32_t> internalState{Stopped};
  mutable std::mutex m;
  transaction::HTTPCompletionHandler completionHandler;

  struct collector {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex collectorsMu_;
  std::vector<collector> collectors_;
  // Closed at Stop: collectors still waiting end then.
  std::shared_ptr<util::Chan<util::Signal>> closing_ = std::make_shared<util::Chan<util::Signal>>(0);
  // Domain forwarder stops that outlived the stop timeout.
  std::vector<std::thread> lateStops_;
};

}  // namespace kelvane::forwarder
