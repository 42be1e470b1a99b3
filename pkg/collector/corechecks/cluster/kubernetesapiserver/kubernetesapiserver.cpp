/*
 * Collects control-plane health, OpenShift cluster quotas and Kubernetes events from the API
 * server and hands them to the aggregator's sender. Configure must come first: it builds the
 * settings and the event filter string that Run and its helpers read. Run then passes its gates
 * (Fleetward off, leader election won or skipped), creates the API client if none is held, and
 * goes through health, quotas and events in that order. The client, the OpenShift level and the
 * last event position survive between runs. A failed quota read only warns; failed event
 * collection ends the run with an error.
 */
#include "pkg/collector/corechecks/cluster/instance.h"
#include "pkg/collector/corechecks/cluster/kubernetesapiserver/kubernetesapiserver.h"

#include "pkg/collector/corechecks/cluster/kubernetesapiserver/kubernetesapiserver_impl.h"
#include "pkg/collector/corechecks/cluster/leader.h"
#include "pkg/config/keys.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/yaml.h"

namespace kelvane::collector::corechecks::cluster::kubernetesapiserver {

namespace {

using metrics::ServiceCheckStatus;

// Shared by both health modes: parseComponentStatus adds a "component:" tag per component,
// controlPlaneHealthCheck sends it untagged.
constexpr const char* kControlPlane = "kube_apiserver_controlplane.up";


// Accepts a JSON string ("1500m") or an integer (4). Other JSON types and unparsable text give
// nullopt, so callers leave the entry out instead of reporting a false zero.
std::optional<kubernetes::Quantity> Quantity(const Object& v) {
  std::string text;
  if (v.is_string()) {
    text = v.get<std::string>();
  } else if (v.is_number_integer()) {
    text = std::to_string(v.get<int64_t>());
  } else {
    return std::nullopt;
  }
  auto q = kubernetes::ParseQuantity(text);
  if (!q) return std::nullopt;
  return *q;
}

// Sends one gauge per resource, named prefix.resource.suffix, for example
// "openshift.clusterquota.cpu.limit". A missing list arrives as JSON null and sends nothing.
void reportQuota(aggregator::Sender& sender, const std::string& prefix, const char* suffix, const Object& list,
                 const std::vector<std::string>& tags) {
  if (!list.is_object()) return;
  for (auto it = list.begin(); it != list.end(); ++it) {
    auto q = Quantity(*it);
    if (!q) continue;
    sender.Gauge(util::Sprintf("%s.%s.%s", prefix, it.key(), suffix), q->AsDouble(), "", tags);
  }
}

void reportRemaining(aggregator::Sender& sender, const std::string& prefix,
                     const std::map<std::string, kubernetes::Quantity>& remaining,
                     const std::vector<std::string>& tags) {
  for (const auto& [res, q] : remaining)
    sender.Gauge(util::Sprintf("%s.%s.%s", prefix, res, "remaining"), q.AsDouble(), "", tags);
}

}  // namespace

// Overwrites only the keys present in the YAML, so the caller's defaults stay for the others, and
// unknown keys are ignored. Decoding stops at the first bad value; keys read before it have
// already changed cfg.
util::Error DecodeKubeASConfig(const std::string& yaml, KubeASConfig& cfg) {
  auto doc = util::ParseYaml(yaml);
  if (!doc) return doc.error();
  // An empty document is valid and leaves the defaults as they are.
  if (doc->IsNull()) return {};
  if (!doc->IsMap()) return util::MakeError("yaml: the instance is not a map");
  for (const auto& e : doc->entries()) {
    const std::string key = e.key.KeyText();
    const util::YamlNode& v = e.value;
    util::Error err;
    if (key == "collect_events") {
      err = ReadBool(v, key, cfg.CollectEvent);
    } else if (key == "collect_openshift_clusterquotas") {
      err = ReadBool(v, key, cfg.CollectOShiftQuotas);
    } else if (key == "filtered_event_types") {
      if (v.IsNull()) continue;
      if (!v.IsSequence()) return Bad(key, "a list");
      for (const auto& it : v.items()) {
        if (!it.IsScalar()) return Bad(key, "a list of texts");
        // Appends to what cfg already holds, so the caller must pass a config with an empty list
        // to get just the YAML's filters.
        cfg.FilteredEventTypes.push_back(it.scalar());
      }
    } else if (key == "kubernetes_event_read_timeout_ms") {
      err = ReadInt(v, key, cfg.EventCollectionTimeoutMs);
    } else if (key == "max_events_per_run") {
      err = ReadInt(v, key, cfg.MaxEventCollection);
    } else if (key == kSkipLeaderElection) {
      err = ReadLeaderSkip(v, cfg.LeaderSkip);
    } else if (key == "kubernetes_event_resync_period_s") {
      err = ReadInt(v, key, cfg.ResyncPeriodEvents);
    } else if (key == "use_component_status") {
      err = ReadBool(v, key, cfg.UseComponentStatus);
    }
    if (err) return err;
  }
  return {};
}

// Joins the filters with commas into one selector. {"FailedScheduling",
// "involvedObject.kind!=Pod"} becomes "reason!=FailedScheduling,involvedObject.kind!=Pod".
std::string convertFilter(const std::vector<std::string>& filters) {
  std::string out;
  for (const auto& f : filters) {
    if (!out.empty()) out += ",";
    // A bare word is taken as an event reason to exclude. Text with "=" in it, which covers "!="
    // too, is already a selector and passes unchanged.
    out += f.find('=') == std::string::npos ? "reason!=" + f : f;
  }
  return out;
}

// Returns a copy made under the lock, so the result stays valid while another thread calls Set.
std::optional<std::string> ProviderIDCache::Get(const std::string& node) const {
  util::MutexLock lock(mu_);
  auto it = ids_.find(node);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

void ProviderIDCache::Set(const std::string& node, std::string id) {
  util::MutexLock lock(mu_);
  ids_[node] = std::move(id);
}

// Starts from the limits and subtracts the usage: hard "10" and used "1500m" give 8.5. A limit
// without usage stays whole, and usage above the limit gives a negative figure (4 minus 5 is -1).
std::map<std::string, kubernetes::Quantity> computeQuotaRemaining(const Object& hard, const Object& used) {
  std::map<std::string, kubernetes::Quantity> remaining;
  if (hard.is_object()) {
    for (auto it = hard.begin(); it != hard.end(); ++it) {
      if (auto q = Quantity(*it)) remaining[it.key()] = *q;
    }
  }
  if (used.is_object()) {
    for (auto it = used.begin(); it != used.end(); ++it) {
      auto r = remaining.find(it.key());
      if (r == remaining.end()) {
        log::Debugf("Resource %s: has a usage but no limit, skipping remaining computation", it.key());
        continue;
      }
      if (auto q = Quantity(*it)) r->second = r->second - *q;
    }
  }
  return remaining;
}

KubeASCheck::KubeASCheck() : CheckBase(std::string(kCheckName)) {}

// The order matters: defaults are set before decoding so that the YAML wins, and the zero checks
// come after it so that an explicit 0 also ends up as the default.
util::Error KubeASCheck::Configure(const integration::Data& instanceData, const integration::Data& initConfig,
                                   const std::string& source) {
  (void)initConfig;
  if (auto err = CommonConfigure(instanceData, source)) return err;
  // Starting from a fresh config keeps a second Configure from adding its filters to those of the
  // first.
  instance = KubeASConfig{};
  instance.CollectEvent = config::Global().GetBool("collect_kubernetes_events");
  instance.CollectOShiftQuotas = true;
  instance.ResyncPeriodEvents = 300;
  instance.UseComponentStatus = true;
  if (auto err = DecodeKubeASConfig(instanceData.str(), instance)) {
    (void)log::Error("could not parse the config for the API server");
    return err;
  }
  if (instance.EventCollectionTimeoutMs == 0) instance.EventCollectionTimeoutMs = 2000;
  if (instance.MaxEventCollection == 0) instance.MaxEventCollection = 300;
  ignoredEvents = convertFilter(instance.FilteredEventTypes);
  return {};
}

util::Error KubeASCheck::Run() {
  auto s = aggregator::GetSender(ID());
  if (!s) return s.error();
  aggregator::Sender& sender = **s;
  // Commits in the destructor, so every return below, early or failed, still flushes what was
  // sent.
  struct CommitOnExit {
    aggregator::Sender& s;
    ~CommitOnExit() { s.Commit(); }
  } commit{sender};

  if (config::Global().GetBool("fleetward.enabled")) {
    log::Debug("Fleetward is enabled. Not running Kubernetes API Server check or collecting Kubernetes Events.");
    return {};
  }
  // LeaderSkip bypasses both the "leader_election" setting and the election itself.
  if (!instance.LeaderSkip) {
    if (!config::Global().GetBool("leader_election")) {
      return log::Error(
          "Leader Election not enabled. Not running Kubernetes API Server check or collecting Kubernetes Events.");
    }
    auto [leader, err] = RunLeaderElection();
    if (err) {
      // Losing the election is a normal state for an agent, so it is logged at debug level and the
      // run succeeds. Other election errors raise a warning but do not fail the run either.
      if (err == apiserver::NotLeaderError()) {
        log::Debugf("Not leader (leader is %q). Skipping the Kubernetes API Server check", leader);
        return {};
      }
      Warn("Leader Election error. Not running the Kubernetes API Server check.");
      return {};
    }
    log::Tracef("Current leader: %q, running the Kubernetes API Server check", leader);
  }

  // On failure `ac` stays null and the next run tries again. The OpenShift level is detected just
  // once, together with the client.
  if (!ac) {
    auto c = apiserver::GetAPIClient();
    if (!c) {
      Warnf("Could not connect to apiserver: %s", c.error());
      return c.error();
    }
    ac = *c;
    if (instance.CollectOShiftQuotas) oshiftAPILevel = apiserver::ToString(ac->DetectOpenShiftAPILevel());
  }

  if (instance.UseComponentStatus) {
    if (auto err = componentStatusCheck(sender)) {
      Warnf("Could not collect control plane status from ComponentStatus: %s", err);
    }
  } else {
    controlPlaneHealthCheck(sender);
  }

  // The flag has to be tested as well: with quotas turned off the level is never detected and
  // stays empty, which differs from NoAPI.
  if (instance.CollectOShiftQuotas && oshiftAPILevel != apiserver::ToString(apiserver::OpenShiftAPILevel::NoAPI)) {
    auto quotas = retrieveOShiftClusterQuotas();
    if (!quotas) {
      Warnf("Could not collect OpenShift cluster quotas: %s", quotas.error());
    } else {
      reportClusterQuotas(*quotas, sender);
    }
  }

  if (instance.CollectEvent) {
    auto events = eventCollectionCheck();
    // Health and quota data sent above still reach the aggregator through the commit on exit.
    if (!events) return events.error();
    processEvents(sender, *events);
  }
  return {};
}

util::Error KubeASCheck::componentStatusCheck(aggregator::Sender& sender) {
  auto list = ac->ComponentStatuses();
  if (!list) return list.error();
  return parseComponentStatus(sender, *list);
}

// Turns each "Healthy" condition into a service check: "True" is OK, "False" is Critical and other
// values are Unknown. A list without an "items" array counts as empty.
util::Error KubeASCheck::parseComponentStatus(aggregator::Sender& sender, const Object& list) {
  const Object& items = Field(list, "items");
  if (!items.is_array()) return {};
  for (const auto& comp : items) {
    const std::string name = Str(Field(comp, "metadata"), "name");
    // A component without a name ends the whole pass with an error, but checks sent for earlier
    // components stand. Missing conditions, below, skip just that component.
    if (name.empty()) {
      return util::MakeError("metadata structure has changed. Not collecting API Server's Components status");
    }
    const Object& conditions = Field(comp, "conditions");
    if (!conditions.is_array()) {
      log::Debug("API Server component's structure is not expected");
      continue;
    }
    const std::vector<std::string> tags{"component:" + name};
    for (const auto& cond : conditions) {
      const std::string type = Str(cond, "type");
      if (type != "Healthy") {
        log::Debugf("Condition %q not supported", type);
        continue;
      }
      const std::string status = Str(cond, "status");
      if (status == "True") {
        sender.ServiceCheck(kControlPlane, ServiceCheckStatus::OK, "", tags, Str(cond, "message"));
      } else if (status == "False") {
        std::string msg = Str(cond, "error");
        if (msg.empty()) msg = Str(cond, "message");
        sender.ServiceCheck(kControlPlane, ServiceCheckStatus::Critical, "", tags, msg);
      } else {
        sender.ServiceCheck(kControlPlane, ServiceCheckStatus::Unknown, "", tags, "");
      }
    }
  }
  return {};
}

// Asks for readiness and sends one check. An error gives Critical with its message; a plain "not
// ready" carries no error, so the text is "unknown error".
void KubeASCheck::controlPlaneHealthCheck(aggregator::Sender& sender) {
  auto ready = ac->IsAPIServerReady(util::Background());
  if (ready && *ready) {
    sender.ServiceCheck(kControlPlane, ServiceCheckStatus::OK, "", {}, "ok");
    return;
  }
  const std::string msg = !ready && ready.error() ? ready.error().message() : "unknown error";
  sender.ServiceCheck(kControlPlane, ServiceCheckStatus::Critical, "", {}, msg);
}

// The path depends on the API level found when the client was created; a level that is neither of
// the two gives an error without a request.
std::expected<Object, util::Error> KubeASCheck::retrieveOShiftClusterQuotas() {
  std::string path;
  if (oshiftAPILevel == apiserver::ToString(apiserver::OpenShiftAPILevel::NewAPIGroups)) {
    path = "/apis/quota.openshift.io/v1/clusterresourcequotas/";
  } else if (oshiftAPILevel == apiserver::ToString(apiserver::OpenShiftAPILevel::LegacyOAPI)) {
    path = "/oapi/v1/clusterresourcequotas/";
  } else {
    return std::unexpected(util::MakeError("OpenShift APIs unavailable"));
  }
  Object list;
  if (auto err = ac->GetRESTObject(path, &list)) return std::unexpected(err);
  return list;
}

// Sends limit, used and remaining for the quota as a whole, then for each namespace it applies to.
void KubeASCheck::reportClusterQuotas(const Object& list, aggregator::Sender& sender) {
  const Object& items = Field(list, "items");
  if (!items.is_array()) return;
  for (const auto& quota : items) {
    const std::vector<std::string> tags{"clusterquota:" + Str(Field(quota, "metadata"), "name")};
    const Object& total = Field(Field(quota, "status"), "total");
    const auto remaining = computeQuotaRemaining(Field(total, "hard"), Field(total, "used"));
    reportQuota(sender, "openshift.clusterquota", "limit", Field(total, "hard"), tags);
    reportQuota(sender, "openshift.clusterquota", "used", Field(total, "used"), tags);
    reportRemaining(sender, "openshift.clusterquota", remaining, tags);
    const Object& namespaces = Field(Field(quota, "status"), "namespaces");
    if (!namespaces.is_array()) continue;
    for (const auto& ns : namespaces) {
      std::vector<std::string> nsTags = tags;
      nsTags.push_back("kube_namespace:" + Str(ns, "namespace"));
      const Object& st = Field(ns, "status");
      reportQuota(sender, "openshift.appliedclusterquota", "limit", Field(st, "hard"), nsTags);
      reportQuota(sender, "openshift.appliedclusterquota", "used", Field(st, "used"), nsTags);
      // The remaining figure is the quota-wide one, since namespaces draw on the same total. With
      // 8.5 CPUs left overall, every namespace reports 8.5, whatever its own usage.
      reportRemaining(sender, "openshift.appliedclusterquota", remaining, nsTags);
    }
  }
}

// Resumes from the token in the ConfigMap, collects, then stores the new position in memory and in
// the ConfigMap for the next run.
std::expected<std::vector<std::shared_ptr<Object>>, util::Error> KubeASCheck::eventCollectionCheck() {
  auto token = ac->GetTokenFromConfigmap("event");
  if (token.err) return std::unexpected(token.err);
  std::string resVer = token.value;
  // An empty stored token falls back to the position this process remembers. On a first run both
  // are empty, and the empty version is passed on.
  if (resVer.empty() && !eventCollection.LastResVer.empty()) {
    (void)log::Errorf("Resource Version stored in the ConfigMap is incorrect. Will resume collecting from %s",
                      eventCollection.LastResVer);
    resVer = eventCollection.LastResVer;
  }
  // The timeout is passed in whole seconds and the division truncates: 2000 ms becomes 2, 999 ms
  // becomes 0.
  auto got = ac->RunEventCollection(resVer, token.time, instance.EventCollectionTimeoutMs / 1000,
                                    instance.MaxEventCollection, instance.ResyncPeriodEvents, ignoredEvents);
  eventCollection.LastResVer = got.resourceVersion;
  eventCollection.LastTime = got.lastListTime;
  if (got.err) {
    Warnf("Could not collect events from the api server: %s", got.err);
    return std::unexpected(got.err);
  }
  // A failed store is just a warning, because the events are already in hand and the position is
  // kept in memory.
  if (auto err = ac->UpdateTokenInConfigmap("event", eventCollection.LastResVer, eventCollection.LastTime)) {
    Warnf("Could not store the LastEventToken in the ConfigMap: %s", err);
  }
  return std::move(got.events);
}

check::CheckPtr KubernetesASFactory() { return std::make_shared<KubeASCheck>(); }

void Register() { RegisterCheck(std::string(kCheckName), KubernetesASFactory); }

}  // namespace kelvane::collector::corechecks::cluster::kubernetesapiserver
