// Internal: the kubelet HTTP client and the choice of a reachable kubelet
// endpoint (host, port, scheme, TLS mode, credentials). KubeUtil builds one
// at initialisation; tests build them directly.
//
//   auto client = kubelet::GetKubeletClient(util::Background(), config::Global());
//   auto r = (*client)->Query(ctx, "/pods");   // body and status, or a transport error
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/util/context.h"
#include "pkg/util/duration.h"
#include "pkg/util/error.h"
#include "pkg/util/http/http.h"

namespace kelvane::config {
class Config;
}

namespace kelvane::kubelet {

inline constexpr const char* kServiceAccountTokenPath = "/var/run/secrets/kubernetes.io/serviceaccount/token";
inline constexpr const char* kServiceAccountCAPath = "/var/run/secrets/kubernetes.io/serviceaccount/ca.crt";

struct KubeletClientConfig {
  std::string scheme;
  // Host, ":" and port, then an optional path prefix.
  std::string baseURL;
  bool tlsVerify = true;
  std::string caPath;
  std::string clientCertPath;
  std::string clientKeyPath;
  // The bearer token itself.
  std::string token;
};

struct QueryResult {
  std::string body;
  int status = 0;
};

class KubeletClient {
 public:
  KubeletClient(std::shared_ptr<http::Transport> transport, util::Duration timeout, std::string kubeletURL,
                http::Headers headers, KubeletClientConfig config)
      : client_(std::move(transport), timeout),
        kubeletURL_(std::move(kubeletURL)),
        headers_(std::move(headers)),
        config_(std::move(config)) {}

  // One GET of the kubelet URL followed by `path`; any status is a result.
  std::expected<QueryResult, util::Error> Query(const util::Context& ctx, const std::string& path);

  const std::string& kubeletURL() const { return kubeletURL_; }
  const http::Headers& headers() const { return headers_; }
  const KubeletClientConfig& config() const { return config_; }
  bool SendsAuthorization() const { return http::HeaderValue(headers_, "Authorization").has_value(); }

 private:
  http::Client client_;
  std::string kubeletURL_;
  http::Headers headers_;
  KubeletClientConfig config_;
};

// Requests sent to the kubelet ("kubeletQueries").
int64_t KubeletQueries();

// A client for `cfg`; `timeout` 0 means 30 seconds. The token goes only
// over HTTPS. Fails when the CA or the client pair cannot be loaded.
std::expected<std::unique_ptr<KubeletClient>, util::Error> NewForConfig(const KubeletClientConfig& cfg,
                                                                        util::Duration timeout);

struct ConnectionInfo {
  std::vector<std::string> ips;
  std::vector<std::string> hostnames;
};

// Runs the blocking name look-up `resolve` (of `name`) until `ctx` ends:
// then "lookup <name>: <the context's error>", while the look-up finishes
// in the background.
std::expected<std::vector<std::string>, util::Error> LookupWithContext(
    const util::Context& ctx, const std::string& name,
    std::function<std::expected<std::vector<std::string>, util::Error>()> resolve);

// The candidate hosts from `kubernetes_kubelet_host` and from the Docker
// engine's host name, IPs and names each deduplicated in order. The look-ups
// and the engine's answer share one 2-second deadline.
ConnectionInfo GetPotentialKubeletHosts(const std::string& kubeletHost);
void DedupeConnectionInfo(ConnectionInfo& info);

// Probes each candidate ("/spec", 1 second) with `scheme` and `port`; the
// first reachable one is written into `cfg` (scheme and base URL).
util::Error CheckKubeletConnection(const util::Context& ctx, const std::string& scheme, int64_t port,
                                   const std::string& prefix, const ConnectionInfo& candidates,
                                   KubeletClientConfig& cfg);

// The whole selection over the kubelet settings of `cfg`.
std::expected<std::unique_ptr<KubeletClient>, util::Error> GetKubeletClient(const util::Context& ctx,
                                                                            const config::Config& cfg);

}  // namespace kelvane::kubelet
