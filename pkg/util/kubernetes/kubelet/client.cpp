/*
 * Finds a way to reach the kubelet and builds the client for it. GetKubeletClient gathers
 * credentials and candidate hosts, then probes them over HTTPS, over unverified HTTPS where that
 * fallback applies, and over plain HTTP. A probe is a short-lived client asking for /spec; the
 * first settings that work are used again to build the lasting client with a longer timeout.
 * Candidates come from the configured host and from Docker, or from the API server's environment
 * variables in Fargate mode. Name lookups wait under a context, so a slow resolver cannot hold up
 * the search.
 */
#include "pkg/util/kubernetes/kubelet/client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/config/load.h"
#include "pkg/util/docker/hostname.h"
#include "pkg/util/kubernetes/auth.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"

namespace kelvane::kubelet {

namespace {

// One counter for all clients of the process, atomic so that several threads can raise it.
std::atomic<int64_t>& queries() {
  static std::atomic<int64_t> n{0};
  return n;
}

bool FileExists(const std::string& path) {
  // The overload with an error code does not throw; a path that cannot be examined counts as
  // absent.
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// The canonical text of an address, or "" when `text` is none.
std::string CanonicalIP(const std::string& text) {
  // Sized for IPv6, the buffer holds an IPv4 address as well. The canonical form makes different
  // spellings of one address equal: "2001:DB8:0:0:0:0:0:1" becomes "2001:db8::1".
  unsigned char buf[sizeof(struct in6_addr)];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return inet_ntop(AF_INET, buf, out, sizeof(out)) ? out : text;
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) return inet_ntop(AF_INET6, buf, out, sizeof(out)) ? out : text;
  return {};
}

std::expected<std::vector<std::string>, util::Error> ResolveIP(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
    return std::unexpected(util::Errorf("lookup %s: %s", host, gai_strerror(rc)));
  }
  std::vector<std::string> ips;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char out[INET6_ADDRSTRLEN];
    const void* addr = a->ai_family == AF_INET
                           ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                           : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if (inet_ntop(a->ai_family, addr, out, sizeof(out))) ips.emplace_back(out);
  }
  freeaddrinfo(res);
  return ips;
}

std::expected<std::vector<std::string>, util::Error> ResolveAddr(const std::string& ip) {
  // Zeroed storage that fits either family. Text that is no address leaves the length at zero, and
  // getnameinfo then reports an error.
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (inet_pton(AF_INET, ip.c_str(), &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr) == 1) {
    ss.ss_family = AF_INET;
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, ip.c_str(), &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr) == 1) {
    ss.ss_family = AF_INET6;
    len = sizeof(sockaddr_in6);
  }
  char host[NI_MAXHOST];
  // NI_NAMEREQD turns an address without a name into an error; otherwise the numeric text would
  // come back as if it were a host name.
  if (int rc = getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof(host), nullptr, 0, NI_NAMEREQD);
      rc != 0) {
    return std::unexpected(util::Errorf("lookup %s: %s", ip, gai_strerror(rc)));
  }
  return std::vector<std::string>{std::string(host) + "."};
}

std::expected<std::vector<std::string>, util::Error> LookupIP(const util::Context& ctx, const std::string& host) {
  // The lambda holds its own copy of the host, because the lookup thread may outlive this call.
  return LookupWithContext(ctx, host, [host] { return ResolveIP(host); });
}

std::expected<std::vector<std::string>, util::Error> LookupAddr(const util::Context& ctx, const std::string& ip) {
  return LookupWithContext(ctx, ip, [ip] { return ResolveAddr(ip); });
}

// Keeps the first of equal entries and the order of the rest, which matters because candidates are
// probed in list order. The set takes its copy of the text before the entry is moved out.
void Dedupe(std::vector<std::string>& list) {
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (auto& s : list) {
    if (seen.insert(s).second) out.push_back(std::move(s));
  }
  list = std::move(out);
}

// Returns the configured host as an address or a name and adds the other kind by lookup. A failed
// lookup is only logged, so the host as configured is still tried; an empty setting gives no
// candidates.
ConnectionInfo GetKubeletHostFromConfig(const util::Context& ctx, const std::string& host) {
  ConnectionInfo info;
  if (host.empty()) return info;
  log::Debugf("Trying to parse kubernetes_kubelet_host: %s", host);
  if (std::string ip = CanonicalIP(host); !ip.empty()) {
    log::Debugf("Parsed kubernetes_kubelet_host: %s is an address: %v, cached, trying to resolve it to hostname", host,
                ip);
    info.ips.push_back(ip);
    auto names = LookupAddr(ctx, host);
    if (!names) {
      log::Debugf("Cannot LookupHost ip %s: %v", host, names.error());
    } else {
      log::Debugf("kubernetes_kubelet_host: %s is resolved to: %v", host, *names);
      info.hostnames = *names;
    }
  } else {
    log::Debugf("Parsing kubernetes_kubelet_host: %s is a hostname, cached, trying to resolve it to ip...", host);
    info.hostnames.push_back(host);
    auto ips = LookupIP(ctx, host);
    if (!ips) {
      log::Debugf("Cannot LookupIP hostname %s: %v", host, ips.error());
    } else {
      log::Debugf("kubernetes_kubelet_host: %s is resolved to: %v", host, *ips);
      info.ips = *ips;
    }
  }
  log::Debugf("Got potential kubelet connection info from config, ips: %v, hostnames: %v", info.ips, info.hostnames);
  return info;
}

// Docker is an optional source: when it gives no host name the result is empty, and the configured
// candidates stand alone.
ConnectionInfo GetKubeletHostFromDocker(const util::Context& ctx) {
  ConnectionInfo info;
  auto name = docker::HostnameProvider(ctx);
  if (!name) {
    log::Debugf("unable to get hostname from docker, make sure to set the kubernetes_kubelet_host option: %s",
                name.error());
    return info;
  }
  log::Debugf("Trying to resolve host name %s provided by docker to ip...", *name);
  info.hostnames.push_back(*name);
  auto ips = LookupIP(ctx, *name);
  if (!ips) {
    log::Debugf("Cannot resolve host name %s, cached, provided by docker to ip: %s", *name, ips.error());
  } else {
    log::Debugf("Resolved host name %s provided by docker to %v", *name, *ips);
    info.ips = *ips;
  }
  log::Debugf("Got potential kubelet connection info from docker, ips: %v, hostnames: %v", info.ips, info.hostnames);
  return info;
}

// Turns a failed probe into a hint in the debug log, without influence on the search. The cause is
// recognised by the wording of the message, so an error worded otherwise gets the general text at
// the end.
void LogConnectionError(const KubeletClientConfig& cfg, const util::Error& err) {
  const std::string text = err.message();
  if (text.find("x509: certificate is valid for") != std::string::npos ||
      text.find("does not match target host name") != std::string::npos) {
    log::Debugf(
        "Invalid x509 settings, the kubelet server certificate is not valid for this subject alternative name: %s, "
        "%v, Please check the SAN of the kubelet server certificate with \"openssl x509 -in ${KUBELET_CERTIFICATE} "
        "-text -noout\". ",
        cfg.baseURL, err);
  } else if (text.find("x509: certificate signed by unknown authority") != std::string::npos ||
             text.find("unable to get local issuer certificate") != std::string::npos ||
             text.find("self-signed certificate") != std::string::npos ||
             text.find("self signed certificate") != std::string::npos) {
    log::Debugf(
        "The kubelet server certificate is signed by unknown authority, the current cacert is %s. Is the kubelet "
        "issuing self-signed certificates? Please validate the kubelet certificate with \"openssl verify -CAfile %s "
        "${KUBELET_CERTIFICATE}\" to avoid this error: %v",
        cfg.caPath, cfg.caPath, err);
  } else {
    log::Debugf("Failed to reach Kubelet at: %s - error: %v", cfg.baseURL, err);
  }
}

// The probe of one candidate.
util::Error CheckConnection(const util::Context& ctx, KubeletClient& client) {
  auto r = client.Query(ctx, "/spec");
  if (!r) return r.error();
  // Only a failed request or a 401 rejects a candidate; a 404, for example, still counts as
  // reached.
  if (r->status == 401) {
    return util::Errorf("unauthorized to request test kubelet endpoint (/spec) - token used: %t",
                        client.SendsAuthorization());
  }
  return {};
}

// Builds the client handed to the caller, with thirty seconds per request where a probe has one.
std::expected<std::unique_ptr<KubeletClient>, util::Error> Final(const KubeletClientConfig& cfg) {
  return NewForConfig(cfg, std::chrono::seconds(30));
}

}  // namespace

int64_t KubeletQueries() { return queries().load(); }

std::expected<std::vector<std::string>, util::Error> LookupWithContext(
    const util::Context& ctx, const std::string& name,
    std::function<std::expected<std::vector<std::string>, util::Error>()> resolve) {
  using Result = std::expected<std::vector<std::string>, util::Error>;
  // A context that has already ended is refused before a thread is started.
  if (util::Error err = ctx.Err()) return std::unexpected(util::Errorf("lookup %s: %s", name, err));
  // The system resolver cannot be interrupted: it runs on a thread of its
  // own, which is let go (it ends with its lookup) when the context ends first.
  auto done = std::make_shared<util::Chan<Result>>(1);
  // The channel has room for one result, so the thread can send and finish even when nobody
  // receives any more; the shared pointer keeps the channel alive until then.
  auto th = util::TryStartThread("kubelet-lookup", [done, resolve = std::move(resolve)] { done->TrySend(resolve()); });
  if (!th) return resolve();
  // Recv gives the result, or nothing once the context ends. With the result in hand the thread
  // has only its exit left, so the join is short.
  if (auto r = done->Recv(ctx)) {
    th->join();
    return std::move(*r);
  }
  util::LetGo(*th);
  return std::unexpected(util::Errorf("lookup %s: %s", name, ctx.Err() ? ctx.Err() : util::ErrCanceled()));
}

// An HTTP error status is still a result, left to the caller to judge; only a request without a
// response is an error.
std::expected<QueryResult, util::Error> KubeletClient::Query(const util::Context& ctx, const std::string& path) {
  http::Request req;
  req.url = kubeletURL_ + path;
  req.ctx = ctx;
  req.headers = headers_;
  // Counted before sending, so failed requests are included.
  queries().fetch_add(1);
  auto resp = client_.Do(req);
  if (!resp) {
    log::Debugf("Cannot request %s: %s", req.url, resp.error());
    return std::unexpected(resp.error());
  }
  log::Tracef("Successfully queried %s, status code: %d, body len: %d", req.url, resp->status, resp->body.size());
  return QueryResult{std::move(resp->body), resp->status};
}

// Works on a copy of the settings, so the default CA filled in below does not reach the caller's.
// A CA or client certificate that fails its check stops the build with that error.
std::expected<std::unique_ptr<KubeletClient>, util::Error> NewForConfig(const KubeletClientConfig& in,
                                                                        util::Duration timeout) {
  KubeletClientConfig cfg = in;
  // The process's transport settings (time limits, pooling, TLS versions)
  // and proxies, with this client's own certificate checks.
  http::TransportSettings settings = http::CreateHTTPTransport()->Settings();
  settings.skip_ssl_validation = !cfg.tlsVerify;
  // A configured CA has precedence; the service account's is taken only if its file exists.
  if (cfg.caPath.empty() && FileExists(kServiceAccountCAPath)) cfg.caPath = kServiceAccountCAPath;
  if (!cfg.caPath.empty()) {
    if (util::Error err = kubernetes::GetCertificateAuthority(cfg.caPath)) return std::unexpected(err);
    settings.caFile = cfg.caPath;
  }
  // Both halves are needed: a certificate without its key is ignored. The pair is checked for any
  // scheme but attached only for https.
  if (!cfg.clientCertPath.empty() && !cfg.clientKeyPath.empty()) {
    if (util::Error err = kubernetes::GetCertificates(cfg.clientCertPath, cfg.clientKeyPath)) {
      return std::unexpected(err);
    }
    if (cfg.scheme == "https") {
      settings.clientCertFile = cfg.clientCertPath;
      settings.clientKeyFile = cfg.clientKeyPath;
    }
  }
  http::Headers headers;
  // The token is sent only over https, so a plain HTTP client carries no Authorization header.
  if (cfg.scheme == "https" && !cfg.token.empty()) headers.emplace_back("Authorization", "bearer " + cfg.token);
  http::ProxyFunc proxy;
  if (auto p = config::GetProxies()) proxy = http::GetProxyTransportFunc(p, config::Global());
  auto transport = std::make_shared<http::Transport>(settings, std::move(proxy));
  std::string url = util::Sprintf("%s://%s", cfg.scheme, cfg.baseURL);
  // Zero stands for the default of thirty seconds, not for no limit.
  if (timeout == util::Duration::zero()) timeout = std::chrono::seconds(30);
  return std::make_unique<KubeletClient>(std::move(transport), timeout, std::move(url), std::move(headers),
                                         std::move(cfg));
}

void DedupeConnectionInfo(ConnectionInfo& info) {
  Dedupe(info.ips);
  Dedupe(info.hostnames);
}

ConnectionInfo GetPotentialKubeletHosts(const std::string& kubeletHost) {
  // Both sources share these two seconds, so a slow lookup of the configured host leaves less time
  // for Docker's.
  auto [ctx, cancel] = util::WithTimeout(util::Background(), std::chrono::seconds(2));
  ConnectionInfo info = GetKubeletHostFromConfig(ctx, kubeletHost);
  ConnectionInfo fromDocker = GetKubeletHostFromDocker(ctx);
  cancel();
  // Configured entries go first, and the deduplication keeps that order, so they are probed before
  // Docker's of the same kind.
  info.ips.insert(info.ips.end(), fromDocker.ips.begin(), fromDocker.ips.end());
  info.hostnames.insert(info.hostnames.end(), fromDocker.hostnames.begin(), fromDocker.hostnames.end());
  DedupeConnectionInfo(info);
  return info;
}

// Probes the candidates in turn and stops at the first that works; an empty error means success.
// cfg is also the result: on success it holds the scheme and base URL that worked, on failure
// those of the last try, so callers pass a fresh copy for each attempt.
util::Error CheckKubeletConnection(const util::Context& ctx, const std::string& scheme, int64_t port,
                                   const std::string& prefix, const ConnectionInfo& candidates,
                                   KubeletClientConfig& cfg) {
  log::Debugf("Trying to reach Kubelet with scheme: %s", scheme);
  cfg.scheme = scheme;
  // Addresses are tried before host names, whichever source they came from.
  std::vector<std::string> all = candidates.ips;
  all.insert(all.end(), candidates.hostnames.begin(), candidates.hostnames.end());
  for (const auto& host : all) {
    // An IPv6 address goes in brackets in a URL.
    const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    // With port 10250 and no prefix, "::1" becomes "[::1]:10250".
    cfg.baseURL = util::Sprintf("%s:%d%s", h, port, prefix);
    log::Debugf("Trying to reach Kubelet at: %s", cfg.baseURL);
    // One second per request keeps a list of dead candidates from stalling the search.
    auto client = NewForConfig(cfg, std::chrono::seconds(1));
    if (!client) {
      log::Debugf("Failed to create Kubelet client for host: %s - error: %v", host, client.error());
      continue;
    }
    util::Error err = CheckConnection(ctx, **client);
    if (!err) {
      log::Infof("Successful configuration found for Kubelet, using URL: %s", (*client)->kubeletURL());
      return {};
    }
    LogConnectionError(cfg, err);
  }
  return util::Error("Kubelet connection check failed");
}

// Probes scheme by scheme, where a port below one switches its scheme off. An unreadable token or
// unusable Fargate settings end the call before any probe is sent.
std::expected<std::unique_ptr<KubeletClient>, util::Error> GetKubeletClient(const util::Context& ctx,
                                                                            const config::Config& c) {
  const std::string kubeletHost = c.GetString("kubernetes_kubelet_host");
  int64_t httpsPort = c.GetInt("kubernetes_https_kubelet_port");
  int64_t httpPort = c.GetInt("kubernetes_http_kubelet_port");
  const bool tlsVerify = c.GetBool("kubelet_tls_verify");
  const bool fallbackUnverified = c.GetBool("kubelet_fallback_to_unverified_tls");

  std::string tokenPath = c.GetString("kubelet_auth_token_path");
  if (tokenPath.empty() && FileExists(kServiceAccountTokenPath)) tokenPath = kServiceAccountTokenPath;
  KubeletClientConfig cfg;
  if (!tokenPath.empty()) {
    auto token = kubernetes::GetBearerToken(tokenPath);
    // A token path that cannot be read is an error at once; going on without the token would only
    // show later as refused requests.
    if (!token) {
      return std::unexpected(
          util::Errorf("kubelet token defined (%s) but unable to read, err: %w", tokenPath, token.error()));
    }
    cfg.token = *token;
  }
  cfg.tlsVerify = tlsVerify;
  cfg.caPath = c.GetString("kubelet_client_ca");
  cfg.clientCertPath = c.GetString("kubelet_client_crt");
  cfg.clientKeyPath = c.GetString("kubelet_client_key");
  if (!tlsVerify && (!cfg.token.empty() || !cfg.clientCertPath.empty())) {
    log::Warn(
        "kubelet_tls_verify is false: the kubelet's certificate is not verified, and the token and client "
        "certificate are sent to whichever server answers");
  }

  ConnectionInfo candidates;
  std::string prefix;
  // In this mode the API server relays requests to the kubelet, so its host and port take the
  // place of the usual candidates.
  if (c.GetBool("eks_fargate")) {
    const char* portEnv = std::getenv("KUBERNETES_SERVICE_PORT");
    char* end = nullptr;
    const std::string portText = portEnv ? portEnv : "";
    long long p = std::strtoll(portText.c_str(), &end, 10);
    // The whole text must be a number: "443" leaves end at the terminator, "443x" leaves it at the
    // x. Empty text needs its own test, since end is at the terminator there too.
    if (portText.empty() || *end != '\0') {
      return std::unexpected(util::Errorf("unable to get APIServer port: %w",
                                          util::Errorf("strconv.Atoi: parsing %q: invalid syntax", portText)));
    }
    httpsPort = p;
    const std::string node = c.GetString("kubernetes_kubelet_nodename");
    if (node.empty()) {
      return std::unexpected(util::Error("kubelet proxy mode enabled but nodename is empty - unable to query"));
    }
    // For node "n1" a query for "/spec" goes to "/api/v1/nodes/n1/proxy/spec".
    prefix = util::Sprintf("/api/v1/nodes/%s/proxy", node);
    const char* hostEnv = std::getenv("KUBERNETES_SERVICE_HOST");
    candidates.hostnames.push_back(hostEnv ? hostEnv : "");
    log::Infof("EKS on Fargate mode detected, will proxy calls to the Kubelet through the APIServer at %s:%d%s",
               candidates.hostnames.front(), httpsPort, prefix);
    // Plain HTTP is switched off here whatever port was configured, so a failed HTTPS probe below
    // is returned as the final error.
    httpPort = 0;
  } else {
    candidates = GetPotentialKubeletHosts(kubeletHost);
  }

  bool httpsFailed = false;
  if (httpsPort > 0) {
    // The attempt gets its own copy, so cfg stays free of the scheme and URL of a failed one.
    KubeletClientConfig https = cfg;
    util::Error err = CheckKubeletConnection(ctx, "https", httpsPort, prefix, candidates, https);
    if (!err) return Final(https);
    httpsFailed = true;
    log::Debug("Impossible to reach Kubelet through HTTPS");
    if (httpPort < 1) return std::unexpected(err);
    if (tlsVerify && fallbackUnverified) {
      // A kubelet serving a certificate it signed itself still asks for the
      // token: the retry carries the same credentials, unverified.
      KubeletClientConfig unverified = cfg;
      unverified.tlsVerify = false;
      // An empty error converts to false, so the negation means that a candidate answered.
      if (!CheckKubeletConnection(ctx, "https", httpsPort, prefix, candidates, unverified)) {
        log::Warn("Successfully connected to the kubelet over HTTPS without TLS certificate verification");
        log::Warn("This can be disabled via configuration setting 'kubelet_fallback_to_unverified_tls'");
        log::Warn(
            "To fix certificate verification make sure the Kubelet uses a certificate signed by a well-known CA or by "
            "the configured CA, which usually is the CA of the Kubernetes API server");
        return Final(unverified);
      }
      log::Debug("Impossible to reach Kubelet through HTTPS without TLS certificate verification");
    }
  }
  // A failed HTTPS attempt without an HTTP port has returned above, so both ports are off when
  // this test holds.
  if (httpPort < 1) {
    return std::unexpected(util::Error("Invalid Kubelet configuration: both HTTPS and HTTP ports are disabled"));
  }
  // The copy still holds the token, but NewForConfig leaves it out of the headers for this scheme.
  KubeletClientConfig plain = cfg;
  if (util::Error err = CheckKubeletConnection(ctx, "http", httpPort, prefix, candidates, plain)) {
    log::Debug("Impossible to reach Kubelet through HTTP");
    return std::unexpected(util::Errorf(
        "impossible to reach Kubelet with host: %s. Please check if your setup requires kubelet_tls_verify = false. "
        "Activate debug logs to see all attempts made",
        kubeletHost));
  }
  // The warning marks a fallback; with HTTPS switched off by its port, HTTP was the only choice
  // and nothing is logged.
  if (httpsFailed) {
    log::Warn(
        "Unable to access Kubelet through HTTPS - Using HTTP connection instead. Please check if your setup requires "
        "kubelet_tls_verify = false");
  }
  return Final(plain);
}

}  // namespace kelvane::kubelet
