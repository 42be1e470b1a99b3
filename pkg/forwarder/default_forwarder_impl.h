// The default forwarder's implementation (the public side is
// default_forwarder.h): the intake endpoints, the operations every
// submission is built from, and the hooks tests use. Only this package and
// its tests include it.
//
//   DefaultForwarderImpl fwd(opts);
//   auto txs = fwd.createHTTPTransactions(endpoints::kSeriesEndpoint, payloads, false, {});
//   EXPECT_EQ(fwd.DomainForwardersForTest().size(), 1u);
//
// Locks: mu_ serialises Start and Stop and is taken before dfMu_ (the
// domain forwarders, read by every submission) and collectorsMu_ (the
// tasks waiting for process-like responses).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/forwarder/default_forwarder.h"
#include "pkg/forwarder/domain_forwarder.h"
#include "pkg/forwarder/forwarder_health.h"
#include "pkg/forwarder/transaction/transaction.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::forwarder {

// The endpoints of the intake.
namespace endpoints {
inline const transaction::Endpoint kV1SeriesEndpoint{"/api/v1/series", "series_v1"};
inline const transaction::Endpoint kV1CheckRunsEndpoint{"/api/v1/check_run", "check_run_v1"};
inline const transaction::Endpoint kV1IntakeEndpoint{"/intake/", "intake"};
inline const transaction::Endpoint kV1SketchSeriesEndpoint{"/api/v1/sketches", "sketches_v1"};
inline const transaction::Endpoint kV1ValidateEndpoint{"/api/v1/validate", "validate_v1"};
inline const transaction::Endpoint kV1MetadataEndpoint{"/api/v1/metadata", "metadata_v1"};
inline const transaction::Endpoint kSeriesEndpoint{"/api/v2/series", "series_v2"};
inline const transaction::Endpoint kEventsEndpoint{"/api/v2/events", "events_v2"};
inline const transaction::Endpoint kServiceChecksEndpoint{"/api/v2/service_checks", "services_checks_v2"};
inline const transaction::Endpoint kSketchSeriesEndpoint{"/api/beta/sketches", "sketches_v2"};
inline const transaction::Endpoint kHostMetadataEndpoint{"/api/v2/host_metadata", "host_metadata_v2"};
inline const transaction::Endpoint kProcessesEndpoint{"/api/v1/collector", "process"};
inline const transaction::Endpoint kProcessDiscoveryEndpoint{"/api/v1/discovery", "process_discovery"};
inline const transaction::Endpoint kRtProcessesEndpoint{"/api/v1/collector", "rtprocess"};
inline const transaction::Endpoint kContainerEndpoint{"/api/v1/container", "container"};
inline const transaction::Endpoint kRtContainerEndpoint{"/api/v1/container", "rtcontainer"};
inline const transaction::Endpoint kConnectionsEndpoint{"/api/v1/collector", "connections"};
inline const transaction::Endpoint kOrchestratorEndpoint{"/api/v1/orchestrator", "orchestrator"};
}  // namespace endpoints

// The attempt handler of process-like transactions: "X-ZR-Agent-Attempts"
// is "1" on the first attempt and one more on each later one.
void countAttempts(transaction::HTTPTransaction& tx);

using DomainForwarderMap = std::map<std::string, std::shared_ptr<domainForwarder>, std::less<>>;

class DefaultForwarderImpl final : public DefaultForwarder {
 public:
  explicit DefaultForwarderImpl(const Options& options);
  ~DefaultForwarderImpl() override;

  util::Error Start() override EXCLUDES(mu_);
  void Stop() override EXCLUDES(mu_);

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

  [[nodiscard]] std::expected<ResponseChan, util::Error> SubmitProcessChecks(Payloads payloads, Headers extra) override;
  [[nodiscard]] std::expected<ResponseChan, util::Error> SubmitProcessDiscoveryChecks(Payloads payloads,
                                                                                      Headers extra) override;
  [[nodiscard]] std::expected<ResponseChan, util::Error> SubmitRTProcessChecks(Payloads payloads,
                                                                               Headers extra) override;
  [[nodiscard]] std::expected<ResponseChan, util::Error> SubmitContainerChecks(Payloads payloads,
                                                                               Headers extra) override;
  [[nodiscard]] std::expected<ResponseChan, util::Error> SubmitRTContainerChecks(Payloads payloads,
                                                                                 Headers extra) override;
  [[nodiscard]] std::expected<ResponseChan, util::Error> SubmitConnectionChecks(Payloads payloads,
                                                                                Headers extra) override;

  // The operations the submissions are built from.
  std::vector<std::shared_ptr<transaction::HTTPTransaction>> createAdvancedHTTPTransactions(
      const transaction::Endpoint& endpoint, const Payloads& payloads, bool apiKeyInQueryString, const Headers& extra,
      transaction::Priority priority, bool storableOnDisk);
  std::vector<std::shared_ptr<transaction::HTTPTransaction>> createHTTPTransactions(
      const transaction::Endpoint& endpoint, const Payloads& payloads, bool apiKeyInQueryString, const Headers& extra);
  util::Error sendHTTPTransactions(const std::vector<std::shared_ptr<transaction::HTTPTransaction>>& transactions)
      EXCLUDES(dfMu_);
  [[nodiscard]] std::expected<ResponseChan, util::Error> submitProcessLikePayload(const transaction::Endpoint& endpoint,
                                                                                  const Payloads& payloads,
                                                                                  const Headers& extra, bool retryable)
      EXCLUDES(collectorsMu_, dfMu_);
  static void bumpOrchestratorPayload(int payloadType);

  // Tests: kStarted or kStopped, a copy of the domain forwarders by domain,
  // and how long a process-like submission waits for each response (set
  // before submitting).
  uint32_t StateForTest() const EXCLUDES(mu_);
  DomainForwarderMap DomainForwardersForTest() const EXCLUDES(dfMu_);
  void SetResponseTimeoutForTest(util::Duration timeout) { responseTimeout_ = timeout; }

 private:
  struct Collector {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  util::Error submitIntake(const Payloads& payloads, const Headers& extra, transaction::Priority priority,
                           bool storableOnDisk);
  // Each domain forwarder once (alternate domains share their forwarder).
  std::vector<std::shared_ptr<domainForwarder>> UniqueDomainForwarders() const EXCLUDES(dfMu_);
  void StopDomainForwarders() REQUIRES(mu_);
  // Joins the collectors that are done, or all of them.
  void reapCollectors(bool all) EXCLUDES(collectorsMu_);

  const int numberOfWorkers_;
  const transaction::HTTPCompletionHandler completionHandler_;
  // Filled at construction, read-only afterwards.
  ResolverMap domainResolvers_;

  mutable util::Mutex mu_ ACQUIRED_BEFORE(dfMu_, collectorsMu_);
  std::atomic<uint32_t> internalState_{kStopped};
  std::unique_ptr<forwarderHealth> healthChecker_ GUARDED_BY(mu_);
  // Domain forwarder stops that outlived the stop timeout.
  std::vector<std::thread> lateStops_ GUARDED_BY(mu_);

  // Filled at construction, emptied at Stop; submissions read it.
  mutable util::SharedMutex dfMu_;
  DomainForwarderMap domainForwarders_ GUARDED_BY(dfMu_);

  util::Mutex collectorsMu_;
  std::vector<Collector> collectors_ GUARDED_BY(collectorsMu_);
  // Closed at Stop: collectors still waiting end then.
  const std::shared_ptr<util::Chan<util::Signal>> closing_ = std::make_shared<util::Chan<util::Signal>>(0);
  util::Duration responseTimeout_ = std::chrono::seconds(30);
};

}  // namespace kelvane::forwarder
