/*
 * Drives the kubelet and ECS Fargate listeners through a fake workload store and checks which
 * services they hand over or withdraw, along with their liveness entry, log lines and subscriber
 * name. Bundles go in through the store's one feed and services come out on the added and removed
 * channels, so a test sends, waits for a channel to reach an expected length, then drains it. The
 * acknowledgement of a bundle is not taken as proof that its services are out, hence the polling.
 * The tests of service equality and of extra configuration need no listener.
 */
#include "pkg/autodiscovery/listeners/workloadmeta_listener.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "pkg/autodiscovery/listeners/ecs.h"
#include "pkg/autodiscovery/listeners/kubelet.h"
#include "pkg/status/health/health.h"
#include "pkg/util/eventually.h"
#include "pkg/util/log/logtest.h"

namespace kelvane::listeners {
namespace {

namespace wm = workloadmeta;

// A store whose one subscription the test feeds bundle by bundle; its
// containers are those the test puts in the map.
class BundleFeedStore final : public wm::Store {
 public:
  // A container that a pod names but the map lacks makes GetContainer fail, so fill the map before
  // sending the pod.
  std::map<std::string, std::shared_ptr<wm::Container>> containers;
  // Room for 16 bundles, so a send does not wait for the listener to read.
  std::shared_ptr<wm::BundleChan> feed = std::make_shared<wm::BundleChan>(16);
  std::string subscriber;

  wm::WorkloadDumpResponse Dump(bool) override { return {}; }
  std::expected<std::shared_ptr<wm::Container>, util::Error> GetContainer(std::string_view id) override {
    auto it = containers.find(std::string(id));
    if (it == containers.end()) return std::unexpected(util::Error("not found"));
    return it->second;
  }
  std::expected<std::shared_ptr<wm::ECSTask>, util::Error> GetECSTask(std::string_view) override {
    return std::unexpected(util::Error("none"));
  }
  std::expected<std::shared_ptr<wm::KubernetesPod>, util::Error> GetKubernetesPod(std::string_view) override {
    return std::unexpected(util::Error("none"));
  }
  std::expected<std::shared_ptr<wm::KubernetesPod>, util::Error> GetKubernetesPodForContainer(
      std::string_view) override {
    return std::unexpected(util::Error("none"));
  }
  // The empty braces make an expected that holds an empty list: a success, not an error.
  std::expected<std::vector<std::shared_ptr<wm::Container>>, util::Error> ListContainers() override { return {}; }
  void Notify(std::vector<wm::CollectorEvent>) override {}
  void Start(const util::Context&) override {}
  void Stop() override {}
  // Ignores the filter and hands every subscriber the same feed; the name is kept so that a test
  // can compare it.
  wm::Subscription Subscribe(const std::string& name, std::optional<wm::Filter>) override {
    subscriber = name;
    return feed;
  }
  void Unsubscribe(const wm::Subscription&) override {}

  // Sends one bundle and waits for the listener to take it.
  void Send(std::vector<wm::Event> events) {
    // With no capacity and no sender, this channel can release Recv only by being closed, which
    // makes Send wait for the acknowledgement.
    auto ack = std::make_shared<util::Chan<util::Signal>>(0);
    // A failed ASSERT returns from this helper alone, not from the test that called it.
    ASSERT_TRUE(feed->Send(wm::EventBundle{std::move(events), ack}));
    (void)ack->Recv();  // closed by the listener
  }
};

std::shared_ptr<wm::Container> RunningContainer(const std::string& id, std::vector<int64_t> ports = {}) {
  auto c = std::make_shared<wm::Container>();
  c->Kind = std::string(wm::KindContainer);
  c->ID = id;
  c->Name = "n-" + id;
  c->Runtime = "containerd";
  c->State.Running = true;
  for (auto p : ports) c->Ports.push_back({.Name = "p", .Port = p});
  return c;
}

std::shared_ptr<wm::KubernetesPod> PodOf(std::vector<std::string> containerIDs) {
  auto p = std::make_shared<wm::KubernetesPod>();
  p->Kind = std::string(wm::KindKubernetesPod);
  p->ID = "u1";
  p->Name = "web-1";
  p->Namespace = "shop";
  p->IP = "10.4.0.7";
  for (const auto& id : containerIDs) p->Containers.push_back({.ID = id, .Name = "n-" + id, .Image = {}});
  return p;
}

wm::Event SetEvent(wm::EntityPtr e) { return wm::Event{wm::EventTypeSet, {"kubelet"}, std::move(e)}; }
wm::Event UnsetEvent(wm::EntityPtr e) { return wm::Event{wm::EventTypeUnset, {"kubelet"}, std::move(e)}; }

// What the engine was handed, as entity names.
std::vector<std::string> DrainEntities(ServiceChan& ch) {
  // TryRecv does not block: this takes what is queued now, so wait for the expected length first.
  std::vector<std::string> got;
  while (auto s = ch.TryRecv()) got.push_back((*s)->GetEntity());
  // Sorted, so that the expected lists do not depend on the order of hand-over.
  std::sort(got.begin(), got.end());
  return got;
}

// Either state counts: the question is whether the component is registered, not how it fares.
bool Listed(const health::Status& st, const std::string& name) {
  auto has = [&](const std::vector<std::string>& v) { return std::find(v.begin(), v.end(), name) != v.end(); };
  return has(st.Healthy) || has(st.Unhealthy);
}

// The kubelet and the ECS listener are workload listeners of the one
// base: subscribed and listed in the liveness catalog under their own
// name while they run, gone from it once stopped.
TEST(WorkloadmetaListenerTest, LivenessHandleAndSubscriberName) {
  struct Case {
    std::string name;
    std::function<std::expected<ServiceListenerPtr, util::Error>(wm::Store&)> make;
  };
  const Case cases[] = {
      {"ad-kubeletlistener", [](wm::Store& s) { return NewKubeletListener(s); }},
      {"ad-ecsfargatelistener", [](wm::Store& s) { return NewECSFargateListener(s); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The logger is process-wide, so it is reset and given a new recorder for each case; messages
    // of the case before cannot satisfy the check below.
    log::logtest::ResetForTest();
    auto rec = std::make_shared<log::logtest::Recorder>();
    log::SetupLogger(rec, "info");
    BundleFeedStore store;
    ServiceChan added(16), removed(16);
    auto l = c.make(store);
    ASSERT_TRUE(l) << l.error().message();
    (*l)->Listen(&added, &removed);
    // Checked without polling: subscription, registration and the log line must all be there once
    // Listen has returned.
    EXPECT_EQ(store.subscriber, c.name);
    EXPECT_TRUE(Listed(health::GetLive(), c.name));
    auto msgs = rec->Messages();
    EXPECT_NE(std::find(msgs.begin(), msgs.end(), c.name + " initialized successfully"), msgs.end());
    (*l)->Stop();
    EXPECT_FALSE(Listed(health::GetLive(), c.name));
  }
  log::logtest::ResetForTest();
}

// Children follow their parent's set events; the parent's own service goes
// only with its unset; an event of an unknown type is logged and withdraws
// nothing; the first bundle announces with creation time 0, later ones 1.
TEST(WorkloadmetaListenerTest, ChildrenEventTypesAndCreationTime) {
  log::logtest::ResetForTest();
  auto rec = std::make_shared<log::logtest::Recorder>();
  log::SetupLogger(rec, "info");
  BundleFeedStore store;
  store.containers["c1"] = RunningContainer("c1", {80});
  store.containers["c2"] = RunningContainer("c2", {81});
  ServiceChan added(16), removed(16);
  auto l = NewKubeletListener(store);
  ASSERT_TRUE(l);
  (*l)->Listen(&added, &removed);

  store.Send({SetEvent(PodOf({"c1", "c2"}))});
  // Three services: the pod and its two containers.
  ASSERT_TRUE(util::Eventually([&] { return added.Len() == 3; }));
  std::vector<int64_t> times;
  while (auto s = added.TryRecv()) times.push_back((*s)->GetCreationTime());
  EXPECT_EQ(times, (std::vector<int64_t>{0, 0, 0}));

  // The same pod again, in a later bundle: everything is new (creation
  // time 1). Without c2, its service goes.
  store.Send({SetEvent(PodOf({"c1"}))});
  // The creation time moves from 0 to 1 and svcEqual compares it, so the pod and c1 are withdrawn
  // and announced anew, while c2 is only withdrawn: 3 removals and 2 additions.
  ASSERT_TRUE(util::Eventually([&] { return removed.Len() == 3; }));
  EXPECT_EQ(DrainEntities(removed), (std::vector<std::string>{"containerd://c1", "containerd://c2", "kubernetes_pod://u1"}));
  ASSERT_TRUE(util::Eventually([&] { return added.Len() == 2; }));
  EXPECT_EQ(DrainEntities(added), (std::vector<std::string>{"containerd://c1", "kubernetes_pod://u1"}));

  // An event of a type the listener does not know changes nothing.
  store.Send({wm::Event{static_cast<wm::EventType>(99), {"kubelet"}, PodOf({"c1"})}});
  // The creation time was already 1 for the bundle before, which leaves old and new services
  // equal.
  store.Send({SetEvent(PodOf({"c1"}))});  // a duplicate: nothing either
  store.Send({});                  // taken once the two before are handled
  EXPECT_EQ(removed.Len(), 0u);
  EXPECT_EQ(added.Len(), 0u);
  auto msgs = rec->Messages();
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "cannot handle event of type 99"), msgs.end());

  // The unset withdraws the pod and its remaining child.
  store.Send({UnsetEvent(PodOf({}))});
  // The pod in the event names no containers, so c1 goes by the listener's own record of the pod's
  // children.
  ASSERT_TRUE(util::Eventually([&] { return removed.Len() == 2; }));
  EXPECT_EQ(DrainEntities(removed), (std::vector<std::string>{"containerd://c1", "kubernetes_pod://u1"}));
  (*l)->Stop();
  log::logtest::ResetForTest();
}

// Stop must free a listener stuck handing a service to a channel without a reader, or shutdown
// would hang.
TEST(WorkloadmetaListenerTest, StopWhileBlockedOnHandOver) {
  BundleFeedStore store;
  store.containers["c1"] = RunningContainer("c1");
  ServiceChan nobodyReads{0}, removed{16};
  auto l = NewKubeletListener(store);
  ASSERT_TRUE(l);
  (*l)->Listen(&nobodyReads, &removed);
  // Sent without waiting for the acknowledgement: the test waits for the blocked sender instead,
  // so that Stop surely meets a hand-over in progress.
  auto ack = std::make_shared<util::Chan<util::Signal>>(0);
  ASSERT_TRUE(store.feed->Send(wm::EventBundle{{SetEvent(PodOf({"c1"}))}, ack}));
  ASSERT_TRUE(util::Eventually([&] { return nobodyReads.WaitingSenders() == 1; }));
  (*l)->Stop();  // returns although nobody takes the service
  EXPECT_EQ(nobodyReads.WaitingSenders(), 0u);
}

// The fields that decide whether a new service replaces the old one.
TEST(SvcEqualTest, ComparedAndIgnoredFields) {
  // A fresh service per call; a case alters one copy and leaves the other as it was, so a
  // difference comes from its change alone.
  auto base = [] {
    WorkloadService s;
    s.entity = "containerd://c1";
    s.taggerEntity = "container_id://c1";
    s.adIdentifiers = {"containerd://c1", "redis"};
    s.hosts = std::map<std::string, std::string>{{"pod", "10.0.0.1"}};
    s.ports = {{6379, "redis"}};
    s.pid = 0;
    s.creationTime = 1;
    s.ready = true;
    return s;
  };
  struct Case {
    const char* name;
    std::function<void(WorkloadService&)> change;
    // What svcEqual must answer after the change; false means that the new service replaces the
    // old one.
    bool equal;
  };
  // Assigning an empty checkNames list already makes the services differ, so a list left unset is
  // not the same as an empty one. The last three cases change fields that svcEqual ignores: a
  // change in these alone is no reason to replace a service.
  const Case cases[] = {
      {"same", [](WorkloadService&) {}, true},
      {"entity", [](WorkloadService& s) { s.entity = "containerd://c2"; }, false},
      {"hosts", [](WorkloadService& s) { s.hosts = std::map<std::string, std::string>{{"pod", "10.0.0.2"}}; }, false},
      {"hosts absent against empty", [](WorkloadService& s) { s.hosts = std::nullopt; }, false},
      {"ports", [](WorkloadService& s) { s.ports = {{6380, "redis"}}; }, false},
      {"port name", [](WorkloadService& s) { s.ports = {{6379, "other"}}; }, false},
      {"identifiers", [](WorkloadService& s) { s.adIdentifiers = {"redis"}; }, false},
      {"check names", [](WorkloadService& s) { s.checkNames = std::vector<std::string>{}; }, false},
      {"host name", [](WorkloadService& s) { s.hostname = "h"; }, false},
      {"pid", [](WorkloadService& s) { s.pid = 7; }, false},
      {"creation time", [](WorkloadService& s) { s.creationTime = 0; }, false},
      {"readiness", [](WorkloadService& s) { s.ready = false; }, false},
      {"tagger entity", [](WorkloadService& s) { s.taggerEntity = "x"; }, true},
      {"extra config",
       [](WorkloadService& s) { s.extraConfig = std::map<std::string, std::string>{{"pod_name", "p"}}; }, true},
      {"exclusions",
       [](WorkloadService& s) {
         s.metricsExcluded = true;
         s.logsExcluded = true;
       },
       true},
  };
  for (const auto& c : cases) {
    WorkloadService a = base(), b = base();
    c.change(b);
    EXPECT_EQ(svcEqual(a, b), c.equal) << c.name;
  }
}

// A map that is absent and a map without the key give the same error, which names the key asked
// for.
TEST(WorkloadServiceTest, ExtraConfigOfAKey) {
  WorkloadService none;
  auto missing = none.GetExtraConfig("pod_name");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "extra config \"pod_name\" is not supported");
  WorkloadService some;
  some.extraConfig = std::map<std::string, std::string>{{"pod_name", "web-1"}};
  EXPECT_EQ(some.GetExtraConfig("pod_name").value(), "web-1");
  EXPECT_EQ(some.GetExtraConfig("namespace").error().message(), "extra config \"namespace\" is not supported");
}

}  // namespace
}  // namespace kelvane::listeners
