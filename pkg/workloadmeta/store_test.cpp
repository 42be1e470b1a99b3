/*
 * Exercises the store through its public interface: hand-made events go in, and bundles, lookups
 * and dumps come out. Most cases share one pattern: subscribe, notify, then wait for the resulting
 * bundle before looking at the store. The wait matters because Notify only queues a batch, so a
 * lookup straight after it could still see the old state. Most cases also run on a fake clock that
 * the test has to move itself, which keeps the timing of retries in its hands.
 */
#include "pkg/workloadmeta/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "pkg/util/eventually.h"
#include "pkg/util/retry/retry.h"

namespace kelvane::workloadmeta {
namespace {

// An empty hostname counts as not reported, so a merge can take it from another source; the merge
// test relies on this default.
std::shared_ptr<Container> NewContainer(std::string id, std::string name, std::string hostname = "") {
  auto c = std::make_shared<Container>();
  c->Kind = KindContainer;
  c->ID = std::move(id);
  c->Name = std::move(name);
  c->Hostname = std::move(hostname);
  return c;
}

std::shared_ptr<KubernetesPod> NewPod(std::string uid, std::string name) {
  auto p = std::make_shared<KubernetesPod>();
  p->Kind = KindKubernetesPod;
  p->ID = std::move(uid);
  p->Name = std::move(name);
  return p;
}

// Kind and ID are enough to name the report an unset event drops, so no other field is carried.
EntityPtr Bare(std::string kind, std::string id) {
  return std::make_shared<EntityIDEntity>(EntityID{std::move(kind), std::move(id)});
}

// Takes the next bundle (acknowledging it) within the deadline.
std::optional<EventBundle> Next(const Subscription& ch) {
  std::optional<EventBundle> got;
  // Each poll overwrites got and polling stops at the first one that holds a bundle, so got keeps
  // exactly that one. If none arrives in time the result is nullopt, which callers must check
  // before using it.
  if (!util::Eventually([&] { return (got = ch->TryRecv()).has_value(); })) return std::nullopt;
  // Closes the bundle's Ch. Without this the store would be held up after each read until its wait
  // for the acknowledgement ran out.
  got->Acknowledge();
  return got;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { store_->Start(util::Background()); }
  void TearDown() override { store_->Stop(); }
  // Declared before store_, which is given its address: members are built in this order and
  // destroyed in reverse, so the clock outlives the store.
  util::FakeClock clock_;
  std::unique_ptr<Store> store_ = NewStore({}, &clock_);
};

TEST_F(StoreTest, MergedViewsAndUnsets) {
  auto all = store_->Subscribe("all", std::nullopt);
  auto docker = store_->Subscribe("docker-only", Filter::NewFilter({}, {"docker"}));
  // Both reports are in one batch, so each event is built after both are stored and lists both
  // sources. docker sorts before kubelet, so its name wins, while its empty hostname is filled
  // with host-k.
  store_->Notify({{EventTypeSet, "docker", NewContainer("c", "from-docker")},
                  {EventTypeSet, "kubelet", NewContainer("c", "from-kubelet", "host-k")}});
  auto b = Next(all);
  ASSERT_TRUE(b);
  ASSERT_EQ(b->Events.size(), 2u);
  for (const Event& ev : b->Events) {
    EXPECT_EQ(ev.Type, EventTypeSet);
    EXPECT_EQ(ev.Sources, (std::vector<std::string>{"docker", "kubelet"}));
    auto c = std::dynamic_pointer_cast<const Container>(ev.Entity);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Name, "from-docker");
    EXPECT_EQ(c->Hostname, "host-k");
  }
  // Takes the first bundle off this queue, so that the later read from docker gets the one caused
  // by the unset.
  ASSERT_TRUE(Next(docker));

  // Dropping docker's report leaves kubelet's. The unfiltered subscriber therefore gets a set with
  // the remaining view, whereas the docker-only one has no source left and gets an unset.
  store_->Notify({{EventTypeUnset, "docker", Bare("container", "c")}});
  b = Next(all);
  ASSERT_TRUE(b);
  ASSERT_EQ(b->Events.size(), 1u);
  EXPECT_EQ(b->Events[0].Type, EventTypeSet);
  EXPECT_EQ(b->Events[0].Sources, (std::vector<std::string>{"kubelet"}));
  EXPECT_EQ(std::dynamic_pointer_cast<const Container>(b->Events[0].Entity)->Name, "from-kubelet");
  b = Next(docker);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Events[0].Type, EventTypeUnset);
  EXPECT_EQ(b->Events[0].Sources, (std::vector<std::string>{"docker"}));
  // An unset carries the bare identity, not the last known container, so a cast to Container would
  // give null here.
  EXPECT_EQ(b->Events[0].Entity->TypeName(), "EntityID");
}

TEST_F(StoreTest, GettersAndNotFound) {
  auto all = store_->Subscribe("all", std::nullopt);
  // Before any event about a kind, listing it is an error that names the kind, not an empty list.
  auto list = store_->ListContainers();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "\"container\" not found");
  // An unset for an ID that was not reported before still goes out, and it makes the kind known:
  // from here on the list succeeds and is empty.
  store_->Notify({{EventTypeUnset, "docker", Bare("container", "never")}});
  auto b = Next(all);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Events[0].Type, EventTypeUnset);
  ASSERT_TRUE(store_->ListContainers());
  EXPECT_TRUE(store_->ListContainers()->empty());
  EXPECT_EQ(store_->GetContainer("x").error().message(), "\"x\" not found");

  auto pod = NewPod("u1", "p");
  // The lookup by container goes through the IDs in the pod's own list. c1 is listed and leads to
  // pod p; c2 is not, and the error quotes the container ID that was asked for.
  pod->Containers = {OrchestratorContainer{.ID = "c1", .Name = "app"}};
  store_->Notify({{EventTypeSet, "docker", NewContainer("c1", "app")}, {EventTypeSet, "kubelet", pod}});
  ASSERT_TRUE(Next(all));
  EXPECT_EQ((*store_->GetKubernetesPodForContainer("c1"))->Name, "p");
  EXPECT_EQ(store_->GetKubernetesPodForContainer("c2").error().message(), "\"c2\" not found");
  EXPECT_EQ(store_->ListContainers()->size(), 1u);
}

// Events are built from the state the whole batch leaves behind, not step by step. By then
// docker's report is gone, so the set goes out as an unset too, and the two events are not
// collapsed into one.
TEST_F(StoreTest, SetAndUnsetInOneBatchGoesOutAsUnset) {
  auto all = store_->Subscribe("all", std::nullopt);
  store_->Notify(
      {{EventTypeSet, "docker", NewContainer("c", "x")}, {EventTypeUnset, "docker", Bare("container", "c")}});
  auto b = Next(all);
  ASSERT_TRUE(b);
  ASSERT_EQ(b->Events.size(), 2u);
  for (const Event& ev : b->Events) {
    EXPECT_EQ(ev.Type, EventTypeUnset);
    EXPECT_EQ(ev.Sources, (std::vector<std::string>{"docker"}));
  }
}

TEST_F(StoreTest, FirstBundleIsFilteredAndSorted) {
  auto all = store_->Subscribe("all", std::nullopt);
  auto p2 = NewPod("u2", "kubelet-view");
  auto p1 = NewPod("u1", "kubelet-view");
  auto meta = NewPod("u1", "meta-view");
  meta->KubeServices = {"svc"};
  // u2 is reported before u1, so the order checked below has to come from sorting by ID. u3 is
  // known to kube_metadata alone and must not pass the kubelet filter.
  store_->Notify({{EventTypeSet, "kubelet", p2},
                  {EventTypeSet, "kubelet", p1},
                  {EventTypeSet, "kube_metadata", meta},
                  {EventTypeSet, "kube_metadata", NewPod("u3", "meta-only")}});
  // Waits until the batch is stored, so the next subscriber finds these pods in its first bundle
  // without a further Notify.
  ASSERT_TRUE(Next(all));
  auto sub = store_->Subscribe("pods", Filter::NewFilter({"kubernetes_pod"}, {"kubelet"}));
  auto b = Next(sub);
  ASSERT_TRUE(b);
  ASSERT_EQ(b->Events.size(), 2u);
  EXPECT_EQ(b->Events[0].Entity->GetID().ID, "u1");
  EXPECT_EQ(b->Events[1].Entity->GetID().ID, "u2");
  auto merged = std::dynamic_pointer_cast<const KubernetesPod>(b->Events[0].Entity);
  EXPECT_TRUE(merged->KubeServices.empty()) << "merged from kubelet alone";
  EXPECT_EQ(b->Events[0].Sources, (std::vector<std::string>{"kubelet"}));
  // A filter that matches nothing in the store yields no first bundle at all, rather than an empty
  // one.
  auto none = store_->Subscribe("tasks", Filter::NewFilter({"ecs_task"}, {}));
  EXPECT_FALSE(none->TryRecv());
}

TEST_F(StoreTest, UnsubscribedQueueGetsNothingMore) {
  auto sub = store_->Subscribe("s", std::nullopt);
  store_->Unsubscribe(sub);
  EXPECT_TRUE(sub->Closed());
  // Serves as a marker: once its bundle is here the batch has been processed, so an empty queue in
  // sub is not just a late one.
  auto all = store_->Subscribe("all", std::nullopt);
  store_->Notify({{EventTypeSet, "docker", NewContainer("c", "x")}});
  ASSERT_TRUE(Next(all));
  EXPECT_FALSE(sub->TryRecv());
}

// A slow subscriber is waited for, never dropped: once it reads again it
// gets every bundle, in order, and so does everyone behind it.
TEST_F(StoreTest, SlowSubscriberKeepsItsQueue) {
  auto slow = store_->Subscribe("slow", std::nullopt);
  auto all = store_->Subscribe("all", std::nullopt);
  // Three batches stay below the limit of 50 queued ones, so these calls return although nobody is
  // reading yet.
  for (int i = 0; i < 3; ++i) store_->Notify({{EventTypeSet, "docker", NewContainer("c" + std::to_string(i), "x")}});
  for (int i = 0; i < 3; ++i) {
    auto b = Next(slow);
    ASSERT_TRUE(b) << i;
    // One batch gives one bundle, so c0, c1 and c2 arrive in turn, not combined while the
    // subscriber lagged.
    EXPECT_EQ(b->Events.at(0).Entity->GetID().ID, "c" + std::to_string(i));
    ASSERT_TRUE(Next(all)) << i;
  }
  EXPECT_FALSE(slow->Closed());
}

// Unsubscribing a subscriber the store waits on ends the wait.
TEST_F(StoreTest, UnsubscribeEndsTheWaitForRoom) {
  auto stuck = store_->Subscribe("stuck", std::nullopt);
  auto all = store_->Subscribe("all", std::nullopt);
  store_->Notify({{EventTypeSet, "docker", NewContainer("a", "x")}});
  store_->Notify({{EventTypeSet, "docker", NewContainer("b", "x")}});  // waits for room in stuck's queue
  // stuck has not acknowledged its bundle for a, yet all still gets its own: a silent subscriber
  // delays the others but does not shut them out.
  ASSERT_TRUE(Next(all));
  store_->Unsubscribe(stuck);
  auto b = Next(all);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Events.at(0).Entity->GetID().ID, "b");
}

// Fails twice with a will-retry error and starts on the third call, or refuses for good when
// permanent. The counter belongs to the test and must outlive the store; it is atomic because the
// test reads it while the store may be calling Start from its own task.
class RetryCollector final : public Collector {
 public:
  explicit RetryCollector(std::atomic<int>* starts, bool permanent) : starts_(starts), permanent_(permanent) {}
  util::Error Pull(const util::Context&) override { return {}; }
  util::Error Start(const util::Context&, Store&) override {
    // A plain error without a retry status means the collector cannot run here. It is returned
    // before the count, so the counter stays 0 in this mode.
    if (permanent_) return util::Error("component fake is disabled: absent");
    if (++*starts_ < 3) {
      return util::Error::Make<retry::Error>(util::Error("no"), util::Error("no"), "fake", retry::Status::WillRetry);
    }
    return {};
  }

 private:
  std::atomic<int>* starts_;
  bool permanent_;
};

TEST(StoreCollectors, RetriedEvery30SecondsUntilStarted) {
  std::atomic<int> starts{0}, never{0};
  util::FakeClock clock;
  auto store = NewStore({{"retry", [&] { return std::make_unique<RetryCollector>(&starts, false); }},
                         {"absent", [&] { return std::make_unique<RetryCollector>(&never, true); }}},
                        &clock);
  store->Start(util::Background());
  // The first attempt is made inside Start itself, so it can be checked without waiting.
  EXPECT_EQ(starts, 1);
  for (int want = 2; want <= 3; ++want) {
    // The clock may move only once the store is waiting on it; a step taken before the timer is
    // set would not bring the retry about. The loop sees start 2 after 30 seconds and start 3
    // after 60.
    ASSERT_TRUE(clock.BlockUntil(2));
    clock.Add(std::chrono::seconds(30));
    ASSERT_TRUE(util::Eventually([&] { return starts == want; }));
  }
  // Two more retry periods pass with nothing left to retry. Stop joins the store's tasks, so the
  // count read after it is final.
  clock.Add(std::chrono::seconds(60));
  store->Stop();
  EXPECT_EQ(starts, 3);
}

TEST(Dump, ShortVerboseAndText) {
  auto store = NewStore({});
  store->Start(util::Background());
  auto all = store->Subscribe("all", std::nullopt);
  auto c = NewContainer("3f2a", "web");
  c->Image.Name = "ns/viz";
  c->Image.Tag = "1.2";
  c->Runtime = "docker";
  c->State.Running = true;
  store->Notify({{EventTypeSet, "docker", c},
                 {EventTypeSet, "kubelet", NewContainer("3f2a", "web")},
                 {EventTypeSet, "kubelet", NewPod("u", "p")}});
  ASSERT_TRUE(Next(all));
  // Removing the pod's only report leaves its kind behind: the dump below still has
  // kubernetes_pod, with no entries.
  store->Notify({{EventTypeUnset, "kubelet", Bare("kubernetes_pod", "u")}});
  ASSERT_TRUE(Next(all));

  WorkloadDumpResponse shortDump = store->Dump(false);
  ASSERT_EQ(shortDump.Entities["container"].Infos.size(), 1u);
  EXPECT_TRUE(shortDump.Entities["container"].Infos.contains("sources(merged):[docker kubelet] id: 3f2a"));
  EXPECT_TRUE(shortDump.Entities.contains("kubernetes_pod"));
  EXPECT_TRUE(shortDump.Entities["kubernetes_pod"].Infos.empty());
  WorkloadDumpResponse verbose = store->Dump(true);
  // Verbose adds an entry per source to the merged one: merged, docker and kubelet make 3.
  EXPECT_EQ(verbose.Entities["container"].Infos.size(), 3u);
  EXPECT_TRUE(verbose.Entities["container"].Infos.contains("source:docker id: 3f2a"));

  std::ostringstream out;
  shortDump.Write(out, false);
  // The container alone appears, since a kind without entries prints nothing.
  EXPECT_EQ(out.str(),
            "\n=== Entity container sources(merged):[docker kubelet] id: 3f2a ===\n"
            "----------- Entity ID -----------\n"
            "Kind: container ID: 3f2a\n"
            "----------- Entity Meta -----------\n"
            "Name: web\n"
            "Namespace: \n"
            "----------- Image -----------\n"
            "Name: ns/viz\n"
            "Tag: 1.2\n"
            "----------- Container Info -----------\n"
            "Runtime: docker\n"
            "Running: true\n"
            "===\n");
  std::ostringstream colored;
  shortDump.Write(colored, true);
  EXPECT_NE(colored.str().find("\x1b[32mcontainer\x1b[0m"), std::string::npos);

  auto back = WorkloadDumpResponse::FromJson(shortDump.ToJson());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Entities["container"].Infos, shortDump.Entities["container"].Infos);
  // A kind without entries must be written as an empty object, not left out.
  EXPECT_NE(shortDump.ToJson().find(R"("kubernetes_pod":{"infos":{}})"), std::string::npos);
  store->Stop();
}

}  // namespace
}  // namespace kelvane::workloadmeta
