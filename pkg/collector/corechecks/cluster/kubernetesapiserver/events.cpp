// Kubernetes events bundled per involved object and type into events.
#include <ctime>

#include "pkg/collector/corechecks/cluster/kubernetesapiserver/kubernetesapiserver_impl.h"
#include "pkg/util/hostname/hostname.h"
#include "pkg/util/kubernetes/clustername/clustername.h"
#include "pkg/util/kubernetes/owners.h"
#include "pkg/util/log/log.h"
#include "pkg/util/rfc3339.h"
#include "pkg/util/strfmt.h"

namespace kelvane::collector::corechecks::cluster::kubernetesapiserver {

namespace {

// Reads an RFC 3339 field as Unix seconds, keeping any fraction. A missing or unparsable time
// becomes 0, which the max in addEvent then ignores in favour of any later time.
double Seconds(const Object& o, const char* key) {
  const std::string s = Str(o, key);
  if (s.empty()) return 0;
  auto t = util::ParseRFC3339(s);
  if (!t) return 0;
  return std::chrono::duration<double>(t->time_since_epoch()).count();
}

// The type is part of the key so that Normal and Warning events of one object land in separate
// bundles. addEvent checks only the UID, so the single alertType of a bundle relies on this key.
std::string BundleKey(const Object& e) {
  return util::Sprintf("%s/%s", Str(Field(e, "involvedObject"), "uid"), Str(e, "type"));
}

}  // namespace

// Drops the fraction of a second and formats in the host's time zone; 0 therefore shows as the
// start of 1970.
std::string LocalTimeText(double seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z %Z", &tm);
  return buf;
}

// Fixes the UID, component and alert type from the first event of a bundle. The event itself is
// not added; the caller still has to pass it to addEvent.
kubernetesEventBundle newKubernetesEventBundler(const Object& event) {
  kubernetesEventBundle b;
  b.objUID = Str(Field(event, "involvedObject"), "uid");
  b.component = Str(Field(event, "source"), "component");
  const std::string type = Str(event, "type");
  if (type == "Normal") {
    b.alertType = "info";
  } else if (type == "Warning") {
    b.alertType = "warning";
  } else {
    log::Debugf("Unknown event type '%s'", type);
    b.alertType = "info";
  }
  return b;
}

// All checks come before the first change, so a rejected event leaves the bundle as it was. An
// empty Error means success.
util::Error kubernetesEventBundle::addEvent(const std::shared_ptr<Object>& event) {
  if (!event || Str(Field(*event, "involvedObject"), "kind").empty()) {
    return util::MakeError("could not retrieve some parent attributes of the event");
  }
  const Object& e = *event;
  const Object& obj = Field(e, "involvedObject");
  if (Str(e, "reason").empty() || Str(e, "message").empty() || Str(obj, "name").empty()) {
    return util::MakeError("could not retrieve some attributes of the event");
  }
  if (Str(obj, "uid") != objUID) return util::Errorf("mismatching Object UIDs: %s != %s", Str(obj, "uid"), objUID);
  events.push_back(event);
  namespace_ = Str(obj, "namespace");
  timeStamp = Seconds(e, "firstTimestamp");
  lastTimestamp = std::max(lastTimestamp, Seconds(e, "lastTimestamp"));
  const Object& count = Field(e, "count");
  // Events with the same reason and message share one entry and their counts add up: 3 and then 2
  // give 5. A missing count adds 0, yet still creates the entry.
  countByAction[util::Sprintf("**%s**: %s\n", Str(e, "reason"), Str(e, "message"))] +=
      count.is_number() ? count.get<int64_t>() : 0;
  kind = Str(obj, "kind");
  name = Str(obj, "name");
  // Only for these kinds is the source host taken as the node. For others nodename stays empty,
  // and the event gets neither host nor provider ID.
  if (kind == "Pod" || kind == "Node") nodename = Str(Field(e, "source"), "host");
  readableKey =
      namespace_.empty() ? util::Sprintf("%s %s", kind, name) : util::Sprintf("%s %s/%s", kind, namespace_, name);
  return {};
}

// Writes the count before each action, in the map's sorted order, so equal contents give equal
// text.
std::string formatStringIntMap(const std::map<std::string, int64_t>& m) {
  std::string out;
  for (const auto& [action, n] : m) {
    if (!out.empty()) out += " ";
    out += std::to_string(n) + " " + action;
  }
  return out;
}

std::expected<metrics::Event, util::Error> kubernetesEventBundle::formatEvents(
    const std::string& clusterName, ProviderIDCache& cache,
    const std::function<std::string(const std::string&)>& getProviderID) const {
  // Reached when every event of the bundle was rejected by addEvent, since processEvents creates
  // the bundle before adding to it.
  if (events.empty()) return std::unexpected(util::MakeError("no event to export"));
  std::vector<std::string> tags{"source_component:" + component, "kubernetes_kind:" + kind, "name:" + name};
  const auto& kinds = kubernetes::KindTagNames();
  if (auto it = kinds.find(kind); it != kinds.end()) tags.push_back(util::Sprintf("%s:%s", it->second, name));
  if (!nodename.empty()) {
    std::string id;
    if (auto cached = cache.Get(nodename)) {
      id = *cached;
    } else if (getProviderID) {
      id = getProviderID(nodename);
      // Only a found ID is cached, so a failed lookup is tried again for the next bundle on that
      // node.
      if (!id.empty()) cache.Set(nodename, id);
    }
    if (!id.empty()) tags.push_back("host_provider_id:" + id);
  }
  if (!namespace_.empty()) {
    tags.push_back("namespace:" + namespace_);
    tags.push_back("kube_namespace:" + namespace_);
  }
  metrics::Event ev;
  ev.Title = util::Sprintf("Events from the %s", readableKey);
  // The %%% lines mark the text between them as Markdown, which the bold reasons and the italic
  // footer depend on.
  ev.Text = "%%% \n" +
            util::Sprintf("%s \n _Events emitted by the %s seen at %s since %s_ \n", formatStringIntMap(countByAction),
                          component, LocalTimeText(lastTimestamp), LocalTimeText(timeStamp)) +
            "\n %%%";
  ev.Ts = static_cast<int64_t>(lastTimestamp);
  ev.Priority = std::string(metrics::kEventPriorityNormal);
  // The cluster name is appended to tell apart nodes of the same name in different clusters:
  // "node-a" in "prod" becomes "node-a-prod".
  if (!nodename.empty()) ev.Host = clusterName.empty() ? nodename : nodename + "-" + clusterName;
  ev.Tags = std::move(tags);
  ev.AlertType = alertType;
  // Built from the UID alone, so the Normal and Warning bundles of one object share an aggregation
  // key.
  ev.AggregationKey = util::Sprintf("kubernetes_apiserver:%s", objUID);
  ev.SourceTypeName = "kubernetes";
  ev.EventType = "kubernetes_apiserver";
  return ev;
}

std::string getHostProviderID(const std::string& nodeName) {
  auto c = apiserver::GetAPIClient();
  if (!c) {
    log::Warnf("Can't create client to query the API Server: %v", c.error());
    return {};
  }
  return hostProviderIDOf(**c, nodeName);
}

std::string hostProviderIDOf(apiserver::APIClient& client, const std::string& nodeName) {
  auto node = apiserver::GetNode(client, nodeName);
  if (!node) {
    log::Warnf("Can't get node from API Server: %v", node.error());
    return {};
  }
  const std::string id = Str(Field(*node, "spec"), "providerID");
  if (id.empty()) {
    log::Warn("ProviderID not found");
    return {};
  }
  const size_t slash = id.rfind('/');
  return slash == std::string::npos ? id : id.substr(slash + 1);
}

// Works in two passes, first sorting events into bundles, then sending one event per bundle. A bad
// event or bundle is warned about and skipped without stopping the rest.
void KubeASCheck::processEvents(aggregator::Sender& sender, const std::vector<std::shared_ptr<Object>>& events) {
  std::map<std::string, kubernetesEventBundle> bundles;
  for (const auto& e : events) {
    // Has to precede BundleKey, which takes a reference to the object.
    if (!e) {
      Warnf("Error while bundling events, %s.",
            util::MakeError("could not retrieve some parent attributes of the event"));
      continue;
    }
    const std::string key = BundleKey(*e);
    auto it = bundles.find(key);
    if (it == bundles.end()) it = bundles.emplace(key, newKubernetesEventBundler(*e)).first;
    if (auto err = it->second.addEvent(e)) Warnf("Error while bundling events, %s.", err);
  }
  std::string host;
  // If the hostname cannot be read, host stays empty and the cluster name lookup still runs with
  // it.
  if (auto hd = hostname::GetHostnameData(util::Background())) host = hd->Hostname;
  const std::string clusterName = clustername::GetClusterName(util::Background(), host);
  for (const auto& [key, b] : bundles) {
    auto ev = b.formatEvents(clusterName, providerIDCache, providerIDLookup);
    if (!ev) {
      Warnf("Error while formatting bundled events, %s. Not submitting", ev.error());
      continue;
    }
    sender.Event(std::move(*ev));
  }
}

}  // namespace kelvane::collector::corechecks::cluster::kubernetesapiserver
