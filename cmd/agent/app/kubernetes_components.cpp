/*
 * Connects the agent to Kubernetes: it registers the cluster components once, starts leader
 * election when configured, and runs the HTTPS API through which cluster-check runner data is
 * read. Starting that API checks the host, prepares the token and certificate, and then listens;
 * each request passes the token check before it is routed. The running server sits in one pointer
 * behind a mutex, which the start, stop and port functions share. A stop may be announced with a
 * deadline first and completed by a second call.
 */
#include "cmd/agent/app/kubernetes_components.h"

#include "pkg/util/nlohmann/json.h"

#include <memory>
#include <mutex>

#include "cmd/agent/api/server.h"
#include "cmd/agent/app/version_handler.h"
#include "pkg/api/apiutil/apiutil.h"
#include "pkg/api/security/security.h"
#include "pkg/autodiscovery/providers/clusterchecks.h"
#include "pkg/collector/runner/expvars/expvars.h"
#include "pkg/config/features.h"
#include "pkg/config/keys.h"
#include "pkg/fleetward/admission/metrics/metrics.h"
#include "pkg/fleetward/clusterchecks/clusterchecks.h"
#include "pkg/fleetward/custommetrics/store.h"
#include "pkg/metadata/host/host.h"
#include "pkg/util/fleetward/fleetward.h"
#include "pkg/util/kubernetes/apiserver/apiserver.h"
#include "pkg/util/kubernetes/apiserver/controllers.h"
#include "pkg/util/kubernetes/apiserver/controllers/autoscalers.h"
#include "pkg/util/kubernetes/apiserver/leaderelection/leaderelection.h"
#include "pkg/util/kubernetes/autoscalers/processor.h"
#include "pkg/util/kubernetes/hostinfo/hostinfo.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"
#include "pkg/workloadmeta/collectors/kubemetadata/kubemetadata.h"

namespace kelvane::agent::app {

void RegisterKubernetesComponents() {
  // Later calls do nothing, and a call made during the first one waits until it has finished, so
  // callers can rely on everything being registered on return.
  static std::once_flag once;
  std::call_once(once, [] {
    apiserver::RegisterAPIServerComponents();
    fleetward::RegisterFleetwardComponents();
    providers::RegisterClusterChecksProviders();
    workloadmeta::collectors::kubemetadata::Register();
    apiserver::RegisterAutoscalersController();  // the catalog is filled now; nothing in the agent runs it
    autoscalers::RegisterTelemetry();
    custommetrics::Register();
    admission::metrics::Register();
    clusterchecks::Register();
  });
}

// Blocks the caller until the engine is obtained, fails for good, or ctx ends. Temporary failures
// are retried about once a second. Once there is an engine, a failure to run the election is only
// logged, not retried.
void RunLeaderElectionIfAsked(const util::Context& ctx) {
  const auto& cfg = config::Global();
  if (!cfg.GetBool("leader_election") || !config::IsFeaturePresent(config::kKubernetes)) return;
  while (!ctx.Err()) {
    auto le = leaderelection::GetLeaderEngine();
    if (le) {
      if (auto err = (*le)->EnsureLeaderElectionRuns()) log::Warnf("Leader election: %v", err);
      return;
    }
    if (retry::IsErrPermaFail(le.error())) {
      log::Errorf("Leader election cannot start: %v", le.error());
      return;
    }
    (void)ctx.Done().RecvFor(std::chrono::seconds(1));
  }
}

// ---- the cluster-check runner API ---------------------------------------------------------------

namespace {

api::Response Text(int status, std::string body) {
  api::Response r;
  r.status = status;
  r.contentType = "text/plain";
  r.body = std::move(body);
  return r;
}

api::Response Stats() {
  log::Info("Got a request for the runner stats. Making stats.");
  // Starts as an object so that an agent without checks answers {} and not null.
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [check, byID] : collector::expvars::GetCheckStats()) {
    for (const auto& [id, stats] : byID) {
      if (!stats) continue;
      auto s = stats->Snapshot();
      // Entries are keyed by instance ID alone; the check name of the outer map is dropped. A run
      // counts as failed when its last error text is not empty.
      out[id] = {{"AverageExecutionTime", s.AverageExecutionTime},
                 {"MetricSamples", s.MetricSamples},
                 {"LastExecFailed", !s.LastError.empty()}};
    }
  }
  return Text(200, out.dump());
}

// Guards the pointer below. The stop calls that take the server out release it before they wait.
std::mutex serverMu;
std::unique_ptr<api::Server> server;

// The server, to be stopped: forgotten first.
std::unique_ptr<api::Server> TakeServer() {
  std::lock_guard lock(serverMu);
  // The move leaves the shared pointer null, so a second stop finds nothing to do, and the port
  // reads as 0 while the old server is still shutting down.
  return std::move(server);
}

}  // namespace

api::Response ServeCLCRunner(const api::Request& req, const std::map<std::string, api::Handler>& extra) {
  // The token check in front of every route.
  if (auto refusal = ::kelvane::api::apiutil::ValidateFleetwardRequest(req.authorization)) {
    // As this comes before any look at the path, a caller without a valid token cannot tell
    // existing routes from unknown ones.
    api::Response r = api::ErrorReply(refusal->status, refusal->message);
    if (refusal->wwwAuthenticate) r.headers.emplace_back("WWW-Authenticate", ::kelvane::api::apiutil::kWWWAuthenticate);
    return r;
  }
  // These two paths are matched before extra, so an entry there cannot replace them. They accept
  // GET only; handlers in extra judge the method themselves.
  if (req.path == "/api/v1/clcrunner/version" || req.path == "/api/v1/clcrunner/stats") {
    if (req.method != "GET") {
      api::Response r;
      r.status = 405;
      return r;
    }
    if (req.path == "/api/v1/clcrunner/stats") return Stats();
    auto v = GetVersion(httpserver::Request{req.method, req.path, req.query});
    api::Response r;
    r.status = v.status;
    r.contentType = "application/json";
    r.body = v.body;
    return r;
  }
  if (auto it = extra.find(req.path); it != extra.end()) return it->second(req);
  return api::ErrorReply(404, "404 page not found");
}

util::Error StartCLCRunnerServer(const std::map<std::string, api::Handler>& extra) {
  const auto& cfg = config::Global();
  std::string host = cfg.GetString("clc_runner_host");
  // Refused before anything is created, so a bad host leaves no token, certificate or listener
  // behind.
  if (::kelvane::api::apiutil::IsForbidden(host)) {
    return util::Errorf("unable to create the clc runner api server: %v",
                        util::Errorf("Invalid cluster check runner host: %s, must be set to the Pod IP", host));
  }
  // The token must be ready before listening, since requests are checked against it from the first
  // one on.
  if (auto err = ::kelvane::api::apiutil::InitFleetwardAuthToken(cfg)) return err;
  // The certificate names the loopback addresses as well as the configured host, so clients can
  // verify it over either.
  auto cert = ::kelvane::api::security::GenerateRootCert({"127.0.0.1", "localhost", host}, 2048);
  if (!cert) return util::Errorf("unable to start TLS server: %v", cert.error());
  api::ServerOptions o;
  o.address = host;
  o.port = static_cast<int>(cfg.GetInt("clc_runner_port"));
  o.certPEM = cert->certPEM;
  o.keyPEM = cert->keyPEM;
  o.writeTimeout = std::chrono::seconds(cfg.GetInt("clc_runner_server_write_timeout"));
  o.readTimeout = std::chrono::seconds(cfg.GetInt("clc_runner_server_readheader_timeout"));
  o.ioThreads = 1;
  // The map is captured by value because the server outlives this call. All routing happens in
  // this function; the router passed to Listen has no routes.
  o.root = [extra](const api::Request& req) { return ServeCLCRunner(req, extra); };
  auto srv = api::Listen(o, std::make_shared<const api::Router>());
  if (!srv) return util::Errorf("unable to create the clc runner api server: %v", srv.error());
  // Locked only now, so the slow steps above do not hold up the other functions, and a failed
  // start leaves the shared pointer untouched.
  std::lock_guard lock(serverMu);
  server = std::move(*srv);
  log::Infof("Started the cluster-check runner API on %s:%d", host, server->Port());
  return {};
}

void StopCLCRunnerServer() {
  if (auto s = TakeServer()) s->Stop();
}

// Leaves the server in place, so that the stop call with a deadline can still find it and finish
// the job. The deadline is a point in time, so both calls can be given the same one.
void BeginStopCLCRunnerServer(std::chrono::steady_clock::time_point deadline) {
  std::lock_guard lock(serverMu);
  if (server) server->BeginStop(deadline);
}

void StopCLCRunnerServer(std::chrono::steady_clock::time_point deadline) {
  if (auto s = TakeServer()) s->Stop(deadline);
}

// Returns 0 when no server is running, either before the start or once a stop has taken it.
int CLCRunnerPort() {
  std::lock_guard lock(serverMu);
  return server ? server->Port() : 0;
}

}  // namespace kelvane::agent::app
