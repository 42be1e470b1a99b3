// The Docker engine's HTTP/1.1 API over its Unix socket (or tcp:// with TLS
// from DOCKER_CERT_PATH). Connections are kept in a small pool and dialled
// again when the engine dropped them.
//
//   auto eng = docker::Engine::FromEnvironment();          // DOCKER_HOST, else the local socket
//   auto r = eng->Get(ctx, "/containers/json", 5s);        // {status, body}
//   eng->Stream(ctx, "/events?...", [](std::string_view chunk) { return true; });
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/context.h"
#include "pkg/util/duration.h"
#include "pkg/util/error.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::docker {

// The newest engine API this client speaks.
inline constexpr std::string_view kClientAPIVersion = "1.41";

struct EngineResponse {
  long status = 0;
  std::string body;
  std::string apiVersion;  // the engine's Api-Version header
};

struct EngineOptions {
  std::string host;         // unix:///path or tcp://host:port
  std::string certPath;     // DOCKER_CERT_PATH
  bool tlsVerify = false;   // DOCKER_TLS_VERIFY
  std::string apiVersion;   // DOCKER_API_VERSION (pins the version)
};

class Engine {
 public:
  explicit Engine(EngineOptions opts);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  static std::shared_ptr<Engine> FromEnvironment();
  const EngineOptions& Options() const { return opts_; }

  // /_ping, then the lower of the engine's version and ours (or the pinned
  // one); later requests go to /v<version>/...
  util::Error Negotiate(const util::Context& ctx, util::Duration timeout);
  std::string Version() const;

  // One request under the deadline (timeout and the context's); a status
  // is not an error. `path` is relative to the version prefix.
  std::expected<EngineResponse, util::Error> Do(const util::Context& ctx, std::string_view method,
                                                std::string_view path, util::Duration timeout,
                                                std::string_view body = {});
  std::expected<EngineResponse, util::Error> Get(const util::Context& ctx, std::string_view path,
                                                 util::Duration timeout) {
    return Do(ctx, "GET", path, timeout);
  }

  // A streaming GET: `onData` gets each piece of the body as it arrives and
  // returns false to end the stream. Ends at the end of the body (no
  // error), at a transport failure (its error), when `ctx` is cancelled
  // (checked at least once a second) or when onData says so (no error).
  // An HTTP status other than 200 is an error holding the body.
  util::Error Stream(const util::Context& ctx, std::string_view path,
                     const std::function<bool(std::string_view)>& onData);

  // Prepares a libcurl easy handle (a CURL*) for a GET of `path` without a
  // time-out, for callers that drive their transfers themselves (a multi
  // handle serving many streams on one thread).
  void SetupStreamHandle(void* curlHandle, std::string_view path) const {
    Setup(curlHandle, URL(path), util::Duration::zero());
  }

  // Connections kept for reuse.
  size_t IdleConnections() const;

 private:
  void* Take();
  void Give(void* h);
  void Setup(void* h, const std::string& url, util::Duration timeout) const;
  std::string URL(std::string_view path) const;

  EngineOptions opts_;
  std::string baseURL_;
  std::string socketPath_;
  mutable util::Mutex mu_;
  std::string version_ GUARDED_BY(mu_);
  std::vector<void*> idle_ GUARDED_BY(mu_);
};

}  // namespace kelvane::docker
