/*
 * Builds, checks and shares the process's one API server client and reads cluster objects through
 * it. GetAPIClient and WaitForAPIClient both fetch the instance from initAPIClient and drive its
 * retrier, whose attempt is APIClient::connect. That attempt loads the configuration, creates the
 * REST clients and informer factories, and succeeds only after checkResourcesAuth has listed what
 * the configuration calls for. The read methods go through Cl, so they need a connect to have run
 * first; DetectOpenShiftAPILevel alone tests for a missing Cl. Failures travel back as values, in
 * util::Error or std::expected.
 */
#include "pkg/util/kubernetes/apiserver/apiserver.h"

#include "pkg/util/nlohmann/json.h"

#include <future>

#include "pkg/config/keys.h"
#include "pkg/diagnose/diagnosis/diagnosis.h"
#include "pkg/util/kubernetes/apiserver/common/namespace.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"

namespace kelvane::apiserver {

std::atomic<bool> isDiagnose{false};

// The error is a function-local static, so repeated calls return a reference to one object.
// Comparing by identity depends on that: building a new error with the same text here would no
// longer match.
const util::Error& EntityNotFoundError() {
  static const util::Error e = util::MakeError("entity not found");
  return e;
}
const util::Error& EntityEmptyError() {
  static const util::Error e = util::MakeError("entity is empty");
  return e;
}
const util::Error& NotLeaderError() {
  static const util::Error e = util::MakeError("not Leader");
  return e;
}

std::string ToString(OpenShiftAPILevel l) {
  switch (l) {
    case OpenShiftAPILevel::NewAPIGroups: return "new apiGroups";
    case OpenShiftAPILevel::LegacyOAPI: return "legacy OAPI";
    default: return "no API";
  }
}

// ---- configuration ----------------------------------------------------------------------

std::expected<ClientConfig, util::Error> getClientConfig(std::chrono::seconds timeout) {
  // A configured kubeconfig path wins, and a failure to load it is returned without trying the
  // in-cluster account. The TLS keys below are read only on the in-cluster branch; with a
  // kubeconfig, its own TLS settings stand.
  const auto& cfg = config::Global();
  std::string path = cfg.GetString("kubernetes_kubeconfig_path");
  std::expected<ClientConfig, util::Error> c;
  if (!path.empty()) {
    c = ConfigFromKubeconfig(path);
    if (!c) {
      log::Debugf("Can't create a config for the official client from the configured path to the kubeconfig: %s, %v",
                  path, c.error());
      return c;
    }
  } else {
    c = InClusterConfig();
    if (!c) {
      log::Debugf("Can't create a config for the official client from the service account's token: %v", c.error());
      return c;
    }
    if (!cfg.GetBool("kubernetes_apiserver_tls_verify")) {
      c->insecure = true;
    }
    if (auto ca = cfg.GetString("kubernetes_apiserver_ca_path"); !ca.empty()) c->caFile = ca;
  }
  // Content type and timeout are applied after the branches, so they hold for both sources of
  // configuration.
  if (cfg.GetBool("kubernetes_apiserver_use_protobuf")) c->contentType = "application/vnd.kubernetes.protobuf";
  c->timeout = timeout;
  return c;
}

// ---- the process-wide client ---------------------------------------------------------------

namespace {

// The mutex guards the pointer returned by instance(). Both are function-local statics,
// constructed on first use, so they do not depend on the initialization order of other globals.
std::mutex& instanceMu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<APIClient>& instance() {
  static std::shared_ptr<APIClient> c;
  return c;
}

std::shared_ptr<APIClient> initAPIClient() {
  // The lock is held until the retrier is set up, so a concurrent caller cannot receive a client
  // whose retrier has no attempt method yet. No connection is made here, which keeps the lock
  // short.
  std::lock_guard lock(instanceMu());
  auto& c = instance();
  if (c) return c;
  c = std::make_shared<APIClient>(config::Global().GetInt("kubernetes_apiserver_client_timeout"));
  retry::Config rc{.Name = "apiserver",
                   .AttemptMethod = [raw = c.get()] { return raw->connect(); },
                   .Strategy = retry::Strategy::Backoff,
                   .InitialRetryDelay = std::chrono::seconds(1),
                   .MaxRetryDelay = std::chrono::seconds(300)};
  (void)c->initRetry.SetupRetrier(rc);  // valid values
  return c;
}

}  // namespace

void ResetAPIClientForTest() {
  // Callers that still hold the shared_ptr keep the old client alive, which is why its informers
  // are shut down explicitly instead of being left to the destructor. The next initAPIClient makes
  // a new client with a fresh retrier, so no back-off delay carries over.
  std::lock_guard lock(instanceMu());
  if (instance() && instance()->InformerFactory) instance()->InformerFactory->Shutdown();
  instance().reset();
}

util::Error APIClient::connect() {
  // One attempt at a time; an attempt that finds the work done succeeds.
  util::MutexLock lock(connectMu_);
  if (connected_) return {};
  const auto& cfg = config::Global();
  auto conf = getClientConfig(std::chrono::seconds(timeoutSeconds));
  if (!conf) {
    log::Infof("Could not get apiserver client: %v", conf.error());
    return conf.error();
  }
  // The warning is limited to the in-cluster case, where the flag comes from the agent's own
  // setting and the credential is the service account token.
  if (conf->insecure && cfg.GetString("kubernetes_kubeconfig_path").empty()) {
    log::Warnf(
        "kubernetes_apiserver_tls_verify is false: the API server's certificate is not verified and the service "
        "account token is sent to whoever answers at %s",
        conf->host);
  }
  auto cl = Client::New(*conf);
  if (!cl) {
    log::Infof("Could not get apiserver client: %v", cl.error());
    return cl.error();
  }
  // Informers get a separate client with the request timeout cleared, because a watch is a
  // long-lived request that an ordinary timeout would cut short. Both clients are built before any
  // member is assigned, so a failure up to this point leaves the object as it was.
  ClientConfig informerConf = *conf;
  informerConf.timeout = {};
  auto informerClient = Client::New(informerConf);
  if (!informerClient) {
    log::Errorf("Could not get apiserver client: %v", informerClient.error());
    return informerClient.error();
  }
  // Cl has to be set before the version check and checkResourcesAuth further down, which both use
  // it. A later failure leaves it set; the next attempt replaces it.
  Cl = *cl;
  if (auto vpa = Client::New(*conf)) {
    VPAClient = *vpa;
  } else {
    log::Infof("Could not get apiserver vpa client: %v", vpa.error());
    return vpa.error();
  }
  if (cfg.GetBool("admission_controller.enabled") || cfg.GetBool("compliance_config.enabled")) {
    auto dyn = Client::New(*conf);
    if (!dyn) {
      log::Infof("Could not get apiserver dynamic client: %v", dyn.error());
      return dyn.error();
    }
    DynamicCl = *dyn;
    auto disc = Client::New(*conf);
    if (!disc) {
      log::Infof("Could not get apiserver discovery client: %v", disc.error());
      return disc.error();
    }
    DiscoveryCl = *disc;
  }
  auto resync = std::chrono::seconds(cfg.GetInt("kubernetes_informers_resync_period"));
  InformerFactory = std::make_shared<SharedInformerFactory>(*informerClient, resync);
  if (cfg.GetBool("orchestrator_explorer.enabled")) {
    // A field selector with an empty node name matches the pods that have not been assigned to a
    // node.
    UnassignedPodInformerFactory = std::make_shared<SharedInformerFactory>(
        *informerClient, resync, InformerOptions{.tweak = [](ListOptions& o) { o.fieldSelector = "spec.nodeName="; }});
  }
  if (cfg.GetBool("admission_controller.enabled")) {
    // The names are read at each list and watch.
    CertificateSecretInformerFactory = std::make_shared<SharedInformerFactory>(
        *informerClient, resync,
        InformerOptions{.ns = common::GetResourcesNamespace(), .tweak = [](ListOptions& o) {
                          // The configured name is escaped because a comma or equals sign in it
                          // would otherwise be read as selector syntax.
                          o.fieldSelector = "metadata.name=" + EscapeFieldSelectorValue(config::Global().GetString(
                                                                   "admission_controller.certificate.secret_name"));
                        }});
    WebhookConfigInformerFactory =
        std::make_shared<SharedInformerFactory>(*informerClient, resync, InformerOptions{.tweak = [](ListOptions& o) {
          o.fieldSelector = "metadata.name=" +
                            EscapeFieldSelectorValue(config::Global().GetString("admission_controller.webhook_name"));
        }});
  }
  if (cfg.GetBool("external_metrics_provider.bpa_controller")) {
    // This shares the client already held in Cl instead of creating another one.
    BPAClient = *cl;
    BPAInformerFactory = std::make_shared<SharedInformerFactory>(*informerClient, resync);
  }
  if (cfg.GetBool("external_metrics_provider.use_zephrelmetric_crd")) {
    // Setting ZRClient also switches on the extra probe in checkResourcesAuth, so it must happen
    // before that call.
    ZRClient = *cl;
    ZRInformerFactory = std::make_shared<SharedInformerFactory>(*informerClient, resync);
  }
  {
    // A property of the client: no request is made.
    const ClientConfig& set = Cl->config();
    // The core group has an empty name, so an empty group alone is normal; only group and version
    // both empty is an error. Group "" with version "v1" is logged as "v1", while group "apps"
    // with "v1" would be logged as "apps/v1".
    if (set.apiGroup.empty() && set.apiVersion.empty()) {
      return util::Error("cannot retrieve the version of the API server at the moment");
    }
    log::Debugf("Connected to kubernetes apiserver, version %s",
                set.apiGroup.empty() ? set.apiVersion : set.apiGroup + "/" + set.apiVersion);
  }
  if (auto err = checkResourcesAuth()) return err;
  log::Debug("Could successfully collect Pods, Nodes, Services and Events");
  // Set last, so that an attempt which fails at an earlier step leaves it false and the next one
  // runs the whole sequence again. Once true, connect returns at its first check and the
  // permissions are not probed again.
  connected_ = true;
  return {};
}

// Puts a backslash before each backslash, comma and equals sign: the value a=b becomes a\=b. It
// takes a bare value, not a whole selector, whose own separators would be escaped too.
std::string EscapeFieldSelectorValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == ',' || c == '=') out += '\\';
    out += c;
  }
  return out;
}

util::Error aggregateCheckResourcesErrors(const std::vector<std::string>& messages) {
  // No messages means success, so callers can pass their list on unconditionally.
  if (messages.empty()) return {};
  std::string joined;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i) joined += ", ";
    joined += messages[i];
  }
  return util::Errorf("check resources failed: %s", joined);
}

// Probes by listing, in the order events, services, pods, nodes and then the custom resource.
// Normally a failure in one of the first three ends the run, so the error names one resource; with
// isDiagnose set the probes go on and the messages add up.
util::Error APIClient::checkResourcesAuth() {
  std::vector<std::string> errs;
  const bool all = isDiagnose.load();
  // A limit of one object keeps each probe cheap: what matters is whether the list is allowed, not
  // what it holds.
  ListOptions probe{.limit = 1, .timeoutSeconds = timeoutSeconds};
  auto fails = [&](const Resource& r, const char* what) {
    auto res = Cl->List(r, "", probe);
    if (res) return false;
    errs.push_back(util::Sprintf("%s: %q", what, res.error().message()));
    return true;
  };
  if (fails(kEvents, "event collection") && !all) return aggregateCheckResourcesErrors(errs);
  // With metadata tags off, the events probe is the only one that runs. This return also skips the
  // ZephrelMetric probe, even when ZRClient is set.
  if (!config::Global().GetBool("kubernetes_collect_metadata_tags")) return aggregateCheckResourcesErrors(errs);
  if (fails(kServices, "service collection") && !all) return aggregateCheckResourcesErrors(errs);
  if (fails(kPods, "pod collection") && !all) return aggregateCheckResourcesErrors(errs);
  (void)fails(kNodes, "node collection");
  if (ZRClient) {
    auto res = ZRClient->List(kZephrelMetrics, "", probe);
    if (!res) errs.push_back(util::Sprintf("%s: %q", "ZephrelMetric collection", res.error().message()));
  }
  return aggregateCheckResourcesErrors(errs);
}

// Does not wait: it asks the retrier once and returns the client or the retrier's error. A caller
// that gets an error can simply call again later.
std::expected<std::shared_ptr<APIClient>, util::Error> GetAPIClient() {
  auto c = initAPIClient();
  if (auto err = c->initRetry.TriggerRetry()) {
    log::Debugf("API Server init error: %s", err);
    return std::unexpected(err);
  }
  return c;
}

// Loops until the retrier reports success or permanent failure, or the context ends. The attempt
// comes before the context checks, so a client that is ready is returned even when the context has
// already ended.
std::expected<std::shared_ptr<APIClient>, util::Error> WaitForAPIClient(const util::Context& ctx) {
  auto c = initAPIClient();
  while (true) {
    (void)c->initRetry.TriggerRetry();
    auto st = c->initRetry.RetryStatus();
    if (st == retry::Status::OK) return c;
    if (st == retry::Status::PermaFail) {
      return std::unexpected(util::MakeError("Permanent failure while waiting for Kubernetes APIServer"));
    }
    // One second is added so that the next TriggerRetry falls after the due time and not just
    // before it. A retry due in 4 s gives a wait of 5 s; a result of zero or less skips the wait
    // and loops at once.
    util::Duration wait = c->initRetry.NextRetry() - util::Now() + std::chrono::seconds(1);
    log::Debugf("Waiting for APIServer, next retry: %v", wait);
    if (ctx.Err()) return std::unexpected(util::MakeError("Context deadline reached while waiting for Kubernetes APIServer"));
    // Waiting on the context's channel instead of sleeping lets a cancellation end the wait early.
    // The check after it then returns before another attempt is started.
    if (wait > util::Duration::zero()) (void)ctx.Done().RecvFor(wait);
    if (ctx.Err()) return std::unexpected(util::MakeError("Context deadline reached while waiting for Kubernetes APIServer"));
  }
}

// Each informer is polled on its own thread against the same timeout, so the total wait is about
// one timeout and not the sum over the informers.
util::Error SyncInformers(const std::map<InformerName, std::shared_ptr<SharedInformer>>& informers) {
  if (informers.empty()) return {};
  auto timeout = std::chrono::seconds(config::Global().GetInt("kube_cache_sync_timeout_seconds"));
  std::mutex mu;
  util::Error first;
  std::vector<std::thread> tasks;
  for (const auto& [name, inf] : informers) {
    // The name and informer are copied because they belong to one loop iteration. The other
    // captures are references to locals, which is valid only because every thread is joined before
    // the function returns.
    tasks.push_back(util::StartThread("kube-cache-sync", [&, name = name, inf = inf] {
      auto start = std::chrono::steady_clock::now();
      auto deadline = start + timeout;
      while (!inf->HasSynced() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      util::Duration took = std::chrono::duration_cast<util::Duration>(std::chrono::steady_clock::now() - start);
      // Asked once more after the loop, so a sync that lands at the deadline still counts. With a
      // zero timeout the loop body may not run at all, and this check alone decides.
      if (inf->HasSynced()) {
        log::Debugf("Sync done for informer %s in %v, last resource version: %s", name, took,
                    inf->LastSyncResourceVersion());
        return;
      }
      std::lock_guard l(mu);
      // Only the first failure to be recorded is kept. That is the first thread to give up, which
      // need not be the first name in the map.
      if (!first) first = util::Errorf("couldn't sync informer %s in %v", name, took);
    }));
  }
  for (auto& t : tasks) t.join();
  return first;
}

// ---- resources -----------------------------------------------------------------------------

std::expected<std::vector<Object>, util::Error> APIClient::ListAll(const Resource& r) {
  auto l = Cl->List(r, "");
  if (!l) return std::unexpected(l.error());
  return std::move(l->items);
}

std::expected<Object, util::Error> GetNode(APIClient& client, const std::string& nodeName) {
  auto node = client.Cl->Get(kNodes, "", nodeName);
  if (!node) {
    (void)log::Errorf("Can't get node from the API server: %s", node.error().message());
    return std::unexpected(node.error());
  }
  return std::move(*node);
}

std::expected<Object, util::Error> APIClient::ComponentStatuses() {
  // The timeout goes into the query string as well, which asks the server itself to bound the
  // request.
  auto body = Cl->GetPath(Client::ResourcePath(kComponentStatuses, "") + "?timeoutSeconds=" +
                          std::to_string(timeoutSeconds));
  if (!body) return std::unexpected(body.error());
  auto j = DecodeJSON(*body);
  if (!j) return std::unexpected(util::Errorf("unable to decode the component statuses: %v", j.error()));
  return j;
}

std::expected<std::map<std::string, std::string>, util::Error> APIClient::NodeLabels(const std::string& nodeName) {
  auto n = Cl->Get(kNodes, "", nodeName);
  if (!n) return std::unexpected(n.error());
  std::map<std::string, std::string> out;
  // Each level is checked for presence and type before it is entered, so a node without metadata
  // or labels yields an empty map. Label values that are not strings are left out.
  if (auto m = n->find("metadata"); m != n->end() && m->is_object()) {
    if (auto l = m->find("labels"); l != m->end() && l->is_object()) {
      for (auto& [k, v] : l->items()) {
        if (v.is_string()) out[k] = v.get<std::string>();
      }
    }
  }
  return out;
}

std::expected<std::string, util::Error> APIClient::GetNodeForPod(const util::Context& ctx, const std::string& ns,
                                                                 const std::string& pod) {
  auto p = Cl->Get(kPods, ns, pod, ctx);
  if (!p) return std::unexpected(p.error());
  // A pod that has no node yet is a success with an empty string, so callers must test for that
  // separately from an error.
  if (auto s = p->find("spec"); s != p->end() && s->is_object()) return s->value("nodeName", "");
  return std::string();
}

// The output is written only after both the request and the decoding succeed; on an error the
// caller's object keeps its value. The pointer must not be null.
util::Error APIClient::GetRESTObject(const std::string& path, Object* out) {
  auto body = Cl->GetPath(path);
  if (!body) return body.error();
  auto j = DecodeJSON(*body);
  if (!j) return util::Errorf("unable to decode the answer as JSON: %v", j.error());
  *out = std::move(*j);
  return {};
}

// The answer is either true or an error, never false: a server that is not ready shows up as the
// error of the request.
std::expected<bool, util::Error> APIClient::IsAPIServerReady(const util::Context& ctx) {
  auto body = Cl->GetPath("/readyz", ctx);
  if (!body) return std::unexpected(body.error());
  return true;
}

// Asks for the newer API group first and for the legacy path only if that fails. Any failed
// request counts as absence, whatever its cause, so NoAPI means that neither path answered
// successfully.
OpenShiftAPILevel APIClient::DetectOpenShiftAPILevel() {
  if (!Cl) {
    log::Error("No REST client in K8s corev1 client, this can happen only at test-time");
    return OpenShiftAPILevel::NoAPI;
  }
  auto r = Cl->GetPath("/apis/quota.openshift.io");
  if (r) {
    log::Debugf("Found %s", ToString(OpenShiftAPILevel::NewAPIGroups));
    return OpenShiftAPILevel::NewAPIGroups;
  }
  log::Debugf("Cannot access %s: %s", ToString(OpenShiftAPILevel::NewAPIGroups), r.error());
  r = Cl->GetPath("/oapi");
  if (r) {
    log::Debugf("Found %s", ToString(OpenShiftAPILevel::LegacyOAPI));
    return OpenShiftAPILevel::LegacyOAPI;
  }
  log::Debugf("Cannot access %s: %s", ToString(OpenShiftAPILevel::LegacyOAPI), r.error());
  return OpenShiftAPILevel::NoAPI;
}

std::expected<Object, util::Error> APIClient::GetVersion() {
  auto body = Cl->GetPath("/version");
  if (!body) return std::unexpected(body.error());
  auto j = DecodeJSON(*body);
  if (!j) return std::unexpected(util::Errorf("unable to decode the server version: %v", j.error()));
  return j;
}

// ---- self-diagnosis ---------------------------------------------------------------------------

util::Error diagnose() {
  // The flag is raised only around GetAPIClient, where a connection attempt reads it through
  // checkResourcesAuth. A client that is already connected is returned without probing, so the
  // full set of messages appears only when an attempt actually runs.
  isDiagnose = true;
  auto c = GetAPIClient();
  isDiagnose = false;
  if (!c) return c.error();
  log::Infof("Detecting OpenShift APIs: %s available", ToString((*c)->DetectOpenShiftAPILevel()));
  return {};
}

void RegisterAPIServerComponents() {
  diagnosis::Register("Kubernetes API Server availability", [] { return diagnose(); });
}

}  // namespace kelvane::apiserver
