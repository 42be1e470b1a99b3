/*
 * Exercises the check from configuration to event collection, mostly by calling its public steps
 * directly instead of going through Run. Parsing and reporting get literal JSON and a FakeSender
 * that records what was sent. Bundling tests build events with Ev and compare the finished text,
 * tags and host. Tests that need an API server start a Standin in a temporary directory, put
 * objects into it and point a client at it. Run itself is covered on two paths that return before
 * a client is needed.
 */
#include "pkg/collector/corechecks/cluster/kubernetesapiserver/kubernetesapiserver_impl.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "pkg/aggregator/aggregator_testutil.h"
#include "pkg/collector/check/sender_testutil.h"
#include "pkg/collector/corechecks/cluster/instance_testutil.h"
#include "pkg/config/keys.h"
#include "pkg/util/exec_tempdir_testutil.h"
#include "pkg/util/kubernetes/apiserver/standin_testutil.h"
#include "pkg/util/log/logtest.h"
#include "pkg/util/rfc3339.h"

namespace kelvane::collector::corechecks::cluster::kubernetesapiserver {
namespace {

using check::FakeSender;
using metrics::ServiceCheckStatus;
using Tags = std::vector<std::string>;

// Covers the selector text built from filters, then the values Configure leaves behind for absent,
// zero and explicit settings.
TEST(ConfigTest, FiltersAndDefaults) {
  EXPECT_EQ(convertFilter({"FailedScheduling", "involvedObject.kind!=Pod"}),
            "reason!=FailedScheduling,involvedObject.kind!=Pod");
  EXPECT_EQ(convertFilter({"Unhealthy"}), "reason!=Unhealthy");
  EXPECT_EQ(convertFilter({"type=Warning"}), "type=Warning");
  EXPECT_EQ(convertFilter({}), "");

  struct Case {
    std::string yaml;
    int64_t timeoutMs, maxEvents, seconds;
  };
  // The last column is the whole-second timeout that event collection receives. Absent and
  // explicit 0 both become 2000 ms, or 2 seconds; 999 is kept as it is and truncates to 0; 1500
  // truncates to 1.
  for (const auto& c :
       std::vector<Case>{{"{}", 2000, 300, 2},
                         {"kubernetes_event_read_timeout_ms: 0\nmax_events_per_run: 0", 2000, 300, 2},
                         {"kubernetes_event_read_timeout_ms: 999", 999, 300, 0},
                         {"kubernetes_event_read_timeout_ms: 1500\nmax_events_per_run: 7", 1500, 7, 1}}) {
    KubeASCheck k;
    ASSERT_FALSE(k.Configure(c.yaml, "{}", "test")) << c.yaml;
    EXPECT_EQ(k.instance.EventCollectionTimeoutMs, c.timeoutMs);
    EXPECT_EQ(k.instance.MaxEventCollection, c.maxEvents);
    EXPECT_EQ(k.instance.EventCollectionTimeoutMs / 1000, c.seconds);
    EXPECT_EQ(k.instance.ResyncPeriodEvents, 300);
    EXPECT_TRUE(k.instance.UseComponentStatus);
    EXPECT_TRUE(k.instance.CollectOShiftQuotas);
  }
  KubeASCheck bad;
  // Text where an integer belongs must make Configure fail, not fall back to the default.
  EXPECT_TRUE(bad.Configure("max_events_per_run: many", "{}", "test"));
}

// Feeds one list holding every branch of the parser, so the order of the components matters: the
// nameless one is next to last, to show that earlier results survive and "after" is not reached.
TEST(ComponentStatusTest, StatusesAndMessages) {
  KubeASCheck k;
  FakeSender s;
  auto list = Object::parse(R"({"items": [
    {"metadata": {"name": "scheduler"}, "conditions": [{"type": "Healthy", "status": "False",
       "message": "m", "error": "connection refused"}]},
    {"metadata": {"name": "etcd-0"}, "conditions": [{"type": "Healthy", "status": "True", "message": "ok"},
                                                     {"type": "Other", "status": "True"}]},
    {"metadata": {"name": "cm"}, "conditions": [{"type": "Healthy", "status": "Unknown", "message": "x"}]},
    {"metadata": {"name": "nocond"}},
    {"metadata": {"name": "onlymsg"}, "conditions": [{"type": "Healthy", "status": "False", "message": "down"}]},
    {"metadata": {}},
    {"metadata": {"name": "after"}, "conditions": [{"type": "Healthy", "status": "True"}]}]})");
  auto err = k.parseComponentStatus(s, list);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "metadata structure has changed. Not collecting API Server's Components status");
  auto sc = s.ServiceChecks();
  // Seven components give four checks: scheduler, etcd-0, cm and onlymsg. "nocond" is skipped for
  // lack of conditions, the nameless one stops the pass, and the "Other" condition of etcd-0 adds
  // nothing.
  ASSERT_EQ(sc.size(), 4u);
  EXPECT_EQ(sc[0].status, ServiceCheckStatus::Critical);
  // The scheduler has both an "error" and a "message"; for a failed condition the error wins.
  // "onlymsg" below shows the message used when there is no error.
  EXPECT_EQ(sc[0].message, "connection refused");
  EXPECT_EQ(sc[0].tags, (Tags{"component:scheduler"}));
  EXPECT_EQ(sc[1].status, ServiceCheckStatus::OK);
  EXPECT_EQ(sc[1].message, "ok");
  EXPECT_EQ(sc[2].status, ServiceCheckStatus::Unknown);
  // An Unknown status drops the message, although the input carries "x".
  EXPECT_EQ(sc[2].message, "");
  EXPECT_EQ(sc[3].message, "down");
  for (const auto& c : sc) EXPECT_EQ(c.name, "kube_apiserver_controlplane.up");
}

// Uses mixed units and uneven keys: cpu has a limit and a usage, limits.cpu is overused, and pods
// has a usage but no limit.
TEST(QuotaTest, RemainingIsExactAndNamespacesGetTheQuotaWideFigure) {
  KubeASCheck k;
  FakeSender s;
  auto list = Object::parse(R"({"items": [{"metadata": {"name": "q1"}, "status": {
    "total": {"hard": {"cpu": "10", "limits.cpu": "4"}, "used": {"cpu": "1500m", "pods": "4", "limits.cpu": "5"}},
    "namespaces": [{"namespace": "shop", "status": {"hard": {"cpu": "10"}, "used": {"cpu": "9"}}}]}}]})");
  k.reportClusterQuotas(list, s);
  std::map<std::string, double> got;
  for (const auto& m : s.Metrics()) {
    // Keys the metrics by name plus the second tag, if there is one. The quota tag comes first and
    // the namespace tag second, so namespace metrics do not overwrite the quota-wide ones.
    got[m.name + (m.tags.size() > 1 ? "|" + m.tags[1] : "")] = m.value;
    EXPECT_EQ(m.tags[0], "clusterquota:q1");
  }
  EXPECT_EQ(got["openshift.clusterquota.cpu.limit"], 10);
  EXPECT_EQ(got["openshift.clusterquota.cpu.used"], 1.5);
  EXPECT_EQ(got["openshift.clusterquota.pods.used"], 4);
  // 10 minus 1500m is 8.5, compared exactly as a double. Next, 4 minus 5 stays negative instead of
  // being cut to 0, and pods, having no limit, gets no remaining metric.
  EXPECT_EQ(got["openshift.clusterquota.cpu.remaining"], 8.5);
  EXPECT_EQ(got["openshift.clusterquota.limits.cpu.remaining"], -1);
  EXPECT_EQ(got.count("openshift.clusterquota.pods.remaining"), 0u);
  // The namespace's own numbers would give 10 minus 9, or 1. Expecting 8.5 pins down that the
  // quota-wide figure is sent.
  EXPECT_EQ(got["openshift.appliedclusterquota.cpu.remaining|kube_namespace:shop"], 8.5);
  EXPECT_EQ(got["openshift.appliedclusterquota.cpu.used|kube_namespace:shop"], 9);
  // This level matches neither known API, so the call must fail before it uses the client, which
  // is null here.
  k.oshiftAPILevel = "no API";
  auto q = k.retrieveOShiftClusterQuotas();
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message(), "OpenShift APIs unavailable");
}

// Builds an event in the API's JSON shape. The source component follows from the kind:
// "deployment-controller" for a Deployment, "kubelet" for the rest. The default times span 22:00
// to 22:10, which the expected texts rely on.
std::shared_ptr<Object> Ev(const std::string& uid, const std::string& kind, const std::string& ns,
                           const std::string& name, const std::string& reason, const std::string& msg, int count,
                           const std::string& type = "Warning", const std::string& host = "",
                           const std::string& first = "2023-11-14T22:00:00Z",
                           const std::string& last = "2023-11-14T22:10:00Z") {
  return std::make_shared<Object>(
      Object{{"involvedObject", {{"uid", uid}, {"kind", kind}, {"namespace", ns}, {"name", name}}},
             {"reason", reason},
             {"message", msg},
             {"count", count},
             {"type", type},
             {"source", {{"component", kind == "Deployment" ? "deployment-controller" : "kubelet"}, {"host", host}}},
             {"firstTimestamp", first},
             {"lastTimestamp", last}});
}

class BundleTest : public ::testing::Test {
 protected:
  // Event texts show times in the host's zone, so the zone is fixed to UTC; otherwise the expected
  // strings would depend on the machine running the test.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

// Adds three events of one pod with two distinct actions and checks every part of the resulting
// event.
TEST_F(BundleTest, ActionsSummedPerBundleWithTextAndTags) {
  auto b = newKubernetesEventBundler(*Ev("u1", "Pod", "shop", "crash-1", "BackOff", "back-off", 3));
  ASSERT_FALSE(b.addEvent(Ev("u1", "Pod", "shop", "crash-1", "BackOff", "back-off", 3, "Warning", "node-1")));
  ASSERT_FALSE(b.addEvent(Ev("u1", "Pod", "shop", "crash-1", "BackOff", "back-off", 2, "Warning", "node-1",
                             "2023-11-14T22:01:00Z", "2023-11-14T22:05:00Z")));
  ASSERT_FALSE(b.addEvent(Ev("u1", "Pod", "shop", "crash-1", "Failed", "boom", 1, "Warning", "node-1")));
  // 3 plus 2 makes 5. The event given to newKubernetesEventBundler also has count 3 but is not
  // counted, so it must be added through addEvent like the others.
  EXPECT_EQ(b.countByAction.at("**BackOff**: back-off\n"), 5);
  ProviderIDCache cache;
  // Counts the lookups, to prove that later formatting takes the provider ID from the cache.
  int asked = 0;
  auto lookup = [&](const std::string& node) {
    asked++;
    return node == "node-1" ? std::string("i-0abc12") : std::string();
  };
  auto ev = b.formatEvents("prod", cache, lookup);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Title, "Events from the Pod shop/crash-1");
  EXPECT_EQ(ev->AlertType, "warning");
  EXPECT_EQ(ev->Host, "node-1-prod");
  EXPECT_EQ(ev->Ts, 1699999800);  // the largest last timestamp (22:10)
  EXPECT_EQ(ev->Text,
            "%%% \n5 **BackOff**: back-off\n 1 **Failed**: boom\n \n _Events emitted by the kubelet seen at "
            "2023-11-14 22:10:00 +0000 UTC since 2023-11-14 22:00:00 +0000 UTC_ \n\n %%%");
  EXPECT_EQ(ev->Tags, (Tags{"source_component:kubelet", "kubernetes_kind:Pod", "name:crash-1", "pod_name:crash-1",
                            "host_provider_id:i-0abc12", "namespace:shop", "kube_namespace:shop"}));
  EXPECT_EQ(ev->AggregationKey, "kubernetes_apiserver:u1");
  EXPECT_EQ(ev->SourceTypeName, "kubernetes");
  EXPECT_EQ(ev->EventType, "kubernetes_apiserver");
  EXPECT_EQ(ev->Priority, "normal");
  ASSERT_TRUE(b.formatEvents("", cache, lookup));
  EXPECT_EQ(asked, 1);  // cached
  // With an empty cluster name the host is the bare node name, without the "-prod" suffix seen
  // above.
  EXPECT_EQ(b.formatEvents("", cache, lookup)->Host, "node-1");
}

// Covers the four reasons for addEvent to refuse an event (null, no kind, no reason, another
// object's UID), then how the kind and type of an object shape the result.
TEST_F(BundleTest, RefusedEventsAndKinds) {
  auto b = newKubernetesEventBundler(*Ev("u1", "Pod", "shop", "p", "R", "m", 1));
  EXPECT_EQ(b.addEvent(nullptr).message(), "could not retrieve some parent attributes of the event");
  EXPECT_EQ(b.addEvent(Ev("u1", "", "shop", "p", "R", "m", 1)).message(),
            "could not retrieve some parent attributes of the event");
  EXPECT_EQ(b.addEvent(Ev("u1", "Pod", "shop", "p", "", "m", 1)).message(),
            "could not retrieve some attributes of the event");
  EXPECT_EQ(b.addEvent(Ev("u2", "Pod", "shop", "p", "R", "m", 1)).message(), "mismatching Object UIDs: u2 != u1");
  ProviderIDCache cache;
  // The refused events left nothing in the bundle, so there is nothing to format and an error
  // comes back.
  EXPECT_EQ(b.formatEvents("", cache, nullptr).error().message(), "no event to export");

  // "Error" and "Normal" both map to "info"; it is the type "Warning" that gives the alert type
  // "warning" in the test above.
  EXPECT_EQ(newKubernetesEventBundler(*Ev("u", "Pod", "", "p", "R", "m", 1, "Error")).alertType, "info");
  EXPECT_EQ(newKubernetesEventBundler(*Ev("u", "Pod", "", "p", "R", "m", 1, "Normal")).alertType, "info");

  auto d = newKubernetesEventBundler(*Ev("d", "Deployment", "shop", "web", "ScalingReplicaSet", "up", 1, "Normal"));
  ASSERT_FALSE(d.addEvent(Ev("d", "Deployment", "shop", "web", "ScalingReplicaSet", "up", 0, "Normal", "node-9")));
  auto ev = d.formatEvents("prod", cache, nullptr);
  // The event names node-9 as its source host, yet a Deployment's event carries no host. The tags
  // likewise have no provider ID.
  EXPECT_EQ(ev->Host, "");
  EXPECT_EQ(ev->Tags, (Tags{"source_component:deployment-controller", "kubernetes_kind:Deployment", "name:web",
                            "kube_deployment:web", "namespace:shop", "kube_namespace:shop"}));
  // An action with count 0 is still listed, with the 0 in front.
  EXPECT_NE(ev->Text.find("0 **ScalingReplicaSet**: up\n"), std::string::npos);

  // A Node has no namespace, so the title shows the bare name without a "namespace/" prefix, and
  // no namespace tag may appear.
  auto n = newKubernetesEventBundler(*Ev("n", "Node", "", "node-1", "NodeReady", "ready", 1, "Normal"));
  ASSERT_FALSE(n.addEvent(Ev("n", "Node", "", "node-1", "NodeReady", "ready", 1, "Normal")));
  ev = n.formatEvents("", cache, nullptr);
  EXPECT_EQ(ev->Title, "Events from the Node node-1");
  for (const auto& t : ev->Tags) EXPECT_FALSE(t.starts_with("namespace:")) << t;
}

// Three events share one UID. The normal and the warning event must end up in separate bundles,
// since one event can carry just one alert type; the third has no kind and cannot be bundled.
TEST_F(BundleTest, NormalAndWarningOfOneObjectAreTwoEvents) {
  KubeASCheck k;
  // Replaces the default lookup, which would go to an API server.
  k.providerIDLookup = [](const std::string&) { return std::string(); };
  FakeSender s;
  k.processEvents(s, {Ev("u1", "Pod", "shop", "p", "Scheduled", "ok", 1, "Normal"),
                      Ev("u1", "Pod", "shop", "p", "BackOff", "bad", 1, "Warning"),
                      Ev("u1", "", "shop", "p", "BackOff", "bad", 1, "Warning")});
  auto evs = s.Events();
  ASSERT_EQ(evs.size(), 2u);
  // The same aggregation key ties the two events to one object, even though their alert types
  // differ.
  EXPECT_EQ(evs[0].AggregationKey, evs[1].AggregationKey);
  EXPECT_NE(evs[0].AlertType, evs[1].AlertType);
  // The refused third event shows up as a single warning and does not stop the other two.
  EXPECT_EQ(k.GetWarnings().size(), 1u);
}

class RunTest : public aggregator::testutil::AggregatorFixture {
 protected:
  void SetUp() override {
    AggregatorFixture::SetUp();
    Init();
  }
};

// Both paths end before a client is created. The check is not configured, so LeaderSkip keeps its
// default of false and the leader election setting is looked at.
TEST_F(RunTest, FleetwardAndLeaderElectionPaths) {
  auto s = std::make_shared<FakeSender>();
  KubeASCheck k;
  // The sender is registered under the check's own ID, because Run asks the aggregator for a
  // sender by that ID.
  ASSERT_FALSE(aggregator::SetSender(s, k.ID()));
  config::Global().Set("fleetward.enabled", true);
  EXPECT_FALSE(k.Run());
  // The commit count rises on each early return: 1 after the quiet Fleetward exit, 2 after the
  // leader election error.
  EXPECT_EQ(s->Commits(), 1);
  config::Global().Set("fleetward.enabled", false);
  config::Global().Set("leader_election", false);
  auto err = k.Run();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "Leader Election not enabled. Not running Kubernetes API Server check or collecting Kubernetes Events.");
  EXPECT_EQ(s->Commits(), 2);
  EXPECT_TRUE(s->Metrics().empty());
}

// Simulates a ConfigMap whose token was lost while the process still remembers its position.
TEST(EventCollectionTest, EmptyStoredTokenResumesFromTheOneInMemory) {
  const std::string dir = kelvane::testutil::MakeExecTempDir("kas-ev");
  ASSERT_FALSE(dir.empty());
  {
    apiserver::testutil::Standin st(dir + "/api", "t0ken");
    ASSERT_TRUE(st.ok());
    config::Global().Set("kube_resources_namespace", std::string("kelvane"));
    auto ev = [](const std::string& name) {
      return Object{{"metadata", {{"name", name}, {"namespace", "shop"}}},
                    {"involvedObject", {{"kind", "Pod"}, {"name", "web"}, {"uid", "u"}, {"namespace", "shop"}}},
                    {"reason", "BackOff"},
                    {"message", "m"},
                    {"type", "Warning"},
                    {"count", 1}}
          .dump();
    };
    // The order of the three puts sets up the test: "old" comes before the version kept in rv and
    // "new" after it, so resuming from rv must return "new" alone.
    st.Put("events", ev("old"));
    const long rv =
        st.Put("configmaps",
               Object{{"metadata", {{"name", "zephreltoken"}, {"namespace", "kelvane"}}},
                      {"data", {{"event.tokenKey", ""}, {"event.tokenTimestamp", util::FormatRFC3339(util::Now())}}}}
                   .dump());
    st.Put("events", ev("new"));
    KubeASCheck k;
    // 1000 ms is one whole second after the division; a smaller value would reach the collection
    // as 0.
    ASSERT_FALSE(k.Configure("kubernetes_event_read_timeout_ms: 1000", "{}", "test"));
    // Run normally creates the client. The test calls eventCollectionCheck directly, so it has to
    // fill `ac` itself.
    k.ac = std::make_shared<apiserver::APIClient>(10);
    auto cl = apiserver::Client::New(st.Config());
    ASSERT_TRUE(cl);
    k.ac->Cl = *cl;
    k.eventCollection.LastResVer = std::to_string(rv);
    auto got = k.eventCollectionCheck();
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 1u);  // watched from the token in memory: only the newer event
    EXPECT_EQ((*(*got)[0])["metadata"]["name"], "new");
    // The position must move past rv in memory, and the ConfigMap must hold that same value
    // afterwards, replacing the empty token.
    EXPECT_GT(std::stol(k.eventCollection.LastResVer), rv);
    auto cm = (*cl)->Get(apiserver::kConfigMaps, "kelvane", "zephreltoken");
    ASSERT_TRUE(cm);
    EXPECT_EQ((*cm)["data"]["event.tokenKey"], k.eventCollection.LastResVer);
  }
  std::filesystem::remove_all(dir);
}

// Reads three nodes: one with a provider ID, one without and one that does not exist. The last two
// give an empty string and differ in what they log.
TEST(ProviderIDTest, TheNodeOrOneWarning) {
  const std::string dir = kelvane::testutil::MakeExecTempDir("kas-pid");
  ASSERT_FALSE(dir.empty());
  {
    apiserver::testutil::Standin st(dir + "/api", "t0ken");
    ASSERT_TRUE(st.ok());
    st.Put("nodes", R"({"metadata": {"name": "n1"}, "spec": {"providerID": "aws:///eu-west-1a/i-0abc"}})");
    st.Put("nodes", R"({"metadata": {"name": "n2"}, "spec": {}})");
    auto cl = apiserver::Client::New(st.Config());
    ASSERT_TRUE(cl);
    apiserver::APIClient ac(10);
    ac.Cl = *cl;
    // Logging is global state, so it is reset before the recorder goes in and again at the end,
    // keeping other tests out of this one's records.
    log::logtest::ResetForTest();
    auto rec = std::make_shared<log::logtest::Recorder>();
    log::SetupLogger(rec, "info");
    EXPECT_EQ(hostProviderIDOf(ac, "n1"), "i-0abc");
    EXPECT_EQ(hostProviderIDOf(ac, "n2"), "");
    EXPECT_EQ(rec->Messages(), (std::vector<std::string>{"ProviderID not found"}));
    EXPECT_EQ(hostProviderIDOf(ac, "gone"), "");
    auto records = rec->Records();
    // The node read's own error, then the check's warning.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].level, log::LogLevel::Error);
    EXPECT_TRUE(records[1].message.starts_with("Can't get node from the API server: ")) << records[1].message;
    EXPECT_EQ(records[2].level, log::LogLevel::Warn);
    EXPECT_TRUE(records[2].message.starts_with("Can't get node from API Server: ")) << records[2].message;
    log::logtest::ResetForTest();
  }
  std::filesystem::remove_all(dir);
}

// "skip_leader_election" in every spelling, read as the other cluster
// checks read it.
TEST(KubeASConfigTest, LeaderSkipSpellings) {
  // The spellings come from a shared table, so a change there applies to this check as well.
  for (const auto& c : kLeaderSkipSpellings) {
    SCOPED_TRACE(c.yaml);
    KubeASCheck k;
    const util::Error err = k.Configure(c.yaml, "{}", "test");
    // An entry with no wanted value marks a spelling that has to be rejected, with exactly the
    // error text below.
    if (c.want) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(k.instance.LeaderSkip, *c.want);
    } else {
      EXPECT_EQ(err.message(), "yaml: cannot read skip_leader_election as a boolean");
    }
  }
}

}  // namespace
}  // namespace kelvane::collector::corechecks::cluster::kubernetesapiserver
