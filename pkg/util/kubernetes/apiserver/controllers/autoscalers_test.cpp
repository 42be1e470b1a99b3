#include "pkg/util/kubernetes/apiserver/controllers/autoscalers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "pkg/config/keys.h"
#include "pkg/util/eventually.h"
#include "pkg/util/exec_tempdir_testutil.h"
#include "pkg/util/gate_testutil.h"
#include "pkg/util/kubernetes/apiserver/standin_testutil.h"
#include "pkg/util/thread_testutil.h"

namespace kelvane::apiserver {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using autoscalers::ExternalMetricValue;
using autoscalers::ValueMap;

// Boilerplates as the processor makes them; every update answers valid values of 42.
class FakeProcessor : public autoscalers::ProcessorInterface {
 public:
  // Atomic because a refresh can run on the thread that processingLoop starts, not just on the
  // test's own.
  std::atomic<int> updates{0};
  // Keys the list the way the store does. Two entries with the same key collapse into one, the
  // later winning.
  ValueMap ProcessEMList(const std::vector<ExternalMetricValue>& list) override {
    ValueMap out;
    for (auto v : list) {
      v.Timestamp = 1;
      out[custommetrics::ExternalMetricValueKeyFunc(v)] = v;
    }
    return out;
  }
  autoscalers::QueryResult QueryExternalMetric(const std::vector<std::string>&) override { return {}; }
  // Counts the call even when the input is empty, so a count of 0 means that the controller did
  // not call it at all.
  ValueMap UpdateExternalMetrics(const ValueMap& in) override {
    ++updates;
    ValueMap out = in;
    for (auto& [k, v] : out) {
      v.Value = 42;
      v.Valid = true;
    }
    return out;
  }
};

// The applied string becomes the annotation that updateAutoscaler compares. Changing the metric
// alone leaves that annotation at "a1", and the update would count as irrelevant, so a test that
// changes the metric of an existing object passes a new applied value too. The name is also used
// as the value of the "app" selector label.
Object HPAObject(const std::string& name, const std::string& metric, const std::string& applied = "a1") {
  return Object{
      {"metadata",
       {{"name", name},
        {"namespace", "default"},
        {"uid", "uid-" + name},
        {"annotations", {{"kubectl.kubernetes.io/last-applied-configuration", applied}}}}},
      {"spec",
       {{"metrics",
         Object::array({Object{
             {"type", "External"},
             {"external", {{"metricName", metric}, {"metricSelector", {{"matchLabels", {{"app", name}}}}}}}}})}}}};
}

// Must agree with ExternalMetricValueKeyFunc: Key("web", "requests") gives
// "external_metric-horizontal-default-web-requests". The namespace is fixed to the one HPAObject
// writes.
std::string Key(const std::string& hpa, const std::string& metric) {
  return "external_metric-horizontal-default-" + hpa + "-" + metric;
}

class AutoscalersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kelvane::testutil::MakeExecTempDir("autoscalers");
    standin_ = std::make_unique<testutil::Standin>(dir_ + "/api", "t0ken");
    ASSERT_TRUE(standin_->ok());
    client_ = *Client::New(standin_->Config());
    auto store = custommetrics::NewConfigMapStore(client_, "kelvane", "zephrel-custom-metrics");
    ASSERT_TRUE(store.has_value());
    store_ = *store;
    proc_ = std::make_shared<FakeProcessor>();
    // No loop is started here, so the 300 s and 30 s periods never tick; tests call
    // updateExternalMetrics and gc themselves. The leader callback reads leader_ at each call,
    // which lets a test change leadership midway.
    ctl_ = std::make_shared<AutoscalersController>(
        client_, nullptr, [this] { return leader_.load(); }, proc_, store_, PollerConfig{300, 30});
    factory_ = std::make_shared<SharedInformerFactory>(client_, 0s);
    informer_ = factory_->InformerFor(kHorizontalPodAutoscalers);
    // Attached before the factory starts, so the first listing is delivered to the handlers as
    // well.
    ctl_->EnableHPA(informer_);
  }
  void TearDown() override {
    cancel_();
    factory_->Shutdown();
    ctl_.reset();
    standin_.reset();
    fs::remove_all(dir_);
  }
  void StartInformers() {
    factory_->Start(ctx_);
    ASSERT_TRUE(factory_->WaitForCacheSync(ctx_));
  }
  // LocalCache returns a map by value, so polling looks at a snapshot while workers go on changing
  // the cache.
  bool Cached(const std::string& key) { return ctl_->LocalCache().contains(key); }
  // A failed listing yields an empty map, the same result as an empty store.
  std::map<std::string, ExternalMetricValue> Stored() {
    std::map<std::string, ExternalMetricValue> out;
    auto all = store_->ListAllExternalMetricValues();
    if (all) {
      for (const auto& v : all->External) out[custommetrics::ExternalMetricValueKeyFunc(v)] = v;
    }
    return out;
  }

  std::string dir_;
  std::unique_ptr<testutil::Standin> standin_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<custommetrics::Store> store_;
  std::shared_ptr<FakeProcessor> proc_;
  std::shared_ptr<AutoscalersController> ctl_;
  std::shared_ptr<SharedInformerFactory> factory_;
  std::shared_ptr<SharedInformer> informer_;
  std::atomic<bool> leader_{true};
  util::Context ctx_;
  util::CancelFunc cancel_;

 public:
  // Runs before SetUp, so the context is ready when the fixture's parts are built. GoogleTest
  // makes a new fixture object per test, hence a cancel in one test does not reach the next.
  AutoscalersTest() { std::tie(ctx_, cancel_) = util::WithCancel(util::Background()); }
};

TEST(AutoscalersController, PeriodsMustBePositive) {
  config::Global().Set("hpa_watcher_gc_period", 0);
  auto c = NewAutoscalersController(
      nullptr, nullptr, [] { return true; }, nullptr);
  // Restored before the assertions, because a failing ASSERT returns at once and would leave the
  // zero period in the global settings for later tests.
  config::Global().Set("hpa_watcher_gc_period", 300);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(),
            "tickers must be strictly positive in the AutoscalersController [GC: 0 s, Refresh: 30 s]");
}

TEST(AutoscalersController, CRDMessages) {
  EXPECT_EQ(CRDMissingMessage(1, 5s), "BPA CRD missing (attempt=1): will retry in 0m5s");
  // The wait splits into minutes and seconds: 80 s is 1m20s. The waits used here fit a doubling
  // from 5 s: 5 * 16 = 80 at attempt 5, and 5 * 64 = 320 held to the 300 s maximum at attempt 7.
  EXPECT_EQ(CRDMissingMessage(5, 80s), "BPA CRD missing (attempt=5): will retry in 1m20s");
  EXPECT_EQ(CRDMissingMessage(7, 300s), "BPA CRD missing (attempt=7): will retry in 5m0s");
  autoscalers::BrimlinePodAutoscaler b;
  EXPECT_EQ(UnstructuredIntoBPA(std::make_shared<const Object>(Object::array()), b).message(),
            "could not cast Unstructured object: []");
}

TEST_F(AutoscalersTest, EventsFillTheLocalCacheAndTheRefreshTheStore) {
  StartInformers();
  std::thread run([&] { ctl_->RunHPA(ctx_); });
  standin_->Put("horizontalpodautoscalers", HPAObject("web", "requests").dump());
  EXPECT_TRUE(util::Eventually([&] { return Cached(Key("web", "requests")); }));

  ctl_->updateExternalMetrics();
  auto stored = Stored();
  ASSERT_TRUE(stored.contains(Key("web", "requests")));
  EXPECT_TRUE(stored[Key("web", "requests")].Valid);
  EXPECT_EQ(stored[Key("web", "requests")].Value, 42);
  EXPECT_EQ(stored[Key("web", "requests")].Labels, (custommetrics::LabelMap{{{"app", "web"}}}));

  // A new metric name with a new applied configuration: the old value
  // leaves the cache now and the store at the next collection.
  standin_->Put("horizontalpodautoscalers", HPAObject("web", "latency", "a2").dump());
  // Both conditions sit in one predicate because the new key's arrival alone does not show that
  // the old one has left.
  EXPECT_TRUE(util::Eventually([&] { return Cached(Key("web", "latency")) && !Cached(Key("web", "requests")); }));
  // Dropping a value from the cache does not touch the store; the collection below does that.
  EXPECT_TRUE(Stored().contains(Key("web", "requests")));
  ctl_->gc();
  EXPECT_FALSE(Stored().contains(Key("web", "requests")));
  cancel_();
  run.join();
}

TEST_F(AutoscalersTest, ProcessingLoopRefreshesTheStore) {
  // Replaces the fixture's controller with one that refreshes every second, so a tick falls well
  // inside the 5 s wait below.
  ctl_ = std::make_shared<AutoscalersController>(
      client_, nullptr, [this] { return leader_.load(); }, proc_, store_, PollerConfig{300, 1});
  ctl_->EnableHPA(informer_);
  StartInformers();
  standin_->Put("horizontalpodautoscalers", HPAObject("web", "requests").dump());
  // syncHPA reads the object from the lister and fails with not-found without it, so the informer
  // has to deliver it first.
  ASSERT_TRUE(util::Eventually([&] { return informer_->GetLister().List().size() == 1; }));
  // An Error tests true when it holds a failure, so ASSERT_FALSE means that the sync succeeded.
  ASSERT_FALSE(ctl_->syncHPA("default/web"));
  ctl_->processingLoop(ctx_);
  EXPECT_TRUE(util::Eventually([&] { return Stored().contains(Key("web", "requests")); }, 5s));
}

// An informer outlives a controller that enabled it: what it delivers
// after the controller is gone reaches the live one only (a handler that
// kept the controller's address would read freed memory).
TEST_F(AutoscalersTest, AnInformerDeliversNothingToAControllerThatIsGone) {
  auto gone = std::make_shared<AutoscalersController>(
      client_, nullptr, [] { return true; }, proc_, store_, PollerConfig{300, 30});
  gone->EnableHPA(informer_);
  gone.reset();
  StartInformers();
  standin_->Put("horizontalpodautoscalers", HPAObject("web", "requests").dump());
  // No worker runs here to forget the key, so the count stays at the one add made by the live
  // controller's handler.
  EXPECT_TRUE(util::Eventually([&] { return ctl_->HPAqueue().NumRequeues("default/web") == 1; }));
}

// Records nothing: an event waits in it until the test opens the gate.
class GateRecorder : public EventRecorder {
 public:
  void Event(const Object&, const std::string&, const std::string&, const std::string&) override { gate.Enter(); }
  util::TestGate gate;
};

// A handler left with the controller's last reference, the controller
// with its informer's: both end on the informer's delivery thread, which
// neither joins itself (std::terminate) nor reads the freed informer, and
// the informer's other thread ends with them.
TEST_F(AutoscalersTest, AHandlerWithTheLastReferenceEndsControllerAndInformerOnTheInformersThread) {
  auto gate = std::make_shared<GateRecorder>();
  auto ctl = std::make_shared<AutoscalersController>(
      client_, gate, [] { return true; }, proc_, store_, PollerConfig{300, 30});
  // Built directly rather than by the factory, so that after the reset below the controller is the
  // one keeping it alive.
  auto informer = std::make_shared<SharedInformer>(client_, kHorizontalPodAutoscalers, InformerOptions{});
  ctl->EnableHPA(informer);
  informer->Start(ctx_);
  std::weak_ptr<AutoscalersController> ctlAlive = ctl;
  informer.reset();
  standin_->Put("horizontalpodautoscalers", HPAObject("web", "requests").dump());
  // Once the gate is entered the handler is inside the controller, so the reset that follows
  // leaves the handler with the last reference.
  ASSERT_TRUE(gate->gate.WaitEntered());
  ctl.reset();
  EXPECT_FALSE(ctlAlive.expired());  // the handler holds it
  gate->gate.Open();
  // The fixture's own factory is not started in this test; its informer threads would keep these
  // names in the list.
  EXPECT_TRUE(util::Eventually([&] {
    auto names = util::ThreadNames();
    return ctlAlive.expired() && !names.contains("kube-informer") && !names.contains("kube-reflector");
  }));
}

// The informers are not started, so the cache is empty and the refresh has to return before it
// reaches the processor.
TEST_F(AutoscalersTest, RefreshWithNothingMakesNoQuery) {
  ctl_->updateExternalMetrics();
  EXPECT_EQ(proc_->updates.load(), 0);
}

// Calls the handlers directly with no worker running, so NumRequeues shows whether a call queued
// the key. The same resource version on both sides stands for a resync.
TEST_F(AutoscalersTest, UpdatesAreRelevantOnResyncOrANewAppliedConfiguration) {
  auto key = "default/web";
  auto o1 = HPAObject("web", "m");
  o1["metadata"]["resourceVersion"] = "5";
  auto same = std::make_shared<const Object>(o1);
  auto o2 = o1;
  o2["metadata"]["resourceVersion"] = "6";
  auto newRV = std::make_shared<const Object>(o2);
  ctl_->updateAutoscaler(same, same);
  EXPECT_EQ(ctl_->HPAqueue().NumRequeues(key), 1);  // a resync is processed again
  // Resets the count to 0; otherwise the next check would still see the resync's add.
  ctl_->HPAqueue().Forget(key);
  ctl_->updateAutoscaler(same, newRV);
  EXPECT_EQ(ctl_->HPAqueue().NumRequeues(key), 0);  // same applied configuration
  auto o3 = o2;
  o3["metadata"]["annotations"]["kubectl.kubernetes.io/last-applied-configuration"] = "changed";
  ctl_->updateAutoscaler(same, std::make_shared<const Object>(o3));
  EXPECT_EQ(ctl_->HPAqueue().NumRequeues(key), 1);
  // An object of another kind is ignored. It has no namespace, so its key would be plain "x".
  ctl_->addAutoscaler(std::make_shared<const Object>(Object{{"kind", "Pod"}, {"metadata", {{"name", "x"}}}}));
  EXPECT_EQ(ctl_->HPAqueue().NumRequeues("x"), 0);
}

TEST_F(AutoscalersTest, DeletesClearTheStoreOnlyWhenLeading) {
  StartInformers();
  auto obj = std::make_shared<const Object>(HPAObject("web", "m"));
  standin_->Put("horizontalpodautoscalers", obj->dump());
  ASSERT_TRUE(util::Eventually([&] { return informer_->GetLister().List().size() == 1; }));
  ASSERT_FALSE(ctl_->syncHPA("default/web"));
  ctl_->updateExternalMetrics();
  ASSERT_TRUE(Stored().contains(Key("web", "m")));

  leader_ = false;
  // The second field marks a tombstone. A plain delete on an instance that is not leading clears
  // its own cache and leaves the store alone.
  ctl_->deleteAutoscaler(Deleted{obj, false, "default/web"});
  EXPECT_FALSE(Cached(Key("web", "m")));
  EXPECT_TRUE(Stored().contains(Key("web", "m")));

  leader_ = true;
  ASSERT_FALSE(ctl_->syncHPA("default/web"));
  ctl_->deleteAutoscaler(Deleted{obj, false, "default/web"});
  EXPECT_FALSE(Cached(Key("web", "m")));
  EXPECT_FALSE(Stored().contains(Key("web", "m")));

  // A tombstone clears the store whoever leads.
  ctl_->updateExternalMetrics();
  ASSERT_FALSE(ctl_->syncHPA("default/web"));
  ctl_->updateExternalMetrics();
  ASSERT_TRUE(Stored().contains(Key("web", "m")));
  leader_ = false;
  ctl_->deleteAutoscaler(Deleted{obj, true, "default/web"});
  EXPECT_FALSE(Stored().contains(Key("web", "m")));
}

// The add counts 1, and each failed sync adds one more until a sync finds the count at 10 and the
// key is forgotten. After the third sync the count is reset and the key added again at 1, so sync
// 4 sees 1 and sync 13 sees 10, which gives 3 + 10 = 13. The bound of 20 ends the loop if the key
// is never dropped.
TEST_F(AutoscalersTest, AFailingKeyIsSyncedTenTimesThenDropped) {
  auto& q = ctl_->HPAqueue();
  ctl_->addAutoscaler(std::make_shared<const Object>(HPAObject("ghost", "m")));  // not in the lister
  int syncs = 0;
  while (syncs < 20) {
    auto key = q.Get();
    ASSERT_TRUE(key.has_value());
    ++syncs;
    util::Error err = ctl_->syncHPA(*key);
    ASSERT_TRUE(IsNotFound(err));
    ctl_->handleErr(err, *key, q);
    q.Done(*key);
    // A count of 0 right after a failure means that handleErr gave the key up instead of queuing
    // it again.
    if (q.NumRequeues(*key) == 0) break;
    if (syncs == 3) {
      ctl_->handleErr({}, *key, q);  // a success in between starts the count again
      EXPECT_EQ(q.NumRequeues(*key), 0);
      q.AddRateLimited(*key);
    }
  }
  EXPECT_EQ(syncs, 13);  // 3, then 10 from the fresh start
  EXPECT_EQ(q.Len(), 0u);
}

TEST_F(AutoscalersTest, BPAKeysRetryOnTheirOwnQueue) {
  auto bpaFactory = std::make_shared<SharedInformerFactory>(client_, 0s);
  ctl_->enableBPA(*bpaFactory);
  ASSERT_NE(ctl_->BPAqueue(), nullptr);
  // handleErr acts on the queue it is handed, so a failure here must leave the count for the same
  // key on the other queue at 0.
  ctl_->handleErr(util::MakeError("failed"), "default/b", *ctl_->BPAqueue());
  EXPECT_EQ(ctl_->BPAqueue()->NumRequeues("default/b"), 1);
  EXPECT_EQ(ctl_->HPAqueue().NumRequeues("default/b"), 0);
  bpaFactory->Shutdown();
}

TEST_F(AutoscalersTest, BPAPathWaitsForItsResourceWhileHPAsGoOn) {
  standin_->Absent("brimlinepodautoscalers");
  // Short waits let the check notice the resource soon after it appears; the default first wait is
  // 5 s.
  ctl_->SetCRDBackoff({10ms, 40ms});
  auto bpaFactory = std::make_shared<SharedInformerFactory>(client_, 0s);
  std::thread bpa([&] { ctl_->RunBPA(ctx_, client_, bpaFactory); });
  StartInformers();
  std::thread hpa([&] { ctl_->RunHPA(ctx_); });
  standin_->Put("horizontalpodautoscalers", HPAObject("web", "m").dump());
  EXPECT_TRUE(util::Eventually([&] { return Cached(Key("web", "m")); }));
  // The queue is created by enableBPA, so a null pointer shows that the path is still waiting
  // while the other autoscalers are already served.
  EXPECT_EQ(ctl_->BPAqueue(), nullptr);

  // The helper's object serves here too, since the metadata and metrics have the same shape; the
  // key differs in having "brimline" for "horizontal". It is put before the resource turns
  // present, so the object is there as soon as the wait ends.
  Object b = HPAObject("scaler", "9bad");
  standin_->Put("brimlinepodautoscalers", b.dump());
  standin_->Present("brimlinepodautoscalers");
  EXPECT_TRUE(util::Eventually([&] { return Cached("external_metric-brimline-default-scaler-9bad"); }));
  cancel_();
  bpa.join();
  hpa.join();
  // TearDown shuts down the fixture's factory and not this one.
  bpaFactory->Shutdown();
}

TEST_F(AutoscalersTest, CRDCheckEndsOnOtherFailuresAndOnStop) {
  standin_->Deny("brimlinepodautoscalers");
  // True means that the wait ended before the stop, not that the resource was found.
  EXPECT_TRUE(ctl_->waitForBPACRD(ctx_, *client_));  // not retryable: the wait ends
  standin_->Allow("brimlinepodautoscalers");
  standin_->Absent("brimlinepodautoscalers");
  // With hour-long waits, the cancel is what can end the call within the test's time.
  ctl_->SetCRDBackoff({1h, 1h});
  // Read before the thread starts, so any increase proves that the first check has been sent.
  const uint64_t before = client_->Requests();
  std::thread t([&] { EXPECT_FALSE(ctl_->waitForBPACRD(ctx_, *client_)); });
  ASSERT_TRUE(util::Eventually([&] { return client_->Requests() > before; }));  // now in its hour-long wait
  cancel_();
  t.join();
}

}  // namespace
}  // namespace kelvane::apiserver

namespace kelvane::apiserver {
namespace {

// The entry is registered once and its enabled function asked again after each change, so it has
// to read the settings at call time. It holds when the provider is enabled and the CRD setting is
// off.
TEST(AutoscalersController, CatalogEntryFollowsTheSettings) {
  RegisterAutoscalersController();
  ASSERT_TRUE(ControllerCatalog().contains("autoscalers"));
  auto& entry = ControllerCatalog()["autoscalers"];
  struct Case {
    bool enabled, crd, want;
  } cases[] = {{false, false, false}, {true, false, true}, {true, true, false}};
  for (const auto& c : cases) {
    config::Global().Set("external_metrics_provider.enabled", c.enabled);
    config::Global().Set("external_metrics_provider.use_zephrelmetric_crd", c.crd);
    EXPECT_EQ(entry.enabled(), c.want) << c.enabled << c.crd;
  }
  // The settings are global to the process, so they are switched off again for later tests.
  config::Global().Set("external_metrics_provider.enabled", false);
  config::Global().Set("external_metrics_provider.use_zephrelmetric_crd", false);
  // This test does not add "metadata" itself; finding it shows that registering leaves other
  // entries in place.
  EXPECT_TRUE(ControllerCatalog().contains("metadata"));
}

}  // namespace
}  // namespace kelvane::apiserver
