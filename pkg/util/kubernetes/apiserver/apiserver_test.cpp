#include "pkg/util/kubernetes/apiserver/apiserver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/util/nlohmann/json.h"

#include <filesystem>
#include <functional>
#include <thread>

#include "pkg/config/keys.h"
#include "pkg/util/cache/cache.h"
#include "pkg/util/exec_tempdir_testutil.h"
#include "pkg/util/kubernetes/apiserver/servicemapper.h"
#include "pkg/util/kubernetes/apiserver/standin_testutil.h"
#include "pkg/util/rfc3339.h"

namespace kelvane::apiserver {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

class APIClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kelvane::testutil::MakeExecTempDir("kapi-api");
    standin_ = std::make_unique<testutil::Standin>(dir_ + "/api", "t0ken");
    ASSERT_TRUE(standin_->ok());
    auto& cfg = config::Global();
    // The kubeconfig has to be in place before anything connects, because getClientConfig reads
    // the path during the attempt. Setting it also keeps the in-cluster branch out of these tests.
    cfg.Set("kubernetes_kubeconfig_path", standin_->WriteKubeconfig(dir_ + "/kubeconfig"));
    cfg.Set("kube_resources_namespace", std::string("kelvane"));
    cfg.Set("kubernetes_collect_metadata_tags", true);
    ResetAPIClientForTest();
  }
  void TearDown() override {
    ResetAPIClientForTest();
    // Cleared here as well because a test may set the flag and end without lowering it, and the
    // next test would then run every probe.
    isDiagnose = false;
    config::Global().Set("kubernetes_kubeconfig_path", std::string());
    standin_.reset();
    fs::remove_all(dir_);
  }
  // Connects a client of its own, bypassing the shared instance and its retrier, so a failure
  // appears at once and no back-off applies.
  std::shared_ptr<APIClient> Connected() {
    auto c = std::make_shared<APIClient>(10);
    auto err = c->connect();
    EXPECT_FALSE(err) << err.message();
    return c;
  }
  std::string dir_;
  std::unique_ptr<testutil::Standin> standin_;
};

// Checks which probe ends the run. With tags off, denying pods does no harm because only events
// are probed. With nodes and services both denied, only services is reported, since it is probed
// earlier and its failure stops the rest.
TEST_F(APIClientTest, PermissionProbes) {
  struct Case {
    std::vector<std::string> denied;
    bool diagnose, metadataTags;
    std::string want;  // the error's start, or "" for none
  } cases[] = {
      {{}, false, true, ""},
      {{"events"}, false, true, "check resources failed: event collection: \"events is forbidden"},
      {{"pods"}, false, false, ""},
      {{"events", "pods"}, false, true, "check resources failed: event collection: "},
      {{"nodes", "services"}, false, true, "check resources failed: service collection: "},
  };
  for (const auto& c : cases) {
    for (const auto& r : c.denied) standin_->Deny(r, "list");
    config::Global().Set("kubernetes_collect_metadata_tags", c.metadataTags);
    isDiagnose = c.diagnose;
    // A new client for every case: one that has connected returns early from connect and would not
    // probe again.
    APIClient cl(10);
    auto err = cl.connect();
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_THAT(err.message(), ::testing::StartsWith(c.want));
      // Messages are joined with a comma and a space, so the absence of that separator shows that
      // just one probe failed before the run stopped.
      EXPECT_EQ(err.message().find(", "), std::string::npos) << "one probe only: " << err.message();
    }
    // The permission is given back so that a denial does not leak into the next case.
    for (const auto& r : c.denied) standin_->Allow(r, "list");
  }
  config::Global().Set("kubernetes_collect_metadata_tags", true);

  // During the self-diagnosis every probe runs; the messages in probe order.
  standin_->Deny("events", "list");
  standin_->Deny("pods", "list");
  // Services stay allowed between the two denied kinds, so the expected text has events followed
  // directly by pods. This shows that the run went on past the first failure.
  isDiagnose = true;
  APIClient cl(10);
  auto err = cl.connect();
  EXPECT_THAT(err.message(), ::testing::MatchesRegex("check resources failed: event collection: \".*\", pod collection: \".*\""));
}

// The version the connection reports is the typed client's own (core
// group, "v1"); a client set up for none has no version to report.
TEST_F(APIClientTest, ConnectedVersion) {
  auto c = Connected();
  ASSERT_TRUE(c->Cl);
  // An empty group together with a version is the combination that the version check in connect
  // must accept.
  EXPECT_EQ(c->Cl->config().apiGroup, "");
  EXPECT_EQ(c->Cl->config().apiVersion, "v1");
}

// Every lister lists its kind in every namespace; a refused list is its
// refusal.
TEST_F(APIClientTest, Listers) {
  auto c = Connected();
  struct Case {
    std::string resource;
    bool namespaced;
    std::function<std::expected<std::vector<Object>, util::Error>()> list;
  } cases[] = {
      {"daemonsets", true, [&] { return c->GetDaemonSets(); }},
      {"replicasets", true, [&] { return c->GetReplicaSets(); }},
      {"deployments", true, [&] { return c->GetDeployments(); }},
      {"statefulsets", true, [&] { return c->GetStatefulSets(); }},
      {"jobs", true, [&] { return c->GetJobs(); }},
      {"cronjobs", true, [&] { return c->GetCronJobsV1(); }},
      {"ingresses", true, [&] { return c->GetIngressesNetV1(); }},
      {"secrets", true, [&] { return c->GetSecrets(); }},
      {"persistentvolumeclaims", true, [&] { return c->GetPersistentVolumeClaims(); }},
      {"persistentvolumes", false, [&] { return c->GetPersistentVolumes(); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.resource);
    // Two objects with different names are stored, in two namespaces where the kind has them. A
    // lister limited to one namespace would return one item, not two. Persistent volumes have no
    // namespace, so there the distinct names x-a and x-b keep the objects apart.
    for (const char* ns : {"a", "b"}) {
      nlohmann::json obj = {{"metadata", {{"name", std::string("x-") + ns}}}};
      if (tc.namespaced) obj["metadata"]["namespace"] = ns;
      standin_->Put(tc.resource, obj.dump());
    }
    auto items = tc.list();
    ASSERT_TRUE(items) << items.error().message();
    EXPECT_EQ(items->size(), 2u);
  }
  // The stand-in serves batch at every version.
  EXPECT_EQ(c->GetCronJobsV1B1().value_or(std::vector<Object>{}).size(), 2u);
  // Since the count above would be the same for any batch version, the version and group constants
  // are checked directly.
  EXPECT_EQ(kCronJobsV1B1.version, "v1beta1");
  EXPECT_EQ(kIngressesExtV1B1.group, "extensions");
  standin_->Deny("secrets", "list");
  auto refused = c->GetSecrets();
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("forbidden"));
  standin_->Allow("secrets", "list");

  standin_->Put("nodes", R"({"metadata":{"name":"node-a","labels":{"zone":"z1"}}})");
  auto node = GetNode(*c, "node-a");
  ASSERT_TRUE(node) << node.error().message();
  EXPECT_EQ((*node)["metadata"]["name"], "node-a");
  // A node that does not exist must keep its not-found kind on the way through GetNode, so that
  // callers can tell it from other failures.
  auto missing = GetNode(*c, "node-x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
}

// With the ZephrelMetric resource watched, its probe runs after the nodes'
// (a server that does not serve it fails it), whatever the nodes' probe gave.
TEST_F(APIClientTest, ZephrelMetricProbeAndTheOptionalClients) {
  auto& cfg = config::Global();
  cfg.Set("external_metrics_provider.use_zephrelmetric_crd", true);
  standin_->Deny("nodes", "list");
  APIClient cl(10);
  auto err = cl.connect();
  // Restored straight after connect, because the setting is process-wide and the clients made
  // below must connect without the extra probe.
  cfg.Set("external_metrics_provider.use_zephrelmetric_crd", false);
  standin_->Allow("nodes", "list");
  EXPECT_THAT(err.message(), ::testing::MatchesRegex(
                                 "check resources failed: node collection: \".*\", ZephrelMetric collection: \".*\""));

  cfg.Set("admission_controller.enabled", true);
  APIClient admission(10);
  auto ok = admission.connect();
  cfg.Set("admission_controller.enabled", false);
  EXPECT_FALSE(ok) << ok.message();
  EXPECT_TRUE(admission.VPAClient && admission.DynamicCl && admission.DiscoveryCl);
  EXPECT_TRUE(admission.CertificateSecretInformerFactory && admission.WebhookConfigInformerFactory);
  // The counterpart with default settings: the VPA client is there regardless, while the dynamic
  // client and the secret's informers appear only when enabled.
  auto plain = Connected();
  EXPECT_TRUE(plain->VPAClient);
  EXPECT_FALSE(plain->DynamicCl || plain->CertificateSecretInformerFactory);
  // Traced by character: a is copied, = becomes \=, b is copied, the comma becomes \, and c is
  // copied, then the final backslash is doubled.
  EXPECT_EQ(EscapeFieldSelectorValue("a=b,c\\"), "a\\=b\\,c\\\\");
}

// Walks the shared client through failure, diagnosis, reset and success. The order matters,
// because the retrier's state belongs to the instance and persists between the calls until a
// reset.
TEST_F(APIClientTest, GetAPIClientRetriesAndDiagnoses) {
  standin_->Deny("events", "list");
  auto first = GetAPIClient();
  ASSERT_FALSE(first.has_value());
  EXPECT_THAT(first.error().message(), HasSubstr("check resources failed: event collection"));
  // The retrier's error must be recognisable as temporary, so that callers know that asking again
  // makes sense.
  EXPECT_TRUE(retry::IsErrWillRetry(first.error()));
  // Within the back-off delay: no new attempt.
  auto requests = GetAPIClient();
  ASSERT_FALSE(requests.has_value());

  auto diag = diagnose();
  // A util::Error tests true when it holds a failure, so this expects the diagnosis to fail while
  // events are denied.
  EXPECT_TRUE(diag);
  standin_->Allow("events", "list");
  // Without the reset, the same client would still be in its back-off delay, and allowing events
  // would not show until the next attempt was due.
  ResetAPIClientForTest();
  EXPECT_FALSE(diagnose()) << "the API server is there";
  auto c = GetAPIClient();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ((*c)->DetectOpenShiftAPILevel(), OpenShiftAPILevel::NoAPI);
  EXPECT_TRUE(*(*c)->IsAPIServerReady(util::Background()));
  EXPECT_EQ((*(*c)->GetVersion())["gitVersion"], "v1.28.3-standin");

  // Two callers at once: one connection, both served.
  ResetAPIClientForTest();
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  // Four threads race for the instance right after a reset. The instance lock lets one of them
  // create it, and connect admits one attempt at a time, so the others find the work done.
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] { ok += WaitForAPIClient(util::Background()).has_value(); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 4);
}

TEST_F(APIClientTest, WaitForAPIClientEndsWithItsContext) {
  standin_->Deny("events", "list");
  // With events denied the retrier stays in back-off, whose first delay of 1 s plus the added
  // second is far longer than 200 ms. The call must therefore be ended by the context and not by
  // the next attempt.
  auto [ctx, cancel] = util::WithTimeout(util::Background(), 200ms);
  auto r = WaitForAPIClient(ctx);
  cancel();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Context deadline reached while waiting for Kubernetes APIServer");
}

TEST_F(APIClientTest, NodeLabelsAndPods) {
  standin_->Put("nodes", R"({"metadata":{"name":"node-a","labels":{"kubernetes.io/role":"worker"}}})");
  // A node without a labels field, to show that this gives an empty map and not an error.
  standin_->Put("nodes", R"({"metadata":{"name":"bare"}})");
  standin_->Put("pods", R"({"metadata":{"name":"pending","namespace":"shop"},"spec":{}})");
  auto c = Connected();
  EXPECT_EQ((*c->NodeLabels("node-a"))["kubernetes.io/role"], "worker");
  EXPECT_TRUE(c->NodeLabels("bare")->empty());
  EXPECT_TRUE(IsNotFound(c->NodeLabels("none").error()));
  // The pod's spec names no node; the result is a success holding an empty string.
  EXPECT_EQ(*c->GetNodeForPod(util::Background(), "shop", "pending"), "");
  standin_->Deny("secrets");
  auto s = c->ListAll(kSecrets);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(IsForbidden(s.error()));
}

TEST_F(APIClientTest, TokenConfigMap) {
  auto c = Connected();
  // No ConfigMap: made, the key stored empty with now.
  auto before = util::Now() - 1s;
  auto t = c->GetTokenFromConfigmap("event");
  EXPECT_FALSE(t.err) << t.err.message();
  EXPECT_EQ(t.value, "");
  EXPECT_GE(t.time, before);
  auto cm = c->Cl->Get(kConfigMaps, "kelvane", "zephreltoken");
  ASSERT_TRUE(cm.has_value());
  EXPECT_EQ((*cm)["data"]["event.tokenKey"], "");

  // The offset is deliberate: 10:20:30 at +02:00 is 08:20:30 UTC, which is the form expected in
  // the ConfigMap below, while the time read back must equal the same instant.
  auto at = *util::ParseRFC3339("2021-08-04T10:20:30+02:00");
  ASSERT_FALSE(c->UpdateTokenInConfigmap("event", "4242", at));
  t = c->GetTokenFromConfigmap("event");
  EXPECT_EQ(t.value, "4242");
  EXPECT_EQ(t.time, at);
  cm = c->Cl->Get(kConfigMaps, "kelvane", "zephreltoken");
  EXPECT_EQ((*cm)["data"]["event.tokenTimestamp"], "2021-08-04T08:20:30Z");

  (*cm)["data"]["event.tokenTimestamp"] = "yesterday";
  ASSERT_TRUE(c->Cl->Update(kConfigMaps, "kelvane", *cm).has_value());
  before = util::Now() - 1s;
  // A timestamp that cannot be parsed must not cost the token: the value 4242 is kept and the time
  // falls back to now.
  t = c->GetTokenFromConfigmap("event");
  EXPECT_EQ(t.value, "4242");
  EXPECT_GE(t.time, before);
}

std::string Event(const std::string& name) {
  return nlohmann::json({{"metadata", {{"name", name}, {"namespace", "shop"}}},
                         {"involvedObject", {{"kind", "Pod"}, {"name", "web"}}},
                         {"reason", "Started"}})
      .dump();
}

// Follows one event stream through listing, watching, resyncing and expiry. Each step starts from
// versions returned earlier, so the steps cannot be reordered. The numeric arguments are the read
// timeout, the limit and the resync period.
TEST_F(APIClientTest, EventCollectionListsWatchesAndRelistsWhenExpired) {
  auto c = Connected();
  long rv1 = standin_->Put("events", Event("e1"));
  long rv2 = standin_->Put("events", Event("e2"));

  // No version: a full list, every event newer than 0.
  auto r = c->RunEventCollection("", util::Time{}, 1, 100, 300, "");
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.resourceVersion, std::to_string(rv2));

  // A version and a recent list: watch; nothing in the read time.
  auto w = c->RunEventCollection(r.resourceVersion, r.lastListTime, 1, 100, 300, "");
  EXPECT_FALSE(w.err) << w.err.message();
  EXPECT_TRUE(w.events.empty());
  EXPECT_EQ(w.resourceVersion, r.resourceVersion);
  // The list time must not move on a watch. If it did, steady watching would push the resync ahead
  // forever.
  EXPECT_EQ(w.lastListTime, r.lastListTime);

  // Watched events raise the version; deletions are not returned.
  long rv3 = standin_->Put("events", Event("e3"));
  standin_->Remove("events", "shop", "e1");
  w = c->RunEventCollection(r.resourceVersion, r.lastListTime, 1, 100, 300, "");
  EXPECT_FALSE(w.err) << w.err.message();
  ASSERT_EQ(w.events.size(), 1u);
  EXPECT_EQ(NameOf(*w.events[0]), "e3");
  EXPECT_EQ(w.resourceVersion, std::to_string(rv3));

  // The resync period past: list and keep only the newer ones.
  auto old = util::Now() - 301s;
  auto l = c->RunEventCollection(std::to_string(rv1), old, 1, 100, 300, "");
  EXPECT_FALSE(l.err);
  // The diff is against rv1, the version of e1, so the two later events remain.
  EXPECT_EQ(l.events.size(), 2u);  // e2 and e3
  EXPECT_GT(l.lastListTime, old);

  // Expired: a full list, diffed against the caller's version.
  standin_->Put("events", Event("e4"));
  standin_->Expire();
  // The list time is now, so this call would be a watch if the version had not expired. The list
  // that replaces it also contains e2 and e3, but they are not newer than rv3, and only e4 is
  // left.
  auto e = c->RunEventCollection(std::to_string(rv3), util::Now(), 2, 100, 300, "");
  EXPECT_FALSE(e.err) << e.err.message();
  ASSERT_EQ(e.events.size(), 1u);
  EXPECT_EQ(NameOf(*e.events[0]), "e4");

  // A limit applies to the list.
  auto one = c->RunEventCollection("", util::Time{}, 1, 1, 300, "");
  // Three events are stored by now, and the limit of 1 lets a single one through.
  EXPECT_EQ(one.events.size(), 1u);
}

TEST(DiffEvents, KeepsOnlyNewerParsedVersions) {
  std::vector<std::shared_ptr<Object>> evs;
  for (const char* v : {"5", "12", "x", "13", "-1"}) {
    evs.push_back(std::make_shared<Object>(Object{{"metadata", {{"resourceVersion", v}}}}));
  }
  // Against 12 only 13 is kept: 5 is older, 12 itself is not newer, x does not parse and -1 is
  // lower. Against 0 the versions 5, 12 and 13 remain, which makes three.
  auto kept = diffEvents(12, evs);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(ResourceVersionOf(*kept[0]), "13");
  EXPECT_EQ(diffEvents(0, evs).size(), 3u);
}

// ---- service mapper ----------------------------------------------------------------------------

kubelet::PodPtr Pod(const std::string& ns, const std::string& name, const std::string& uid, const std::string& ip) {
  auto p = std::make_shared<kubelet::Pod>();
  p->Metadata.Namespace = ns;
  p->Metadata.Name = name;
  p->Metadata.UID = uid;
  p->Status.PodIP = ip;
  return p;
}

Object Endpoints(const std::string& name, const std::string& ns, const Object& address) {
  Object subset = Object::object();
  // A null address leaves the field out altogether, which models a subset without ready addresses.
  if (!address.is_null()) subset["addresses"] = Object::array({address});
  Object e = {{"metadata", {{"name", name}, {"namespace", ns}}}};
  e["subsets"] = Object::array({subset});
  return e;
}

Object Addr(const std::string& ip, const std::string& node, const std::string& ns, const std::string& pod,
            const std::string& uid, const std::string& kind = "Pod") {
  Object a = {{"ip", ip}};
  // Empty node or kind arguments omit their fields, so that tests can build addresses with no node
  // or no target reference.
  if (!node.empty()) a["nodeName"] = node;
  if (!kind.empty()) a["targetRef"] = {{"kind", kind}, {"namespace", ns}, {"name", pod}, {"uid", uid}};
  return a;
}

// Runs the same pods and endpoints through both matching methods. By address, the node name
// filters: db-1 gets nothing, since one of its endpoints is on node-b and the other names no node.
// By reference, the node name has no effect and db-1 gets both services.
TEST(ServiceMapper, MatchingRules) {
  std::vector<kubelet::PodPtr> pods = {Pod("shop", "web-1", "u1", "10.0.0.1"), Pod("shop", "db-1", "u2", "10.0.0.2"),
                                       Pod("shop", "noip", "u3", "")};
  std::vector<Object> eps = {
      Endpoints("web-svc", "shop", Addr("10.0.0.1", "node-a", "shop", "web-1", "u1")),
      Endpoints("front", "shop", Addr("10.0.0.1", "node-a", "shop", "web-1", "u1")),
      Endpoints("db-svc", "shop", Addr("10.0.0.2", "node-b", "shop", "db-1", "u2")),  // another node
      Endpoints("nonode", "shop", Addr("10.0.0.2", "", "shop", "db-1", "u2")),
      Endpoints("rs", "shop", Addr("10.0.0.3", "node-a", "shop", "x", "u9", "ReplicaSet")),
      Endpoints("empty", "shop", Object(nullptr)),
  };
  fleetward::v1::NamespacesPodsStringsSet byIP;
  ASSERT_FALSE(MapOnIP(byIP, "node-a", pods, eps));
  EXPECT_THAT(byIP.Get("shop", "web-1").first, ::testing::UnorderedElementsAre("web-svc", "front"));
  EXPECT_FALSE(byIP.Get("shop", "db-1").second);
  EXPECT_THAT(MapOnIP(byIP, "node-a", {}, eps).message(), "empty podlist received for nodeName \"node-a\"");

  fleetward::v1::NamespacesPodsStringsSet byRef;
  ASSERT_FALSE(MapOnRef(byRef, "ignored", pods, eps));
  EXPECT_THAT(byRef.Get("shop", "web-1").first, ::testing::UnorderedElementsAre("web-svc", "front"));
  EXPECT_THAT(byRef.Get("shop", "db-1").first, ::testing::UnorderedElementsAre("db-svc", "nonode"));
}

TEST(ServiceMapper, SetsDeleteAndDeepCopy) {
  fleetward::v1::NamespacesPodsStringsSet a;
  a.Set("shop", "web", {"s1"});
  fleetward::v1::NamespacesPodsStringsSet b;
  b.Set("shop", "web", {"s2"});
  b.Set("ops", "mon", {"m"});
  // The copy merges into what the target already holds: s1 stays and s2 is added.
  a.DeepCopy(&b);
  EXPECT_THAT(a.Get("shop", "web").first, ::testing::UnorderedElementsAre("s1", "s2"));
  // Removing the last service of a namespace must remove the namespace itself, and the second
  // delete leaves the whole set empty.
  a.Delete("ops", {"m"});
  EXPECT_FALSE(a.contains("ops"));
  a.Delete("shop", {"s1", "s2"});
  EXPECT_TRUE(a.empty());
  // A null source is accepted and returns the target itself, so the call can still be chained.
  EXPECT_EQ(&a.DeepCopy(nullptr), &a);
}

TEST(ServiceMapper, CachedBundleFreshnessAndTags) {
  auto& c = cache::SharedCache();
  // The cache is shared by the whole process; entries for node-a from another test would change
  // the counts and names expected here.
  c.Flush();
  // Chooses matching by target reference, so the addresses' uid and name decide, not their IP.
  config::Global().Set("kubernetes_map_services_on_ip", false);
  std::vector<kubelet::PodPtr> pods = {Pod("shop", "web-1", "u1", "10.0.0.1")};
  processKubeServices({"node-a"}, pods, {Endpoints("web-svc", "shop", Addr("10.0.0.1", "node-a", "shop", "web-1", "u1"))});
  EXPECT_THAT(*GetPodMetadataNames("node-a", "shop", "web-1"), ::testing::ElementsAre("kube_service:web-svc"));
  // Same pod count: services accumulate.
  processKubeServices({"node-a"}, pods, {Endpoints("new-svc", "shop", Addr("10.0.0.1", "node-a", "shop", "web-1", "u1"))});
  EXPECT_THAT(*GetPodMetadataNames("node-a", "shop", "web-1"),
              ::testing::UnorderedElementsAre("kube_service:web-svc", "kube_service:new-svc"));
  // Another pod count: rebuilt from empty.
  pods.push_back(Pod("shop", "db-1", "u2", "10.0.0.2"));
  processKubeServices({"node-a"}, pods, {Endpoints("new-svc", "shop", Addr("10.0.0.1", "node-a", "shop", "web-1", "u1"))});
  EXPECT_THAT(*GetPodMetadataNames("node-a", "shop", "web-1"), ::testing::ElementsAre("kube_service:new-svc"));
  // A node with no bundle gives an empty result and not an error.
  EXPECT_TRUE(GetPodMetadataNames("node-z", "shop", "web-1")->empty());
  // Stores a value of the wrong type under the node's key, which must be reported as an error
  // naming that key instead of being used.
  c.Set(NodeMetadataMappingKey("bad"), std::string("x"), 10s);
  EXPECT_EQ(GetPodMetadataNames("bad", "shop", "web-1").error().message(),
            "invalid cache format for the cacheKey: agent/KubernetesMetadataMapping/bad");
  EXPECT_EQ(NodeMetadataMappingKey(""), "agent/KubernetesMetadataMapping");
  c.Flush();
}

// Eight threads each add 50 services to their own pod within the same node's bundle. If two
// updates started from the same old bundle, one would overwrite the other and some pod would end
// with fewer than 50.
TEST(ServiceMapper, StoreUpdatesAreNotLost) {
  cache::Cache c(cache::Cache::kNoExpiration, 0s);
  metaBundleStore store(c);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      for (int j = 0; j < 50; ++j) {
        store.Update("node-a", [&](metadataMapperBundle& b) {
          b.Services.Set("shop", "pod-" + std::to_string(i), {"svc-" + std::to_string(j)});
        });
      }
    });
  }
  for (auto& t : ts) t.join();
  auto [b, found] = store.get("node-a");
  ASSERT_TRUE(found);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(b->ServicesForPod("shop", "pod-" + std::to_string(i)).first.size(), 50u);
}

TEST_F(APIClientTest, NodeMetadataMappingFromTheServer) {
  cache::SharedCache().Flush();
  standin_->Put("endpoints", Endpoints("web-svc", "shop", Addr("10.0.0.1", "node-a", "shop", "web-1", "u1")).dump());
  standin_->Put("namespaces", R"({"metadata":{"name":"shop","labels":{"team":"checkout"}}})");
  ResetAPIClientForTest();
  auto c = GetAPIClient();
  ASSERT_TRUE(c.has_value());
  ASSERT_FALSE((*c)->NodeMetadataMapping("node-a", {Pod("shop", "web-1", "u1", "10.0.0.1")}));
  EXPECT_THAT(*GetPodMetadataNames("node-a", "shop", "web-1"), ::testing::ElementsAre("kube_service:web-svc"));
  auto labels = GetNamespaceLabels("shop");
  ASSERT_TRUE(labels.has_value()) << labels.error().message();
  EXPECT_EQ((*labels)["team"], "checkout");
  // An unknown namespace is an error, unlike a pod without services, which yields an empty list.
  EXPECT_EQ(GetNamespaceLabels("none").error().message(), "cannot get namespace none from the informer's cache");
  config::Global().Set("kubernetes_collect_metadata_tags", false);
  EXPECT_EQ(GetNamespaceLabels("shop").error().message(), "Metadata collection is disabled on the Fleetward");
  config::Global().Set("kubernetes_collect_metadata_tags", true);
  cache::SharedCache().Flush();
}

TEST(SyncInformers, EmptyMapAndAZeroTimeout) {
  // With no informers there is nothing to wait for, and the call succeeds before reading the
  // timeout.
  EXPECT_FALSE(SyncInformers({}));
  config::Global().Set("kube_cache_sync_timeout_seconds", int64_t{0});
  // The null client is harmless here because the informer is never started; the test needs only
  // that it reports itself as not synced.
  auto never = std::make_shared<SharedInformer>(nullptr, kPods, InformerOptions{});  // not started
  auto err = SyncInformers({{"pods", never}});
  EXPECT_THAT(err.message(), ::testing::StartsWith("couldn't sync informer pods in "));
  // Put back to 5 s because the zero would otherwise make later syncs in this process give up at
  // once.
  config::Global().Set("kube_cache_sync_timeout_seconds", int64_t{5});
}

TEST(Aggregate, JoinsInOrder) {
  EXPECT_FALSE(aggregateCheckResourcesErrors({}));
  EXPECT_EQ(aggregateCheckResourcesErrors({"a", "b"}).message(), "check resources failed: a, b");
}

}  // namespace
}  // namespace kelvane::apiserver
