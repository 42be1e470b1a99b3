// The default forwarder: turns each submitted payload into one transaction
// per destination domain and API key and hands them to the domain
// forwarder of their destination, which queues, sends and retries them.
//
//   auto opts = forwarder::NewOptions(keysPerDomain);   // config::EndpointMap
//   opts.EnabledFeatures = forwarder::SetFeature(opts.EnabledFeatures, forwarder::kCoreFeatures);
//   std::unique_ptr<forwarder::DefaultForwarder> fwd = forwarder::NewDefaultForwarder(opts);
//   if (util::Error err = fwd->Start()) ...;
//   fwd->SubmitSeries({forwarder::MakePayload(body)}, {});
//   fwd->Stop();
//
// The implementation and its test hooks: default_forwarder_impl.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "pkg/config/endpoints.h"
#include "pkg/forwarder/forwarder.h"
#include "pkg/forwarder/transaction/transaction.h"
#include "pkg/util/chan.h"
#include "pkg/util/duration.h"
#include "pkg/util/error.h"

namespace kelvane::forwarder {

// Feature bits; kCoreFeatures marks a process that runs the core agent
// features (only such a process keeps retry files on disk).
using Features = uint8_t;
inline constexpr Features kCoreFeatures = 1 << 0;
inline Features SetFeature(Features f, Features flag) { return f | flag; }
inline bool HasFeature(Features f, Features flag) { return (f & flag) != 0; }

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

// Options from the process configuration, for the given destinations.
Options NewOptions(const config::EndpointMap& keysPerDomain);
Options NewOptionsWithResolvers(ResolverMap domainResolvers);

using ResponseChan = std::shared_ptr<util::Chan<Response>>;

// The forwarder interface plus the process-like submissions, which wait
// for the answers of their transactions.
class DefaultForwarder : public Forwarder {
 public:
  // Process-like submissions: a queue of one Response per transaction,
  // closed after the last one or after 30 seconds without a response.
  [[nodiscard]] virtual std::expected<ResponseChan, util::Error> SubmitProcessChecks(Payloads payloads,
                                                                                     Headers extra) = 0;
  [[nodiscard]] virtual std::expected<ResponseChan, util::Error> SubmitProcessDiscoveryChecks(Payloads payloads,
                                                                                              Headers extra) = 0;
  [[nodiscard]] virtual std::expected<ResponseChan, util::Error> SubmitRTProcessChecks(Payloads payloads,
                                                                                       Headers extra) = 0;
  [[nodiscard]] virtual std::expected<ResponseChan, util::Error> SubmitContainerChecks(Payloads payloads,
                                                                                       Headers extra) = 0;
  [[nodiscard]] virtual std::expected<ResponseChan, util::Error> SubmitRTContainerChecks(Payloads payloads,
                                                                                         Headers extra) = 0;
  [[nodiscard]] virtual std::expected<ResponseChan, util::Error> SubmitConnectionChecks(Payloads payloads,
                                                                                        Headers extra) = 0;
};

// A stopped forwarder with one domain forwarder per destination that has
// API keys; Start starts them. Storage on disk (retry files) is set up here
// when the process has the core features and the configuration allows it.
std::unique_ptr<DefaultForwarder> NewDefaultForwarder(const Options& options);

}  // namespace kelvane::forwarder
