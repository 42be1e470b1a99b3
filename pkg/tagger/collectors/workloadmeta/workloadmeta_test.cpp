/*
 * Checks the tag rules and the bundle handling against a workload store built by wm::NewStore.
 * Most tests skip Stream: Process and Process2 call processEvents directly and take the resulting
 * batch from out_. Both run Detect on their first call, so configuration must be set before that.
 * The last test runs Stream on its own thread, with GatedStore holding back the second
 * subscription so that the store can change while no queue is open.
 */
#include "pkg/tagger/collectors/workloadmeta/workloadmeta.h"

#include <gtest/gtest.h>

#include "pkg/cascara/value.h"
#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/util/eventually.h"

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace kelvane::tagger::collectors {
namespace {

namespace wm = workloadmeta;
using Tags = std::vector<std::string>;

// Lets the tests compare tags without depending on the order in which they were added. It works on
// a copy, leaving the record untouched.
Tags Sorted(Tags t) {
  std::sort(t.begin(), t.end());
  return t;
}

// Kind has to be set because processEvents picks the handler by it. Image, labels and environment
// are left for the test to fill.
std::shared_ptr<wm::Container> NewContainer(std::string id, std::string name) {
  auto c = std::make_shared<wm::Container>();
  c->Kind = wm::KindContainer;
  c->ID = std::move(id);
  c->Name = std::move(name);
  return c;
}

// Gives each test its own started store and a collector on the global configuration. Declaration
// order matters: coll_ refers to *store_, so the store is declared first and destroyed last.
class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = config::NewConfig("kelvane", "KEL_TEST_WMCOLL", cascara::Replacer{{".", "_"}});
    config::InitConfig(*cfg_);
    store_->Start(util::Background());
  }
  void TearDown() override { store_->Stop(); }

  // Detects (reading the configuration now) and handles one bundle.
  TagInfoBatch Process(std::vector<wm::Event> events) {
    // Runs once per test. A second Detect would clear the recorded children, and the tests that
    // send several bundles depend on those.
    if (!detected_) {
      EXPECT_TRUE(coll_.Detect(util::Background(), &out_));
      detected_ = true;
    }
    // The bundle's channel is never written to; its closing is the acknowledgement checked below.
    wm::EventBundle b{std::move(events), std::make_shared<util::Chan<util::Signal>>(0)};
    coll_.processEvents(b);
    EXPECT_TRUE(b.Ch->Closed()) << "every bundle is acknowledged";
    // processEvents has already sent by now, so a non-blocking receive is enough. If nothing was
    // sent, an empty batch is returned.
    return out_.TryRecv().value_or(TagInfoBatch{});
  }

  // Puts containers into the workload store and waits until they are held.
  void Known(std::vector<std::shared_ptr<wm::Container>> cs) {
    std::vector<wm::CollectorEvent> evs;
    for (auto& c : cs) evs.push_back({wm::EventTypeSet, "docker", c});
    // The list must not be empty. Waiting for the last container alone relies on a single Notify
    // being applied in order.
    const std::string last = cs.back()->ID;
    store_->Notify(std::move(evs));
    ASSERT_TRUE(util::Eventually([&] { return store_->GetContainer(last).has_value(); }));
  }

  static wm::Event Set(wm::EntityPtr e) { return wm::Event{wm::EventTypeSet, {"x"}, std::move(e)}; }
  // Carries an ID and no other data, so these tests also show that deletion needs nothing else
  // from the entity.
  static wm::Event Unset(std::string kind, std::string id) {
    return wm::Event{wm::EventTypeUnset, {"x"}, std::make_shared<wm::EntityIDEntity>(wm::EntityID{kind, id})};
  }

  std::shared_ptr<config::Config> cfg_;
  std::unique_ptr<wm::Store> store_ = wm::NewStore({});
  // Has room for the batches of a test, so processEvents doesn't block when it sends on the same
  // thread that later receives.
  TagInfoChan out_{50};
  WorkloadMetaCollector coll_{*store_, nullptr};
  bool detected_ = false;
};

// Adds a second collector that reads cfg_ instead of the global configuration, for tests that
// change settings. It is created in SetUp because cfg_ doesn't exist before that.
class ConfiguredCollectorTest : public CollectorTest {
 protected:
  void SetUp() override {
    CollectorTest::SetUp();
    coll2_ = std::make_unique<WorkloadMetaCollector>(*store_, cfg_.get());
  }
  // Works like Process but on coll2_, and leaves the acknowledgement unchecked. Settings made
  // after the first call don't reach the mappings, which Detect has read by then.
  TagInfoBatch Process2(std::vector<wm::Event> events) {
    if (!detected2_) {
      EXPECT_TRUE(coll2_->Detect(util::Background(), &out_));
      detected2_ = true;
    }
    wm::EventBundle b{std::move(events), std::make_shared<util::Chan<util::Signal>>(0)};
    coll2_->processEvents(b);
    return out_.TryRecv().value_or(TagInfoBatch{});
  }
  std::unique_ptr<WorkloadMetaCollector> coll2_;
  bool detected2_ = false;
};

TEST(BuildTaggerEntityID, Cases) {
  struct Case {
    wm::EntityID id;
    std::string want;
  };
  // Covers the uneven treatment of empty IDs: container, pod and unknown kinds give an empty
  // string, while an ECS task keeps its prefix.
  const std::vector<Case> cases{{{"container", "a"}, "container_id://a"},
                                {{"container", ""}, ""},
                                {{"kubernetes_pod", "u"}, "kubernetes_pod_uid://u"},
                                {{"kubernetes_pod", ""}, ""},
                                {{"ecs_task", ""}, "ecs_task://"},
                                {{"other", "x"}, "other://x"},
                                {{"other", ""}, ""}};
  for (const auto& c : cases) EXPECT_EQ(buildTaggerEntityID(c.id), c.want) << c.id.Kind << c.id.ID;
}

TEST_F(ConfiguredCollectorTest, ContainerTags) {
  // The two settings clash on purpose once lower-cased: "Team" from the docker_ setting has to
  // beat "team" from the container_ one, so the label team=db becomes owner:db and not other:db.
  // The pattern "id*" matches the label idx, and its "+" makes lid:7 high cardinality.
  cfg_->Set("docker_labels_as_tags", cascara::Map{{"Team", cascara::Value(std::string("owner"))}});
  cfg_->Set("container_labels_as_tags",
            cascara::Map{{"team", cascara::Value(std::string("other"))}, {"id*", cascara::Value(std::string("+lid"))}});
  cfg_->Set("container_env_as_tags", cascara::Map{{"region", cascara::Value(std::string("region"))}});
  auto c = NewContainer("abc", "web");
  c->Image.Name = "redis";
  c->Image.ShortName = "redis";
  c->Runtime = "docker";
  c->Labels = {{"team", "db"},
               {"idx", "7"},
               {"empty", ""},
               {"com.kelvane.tags.env", "prod"},
               {"com.docker.swarm.service.name", "svc"},
               {"io.rancher.container.name", "rc"},
               {"com.kelvane.ad.tags", R"(["a:b", "c", "d:e:f"])"}};
  // REGION is upper case while the setting says "region", so this covers the case-insensitive
  // match for variables.
  c->EnvVars = {{"ZR_SERVICE", "api"}, {"MESOS_TASK_ID", "m1"}, {"NOMAD_DC", "dc1"}, {"REGION", "eu"}};
  auto batch = Process2({Set(c)});
  ASSERT_EQ(batch.size(), 1u);
  const TagInfo& t = batch[0];
  EXPECT_EQ(t.Source, "workloadmeta-container");
  EXPECT_EQ(t.Entity, "container_id://abc");
  // Standard tags are expected among the low-cardinality ones as well as in their own list. The
  // image has no tag, so docker_image is the bare name and no image_tag appears.
  EXPECT_EQ(Sorted(t.LowCardTags),
            (Tags{"docker_image:redis", "env:prod", "image_name:redis", "nomad_dc:dc1", "owner:db", "region:eu",
                  "service:api", "short_image:redis", "swarm_service:svc"}));
  // Of the three entries in the ad.tags label just a:b survives; the others don't have exactly one
  // colon.
  EXPECT_EQ(Sorted(t.HighCardTags),
            (Tags{"a:b", "container_id:abc", "container_name:web", "lid:7", "rancher_container:rc"}));
  EXPECT_EQ(t.OrchestratorCardTags, (Tags{"mesos_task:m1"}));
  EXPECT_EQ(Sorted(t.StandardTags), (Tags{"env:prod", "service:api"}));

  // The same image under another runtime must not produce docker_image.
  auto other = NewContainer("def", "w");
  other->Image.Name = "redis";
  other->Runtime = "containerd";
  auto b2 = Process2({Set(other)});
  for (const auto& tag : b2[0].LowCardTags) EXPECT_FALSE(tag.starts_with("docker_image")) << tag;
}

// Follows one pod through its life: first set, a set with fewer containers, its unset, and finally
// the unset of a container by itself.
TEST_F(CollectorTest, PodWithContainersAndChildren) {
  auto c1 = NewContainer("c1", "app");
  c1->EnvVars = {{"ZR_VERSION", "3"}};
  // The containers have to be in the store beforehand, as the pod handler looks them up there.
  // "missing" is left out on purpose.
  Known({c1, NewContainer("c2", "side")});
  auto pod = std::make_shared<wm::KubernetesPod>();
  pod->Kind = wm::KindKubernetesPod;
  pod->ID = "uid";
  pod->Name = "web-1";
  pod->Namespace = "ns";
  pod->Phase = "Running";
  // The env label applies to the whole pod, while app.service names the container "app" and must
  // stay off the pod's own record.
  pod->Labels = {
      {"viz.kubernetes.io/name", "web"}, {"tags.kelvane.com/env", "prod"}, {"tags.kelvane.com/app.service", "api"}};
  // Three cases in one annotation: an array gives one tag per element, "+owner" gives a
  // high-cardinality tag, and the bare number under "n" is dropped.
  pod->Annotations = {{"ad.kelvane.com/tags", R"({"team": ["a", "b"], "+owner": "x", "n": 1})"}};
  pod->Owners = {wm::KubernetesPodOwner{.Kind = "ReplicaSet", .Name = "web-5d8f7b6c9d"}};
  pod->KubeServices = {"svc"};
  pod->Containers = {wm::OrchestratorContainer{.ID = "c1", .Name = "app", .Image = {.ID = "img1", .Name = "viz"}},
                     wm::OrchestratorContainer{.ID = "missing", .Name = "gone"},
                     wm::OrchestratorContainer{.ID = "c2", .Name = "side"}};
  auto batch = Process({Set(pod)});
  // Three records, not four: the pod, c1 and c2. The container that isn't in the store is skipped
  // without stopping the one after it.
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[0].Entity, "kubernetes_pod_uid://uid");
  EXPECT_EQ(batch[1].Entity, "container_id://c1");
  EXPECT_EQ(batch[2].Entity, "container_id://c2");
  for (const auto& t : batch) EXPECT_EQ(t.Source, "workloadmeta-kubernetes_pod");
  EXPECT_EQ(Sorted(batch[0].LowCardTags),
            (Tags{"env:prod", "kube_deployment:web", "kube_namespace:ns", "kube_ownerref_kind:replicaset",
                  "kube_replica_set:web-5d8f7b6c9d", "kube_service:svc", "kube_viz_name:web", "pod_phase:running",
                  "team:a", "team:b"}));
  EXPECT_EQ(Sorted(batch[0].OrchestratorCardTags), (Tags{"kube_ownerref_name:web-5d8f7b6c9d", "pod_name:web-1"}));
  EXPECT_EQ(batch[0].HighCardTags, (Tags{"owner:x"}));
  // owner:x comes from the pod's annotation, which shows that containers start from the pod's
  // tags.
  EXPECT_EQ(Sorted(batch[1].HighCardTags), (Tags{"container_id:c1", "display_container_name:app_web-1", "owner:x"}));
  // Each value has a different origin: env from the pod-wide label, service from the label naming
  // the container, version from the container's environment.
  EXPECT_EQ(Sorted(batch[1].StandardTags), (Tags{"env:prod", "service:api", "version:3"}));

  // Fewer containers named: a deletion for the one no longer named.
  pod = std::make_shared<wm::KubernetesPod>(*pod);
  pod->Containers.pop_back();
  batch = Process({Set(pod)});
  // The pod and c1 are sent again, followed by the deletion of c2, which was recorded by the
  // previous set and isn't named now.
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch.back().Entity, "container_id://c2");
  EXPECT_TRUE(batch.back().DeleteEntity);
  // The deletion must carry the source under which the pod's handler wrote c2's tags.
  EXPECT_EQ(batch.back().Source, "workloadmeta-kubernetes_pod");

  // The pod's unset: itself first, then its recorded containers; its record
  // of children goes away with it.
  batch = Process({Unset("kubernetes_pod", "uid")});
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0].Entity, "kubernetes_pod_uid://uid");
  EXPECT_EQ(batch[1].Entity, "container_id://c1");
  for (const auto& t : batch) EXPECT_TRUE(t.DeleteEntity);
  EXPECT_EQ(coll_.ChildrenEntriesForTest(), 0u);

  // A container's own unset goes out under the container source, which is separate from the pod
  // source that was already cleared for c1.
  batch = Process({Unset("container", "c1")});
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].Source, "workloadmeta-container");
}

TEST_F(CollectorTest, OwnerKinds) {
  struct Case {
    std::string kind, name;
    Tags low, orch;
  };
  // The two Job rows differ in whether the name yields a cron job, and that decides the
  // cardinality of kube_job. "plain" is a replica set name that yields no deployment, and "Weird"
  // must add no tag beyond the ownerref ones.
  const std::vector<Case> cases{
      {"Job", "backup-27605340", {"kube_cronjob:backup"}, {"kube_job:backup-27605340"}},
      {"Job", "once", {"kube_job:once"}, {}},
      {"DaemonSet", "ds", {"kube_daemon_set:ds"}, {}},
      {"ReplicaSet", "plain", {"kube_replica_set:plain"}, {}},
      {"StatefulSet", "db", {"kube_stateful_set:db", "persistentvolumeclaim:data"}, {}},
      {"Weird", "w", {}, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto pod = std::make_shared<wm::KubernetesPod>();
    pod->Kind = wm::KindKubernetesPod;
    // A new ID per case keeps the cases apart, as the collector holds state by entity.
    pod->ID = "p" + std::to_string(n++);
    // Every pod has claims, yet just the StatefulSet row expects one; the empty name must not
    // become a tag there.
    pod->PersistentVolumeClaimNames = {"data", ""};
    pod->Owners = {wm::KubernetesPodOwner{.Kind = c.kind, .Name = c.name}};
    auto batch = Process({Set(pod)});
    ASSERT_EQ(batch.size(), 1u);
    Tags low, orch;
    for (const auto& t : batch[0].LowCardTags) {
      // The ownerref tags are added for every kind, so they are filtered out to leave what the
      // kind itself contributes.
      if (!t.starts_with("kube_ownerref")) low.push_back(t);
    }
    for (const auto& t : batch[0].OrchestratorCardTags) {
      if (!t.starts_with("kube_ownerref")) orch.push_back(t);
    }
    EXPECT_EQ(Sorted(low), c.low) << c.kind;
    EXPECT_EQ(Sorted(orch), c.orch) << c.kind;
  }
}

TEST_F(ConfiguredCollectorTest, ECSTasks) {
  Known({NewContainer("e1", "a"), NewContainer("e2", "b")});
  // Both settings are read from cfg_, and the first has to be set before Process2 runs Detect.
  // Resource tags would otherwise not be collected at all.
  cfg_->Set("ecs_collect_resource_tags_ec2", true);
  cfg_->Set("ecs_resource_tags_replace_colon", true);
  auto task = std::make_shared<wm::ECSTask>();
  task->Kind = wm::KindECSTask;
  task->ID = "arn:t";
  task->Family = "fam";
  task->Version = "2";
  task->LaunchType = "ec2";
  task->Tags = {{"Team:Name", "Blue"}, {"aws:secret", "x"}};
  task->Containers = {wm::OrchestratorContainer{.ID = "e1", .Name = "first"}};
  auto batch = Process2({Set(task)});
  ASSERT_EQ(batch.size(), 1u);
  // "Team:Name" arrives as team_name:blue, the key with the aws: prefix is dropped, and no cluster
  // tag appears as ClusterName is empty.
  EXPECT_EQ(Sorted(batch[0].LowCardTags),
            (Tags{"ecs_container_name:first", "task_family:fam", "task_name:fam", "task_version:2", "team_name:blue"}));
  EXPECT_EQ(batch[0].OrchestratorCardTags, (Tags{"task_arn:arn:t"}));

  // With a new ID this is a second task to the collector, so e1 isn't compared with the children
  // of the first and no deletion is expected.
  task = std::make_shared<wm::ECSTask>(*task);
  task->ID = "arn:f";
  task->LaunchType = "fargate";
  task->ClusterName = "c";
  task->Region = "eu";
  task->AvailabilityZone = "eu-1a";
  task->Containers.push_back(wm::OrchestratorContainer{.ID = "e2", .Name = "second"});
  batch = Process2({Set(task)});
  // One record for each of the two containers, then the scope entity that Fargate tasks add at the
  // end.
  ASSERT_EQ(batch.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    Tags low = batch[i].LowCardTags;
    EXPECT_NE(std::find(low.begin(), low.end(), "region:eu"), low.end());
    EXPECT_NE(std::find(low.begin(), low.end(), "cluster_name:c"), low.end());
    // The task still has its resource tags and the EC2 setting is still on, but neither counts for
    // a Fargate task.
    EXPECT_EQ(std::find(low.begin(), low.end(), "team_name:blue"), low.end());
  }
  EXPECT_EQ(batch[2].Entity, "internal://orchestrator-scope-entity-id");
  EXPECT_EQ(batch[2].OrchestratorCardTags, (Tags{"task_arn:arn:f"}));
  EXPECT_TRUE(batch[2].LowCardTags.empty());
}

TEST_F(CollectorTest, EmptyBundleSendsNothingButIsAcknowledged) {
  EXPECT_TRUE(Process({}).empty());
  // The cast makes an event type that is neither set nor unset. It is logged and yields no record;
  // Process itself checks that both bundles are acknowledged.
  EXPECT_TRUE(Process({wm::Event{static_cast<wm::EventType>(3),
                                 {},
                                 std::make_shared<wm::EntityIDEntity>(wm::EntityID{"container", "x"})}})
                  .empty());
}

TEST(ParseJSONValue, Cases) {
  utils::TagList tl;
  EXPECT_EQ(parseJSONValue("", tl).message(), "value is empty");
  // Valid JSON that isn't an object is refused too. The test checks just the start of the message,
  // leaving the detail free.
  EXPECT_TRUE(parseJSONValue("[1]", tl).message().starts_with("failed to unmarshal JSON: "));
  ASSERT_FALSE(parseJSONValue(R"({"n": [1000000, 0.000015, true, "t"]})", tl));
  // The integer 1000000 comes out as 1e+06 because integers are formatted through double.
  EXPECT_EQ(Sorted(tl.Compute().low), (Tags{"n:1.5e-05", "n:1e+06", "n:t", "n:true"}));
  // Nested values become their JSON text: a label nested past the bound is refused, no tag added.
  utils::TagList deep;
  // The depth check runs before the parser, so the message names the depth bound and not a syntax
  // error.
  EXPECT_EQ(parseJSONValue(R"({"n": [)" + std::string(200000, '[') + std::string(200000, ']') + "]}", deep).message(),
            "failed to unmarshal JSON: JSON nested deeper than 100 levels");
  EXPECT_TRUE(deep.Compute().low.empty());
}

}  // namespace
}  // namespace kelvane::tagger::collectors

namespace kelvane::tagger::collectors {
namespace {

// The store, with the subscriptions it hands out kept, and a gate the
// second Subscribe waits at.
class GatedStore final : public wm::Store {
 public:
  // Keeps a reference, so the wrapped store has to outlive this object. The other overrides just
  // forward; Subscribe alone behaves differently.
  explicit GatedStore(wm::Store& inner) : inner_(inner) {}
  wm::WorkloadDumpResponse Dump(bool v) override { return inner_.Dump(v); }
  std::expected<std::shared_ptr<wm::Container>, util::Error> GetContainer(std::string_view id) override {
    return inner_.GetContainer(id);
  }
  std::expected<std::shared_ptr<wm::ECSTask>, util::Error> GetECSTask(std::string_view id) override {
    return inner_.GetECSTask(id);
  }
  std::expected<std::shared_ptr<wm::KubernetesPod>, util::Error> GetKubernetesPod(std::string_view id) override {
    return inner_.GetKubernetesPod(id);
  }
  std::expected<std::shared_ptr<wm::KubernetesPod>, util::Error> GetKubernetesPodForContainer(
      std::string_view id) override {
    return inner_.GetKubernetesPodForContainer(id);
  }
  std::expected<std::vector<std::shared_ptr<wm::Container>>, util::Error> ListContainers() override {
    return inner_.ListContainers();
  }
  void Notify(std::vector<wm::CollectorEvent> e) override { inner_.Notify(std::move(e)); }
  void Start(const util::Context& ctx) override { inner_.Start(ctx); }
  void Stop() override { inner_.Stop(); }
  wm::Subscription Subscribe(const std::string& name, std::optional<wm::Filter> f) override {
    // The first subscription passes straight through. Any later one announces itself on waiting
    // and then blocks on gate until the test lets it go on, and only then does the inner store
    // take its snapshot.
    if (subs_.load() > 0) {
      (void)waiting.Send(util::Signal{});
      (void)gate.Recv();
    }
    auto ch = inner_.Subscribe(name, std::move(f));
    {
      // The streaming thread writes last_ while the test thread reads it through Last.
      std::lock_guard lock(mu_);
      last_ = ch;
    }
    subs_.fetch_add(1);
    return ch;
  }
  void Unsubscribe(const wm::Subscription& ch) override { inner_.Unsubscribe(ch); }
  wm::Subscription Last() {
    std::lock_guard lock(mu_);
    return last_;
  }
  // Room for one signal each, so neither side has to be receiving at the moment the other sends.
  util::Chan<util::Signal> waiting{1}, gate{1};

 private:
  wm::Store& inner_;
  std::mutex mu_;
  wm::Subscription last_;
  std::atomic<int> subs_{0};
};

// Closes the collector's queue, removes a container in the gap, and checks that the collector
// deletes that one, keeps the other and goes on following the store.
TEST_F(CollectorTest, ClosedQueueSubscribesAgainAndDropsWhatIsGone) {
  Known({NewContainer("a", "web"), NewContainer("b", "db")});
  GatedStore gated(*store_);
  WorkloadMetaCollector coll(gated, nullptr);
  TagInfoChan out(50);
  ASSERT_TRUE(coll.Detect(util::Background(), &out));
  std::thread streamer([&] { (void)coll.Stream(); });
  std::set<std::string> seen;
  // Both containers must have been handled before the queue closes, since resubscribe deletes just
  // what it finds in known_. The set gathers entities across polls because each receive takes a
  // batch off the channel.
  ASSERT_TRUE(util::Eventually([&] {
    while (auto b = out.TryRecv()) {
      for (const auto& i : *b) seen.insert(i.Entity);
    }
    return seen.contains("container_id://a") && seen.contains("container_id://b");
  }));
  // The queue closes; "b" goes away while no queue listens.
  gated.Unsubscribe(gated.Last());
  // Once this signal arrives, the old queue is closed and the new one isn't open yet, so the
  // change below can't reach the collector as an event.
  ASSERT_TRUE(gated.waiting.RecvFor(std::chrono::seconds(10)));
  store_->Notify({{wm::EventTypeUnset, "docker", std::make_shared<wm::EntityIDEntity>(wm::EntityID{"container", "b"})}});
  // The removal has to be complete before the gate opens. Otherwise the new queue's first bundle
  // could still hold "b", and nothing would be missing from it.
  ASSERT_TRUE(util::Eventually([&] { return !store_->GetContainer("b").has_value(); }));
  (void)gated.gate.Send(util::Signal{});
  std::set<std::string> deleted;
  ASSERT_TRUE(util::Eventually([&] {
    while (auto b = out.TryRecv()) {
      for (const auto& i : *b) {
        if (i.DeleteEntity) deleted.insert(i.Entity);
      }
    }
    return deleted.contains("container_id://b");
  }));
  // "a" was in the first bundle of the new queue, so it must not be deleted along the way.
  EXPECT_FALSE(deleted.contains("container_id://a"));
  // Still following the store on the new queue.
  Known({NewContainer("c", "new")});
  // Takes one batch per poll and lets others go by, such as the one that sends "a" again, until
  // the new container's arrives.
  ASSERT_TRUE(util::Eventually([&] {
    auto b = out.TryRecv();
    return b && !b->empty() && b->front().Entity == "container_id://c";
  }));
  (void)coll.Stop();
  // Stop just signals, so the join is what guarantees that Stream has finished before coll, out
  // and gated are destroyed.
  streamer.join();
}

}  // namespace
}  // namespace kelvane::tagger::collectors
