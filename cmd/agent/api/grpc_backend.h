// The gRPC services of the local API (`zephrel.api.v1.Agent`, `AgentSecure`)
// on an in-process grpc++ server that listens on no socket. The TLS front end
// (server.h) relays each h2 request whose content type is gRPC to it through
// Start, and the Router's "/" is its REST gateway (Gateway): both enter the
// same server, so both pass the token check of every `AgentSecure` method.
// grpc++ and the generated messages stay in the grpc_*.cpp files.
//
//   auto backend = api::NewGrpcBackend({.hostname = [] { return hostname::GetHostname(ctx); }});
//   opts.grpc = backend;                                 // api::Listen serves both
//   auto call = backend->Start({.method = "/zephrel.api.v1.Agent/GetHostname"}, sink);
//   call->Write(requestBytes); call->WritesDone(); ...   // sink gets headers, messages, the end
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/agent/api/router.h"
#include "pkg/util/error.h"

namespace kelvane::agent::api {

using GrpcMetadata = std::vector<std::pair<std::string, std::string>>;

// What a relayed call reports. Called from gRPC's threads, one call at a
// time per call, in this order: OnHeaders at most once, OnMessage for each
// response message (the next only after ReadNext), OnFinish exactly once.
class GrpcCallSink {
 public:
  virtual ~GrpcCallSink() = default;
  virtual void OnHeaders(GrpcMetadata initial) = 0;
  virtual void OnMessage(std::string message) = 0;
  // Without OnHeaders before it, the answer is trailers only.
  virtual void OnFinish(int code, std::string message, GrpcMetadata trailers) = 0;
};

// One call in flight. Safe from any thread.
class GrpcCall {
 public:
  virtual ~GrpcCall() = default;
  // A request message (unframed); sent in order.
  virtual void Write(std::string message) = 0;
  // The client has no more messages.
  virtual void WritesDone() = 0;
  // The last message handed to OnMessage has gone out: the next may come.
  virtual void ReadNext() = 0;
  // The client went away (RST_STREAM, closed connection): the call ends.
  virtual void Cancel() = 0;
};

struct GrpcCallOptions {
  std::string method;  // "/zephrel.api.v1.Agent/GetHostname"
  GrpcMetadata metadata;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// The remote-configuration service as the two config methods need it
// (messages as their protobuf bytes).
class RemoteConfigAPI {
 public:
  virtual ~RemoteConfigAPI() = default;
  // A serialized `GetConfigsResponse` for the product named.
  virtual std::expected<std::string, util::Error> GetConfigs(const std::string& product) = 0;
  // Registers a subscriber of `product`; `onConfig` gets each serialized
  // `ConfigResponse` and must not block. Returns its id for Unsubscribe.
  virtual uint64_t Subscribe(const std::string& product,
                             std::function<util::Error(const std::string& configResponse)> onConfig) = 0;
  virtual void Unsubscribe(uint64_t id) = 0;
};

// The statsd capture as ZepstatsdCaptureTrigger needs it.
class CaptureAPI {
 public:
  virtual ~CaptureAPI() = default;
  virtual util::Error Start(const std::string& path, std::chrono::nanoseconds d, bool compressed) = 0;
  virtual bool IsOngoing() = 0;
  virtual std::expected<std::string, util::Error> Path() = 0;
};

struct GrpcBackendOptions {
  // The agent's host name (GetHostname).
  std::function<std::expected<std::string, util::Error>()> hostname;
  // How long a REST answer may last (`server_timeout`).
  std::chrono::milliseconds serverTimeout = std::chrono::seconds(30);
  // Set: that time asked anew for each REST request; `serverTimeout` is
  // then unused.
  std::function<std::chrono::milliseconds()> serverTimeoutOf;
  // How long a stream's send may take before the call is cancelled.
  std::chrono::milliseconds sendTimeout = std::chrono::seconds(60);
  // Absent: the config methods answer "... not initialized".
  std::shared_ptr<RemoteConfigAPI> remoteConfig;
  // Absent: ZepstatsdCaptureTrigger answers FailedPrecondition.
  std::shared_ptr<CaptureAPI> capture;
  // Replaces the replay process map (ZepstatsdSetTaggerState); may be empty.
  std::function<void(std::vector<std::pair<int32_t, std::string>>)> setPidMap;
  // Set: the same services also on grpc++'s own TLS port at this address
  // ("127.0.0.1:0"), for comparisons (benchmarks); the agent sets none.
  std::string directAddress;
  std::string directCertPEM;
  std::string directKeyPEM;
};

class GrpcBackend {
 public:
  virtual ~GrpcBackend() = default;
  // Starts a call; the sink hears of it until OnFinish.
  virtual std::shared_ptr<GrpcCall> Start(GrpcCallOptions opts, std::shared_ptr<GrpcCallSink> sink) = 0;
  // The REST gateway ("/v1/grpc/..."): answers every request the Router's
  // trees do not (404 "Not Found" off its routes, 405 on another verb).
  virtual Response Gateway(const Request& req) = 0;
  // The port of `directAddress` (0 without).
  virtual int DirectPort() const = 0;
  // Ends the calls in flight and the server. Idempotent.
  virtual void Shutdown() = 0;
};

// A "grpc-timeout" value ("1S", "250m", ...); nullopt when unreadable.
std::optional<std::chrono::nanoseconds> ParseGrpcTimeout(std::string_view t);

[[nodiscard]] std::expected<std::shared_ptr<GrpcBackend>, util::Error> NewGrpcBackend(GrpcBackendOptions opts);

// A backend that builds the real one (NewGrpcBackend) at its first call or
// gateway request: until a client asks, grpc++ runs no thread. A build that
// fails answers every later call with its error (UNAVAILABLE, or 503 on
// the gateway).
[[nodiscard]] std::shared_ptr<GrpcBackend> NewLazyGrpcBackend(GrpcBackendOptions opts);

}  // namespace kelvane::agent::api
