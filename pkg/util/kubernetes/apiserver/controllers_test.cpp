#include "pkg/util/kubernetes/apiserver/controllers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "pkg/util/cache/cache.h"
#include "pkg/util/eventually.h"
#include "pkg/util/exec_tempdir_testutil.h"
#include "pkg/util/kubernetes/apiserver/standin_testutil.h"

namespace kelvane::apiserver {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(WorkQueue, OneWaitingCopyAndReprocessingAfterDone) {
  WorkQueue q("endpoints");
  q.Add("a");
  q.Add("a");
  q.Add("b");
  EXPECT_EQ(q.Len(), 2u);
  auto k = q.Get();
  ASSERT_EQ(*k, "a");
  q.Add("a");  // while processing: handed out again after Done, not before
  EXPECT_EQ(*q.Get(), "b");
  EXPECT_EQ(q.Len(), 0u);
  q.Done("a");
  EXPECT_EQ(*q.Get(), "a");
  q.Done("a");
  q.Done("b");

  q.AddRateLimited("c");
  q.AddRateLimited("c");
  EXPECT_EQ(q.NumRequeues("c"), 2);
  EXPECT_EQ(*q.Get(), "c");  // after its back-off
  q.Forget("c");
  EXPECT_EQ(q.NumRequeues("c"), 0);

  std::thread t([&] { EXPECT_FALSE(q.Get().has_value()); });
  q.ShutDown();
  t.join();
}

Object EndpointsOf(const std::string& name, const std::string& ns,
                 const std::vector<std::tuple<std::string, std::string>>& podsOnNodes) {
  Object addrs = Object::array();
  for (const auto& [pod, node] : podsOnNodes) {
    addrs.push_back({{"ip", "10.0.0.1"}, {"nodeName", node},
                     {"targetRef", {{"kind", "Pod"}, {"namespace", ns}, {"name", pod}, {"uid", "u-" + pod}}}});
  }
  Object e = {{"kind", "Endpoints"}, {"metadata", {{"name", name}, {"namespace", ns}}}};
  Object subset = Object::object();
  subset["addresses"] = addrs;
  e["subsets"] = Object::array({subset});
  return e;
}

class MetadataControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kelvane::testutil::MakeExecTempDir("kapi-ctrl");
    standin_ = std::make_unique<testutil::Standin>(dir_ + "/api", "t0ken");
    ASSERT_TRUE(standin_->ok());
    factory_ = std::make_shared<SharedInformerFactory>(*Client::New(standin_->Config()), 0s);
  }
  void TearDown() override {
    factory_->Shutdown();
    standin_.reset();
    fs::remove_all(dir_);
  }
  std::vector<std::string> Services(metaBundleStore& store, const std::string& node, const std::string& pod) {
    auto [b, found] = store.get(node);
    if (!found) return {};
    return b->ServicesForPod("shop", pod).first;
  }
  std::string dir_;
  std::unique_ptr<testutil::Standin> standin_;
  std::shared_ptr<SharedInformerFactory> factory_;
};

TEST_F(MetadataControllerTest, EndpointsAndNodesKeepTheBundlesCurrent) {
  cache::Cache c(cache::Cache::kNoExpiration, 0s);
  metaBundleStore store(c);
  standin_->Put("nodes", R"({"kind":"Node","metadata":{"name":"node-a"}})");
  standin_->Put("nodes", R"({"kind":"Node","metadata":{"name":"node-b"}})");
  standin_->Put("endpoints", EndpointsOf("web-svc", "shop", {{"web-1", "node-a"}, {"web-2", "node-a"}}).dump());
  MetadataController ctrl(factory_->InformerFor(kNodes), factory_->InformerFor(kNamespaces),
                          factory_->InformerFor(kEndpoints), store);
  auto [stop, cancel] = util::WithCancel(util::Background());
  factory_->Start(stop);
  std::thread run([&] { ctrl.Run(stop); });

  ASSERT_TRUE(util::Eventually([&] { return Services(store, "node-a", "web-1") == std::vector<std::string>{"web-svc"}; }, 10s));
  EXPECT_TRUE(store.get("node-b").second);  // every known node has a bundle

  // web-2 leaves the service: it loses it; node-b is not touched.
  standin_->Put("endpoints", EndpointsOf("web-svc", "shop", {{"web-1", "node-a"}}).dump());
  ASSERT_TRUE(util::Eventually([&] { return Services(store, "node-a", "web-2").empty(); }, 10s));
  EXPECT_THAT(Services(store, "node-a", "web-1"), ::testing::ElementsAre("web-svc"));

  // The Endpoints object deleted: the service is gone from every node's bundle.
  standin_->Remove("endpoints", "shop", "web-svc");
  ASSERT_TRUE(util::Eventually([&] { return Services(store, "node-a", "web-1").empty(); }, 10s));
  EXPECT_TRUE(store.get("node-a").second);

  // A node deleted: its bundle goes.
  standin_->Remove("nodes", "", "node-b");
  ASSERT_TRUE(util::Eventually([&] { return !store.get("node-b").second; }, 10s));
  cancel();
  run.join();
}

TEST_F(MetadataControllerTest, AStopBeforeTheSyncEndsTheRun) {
  MetadataController ctrl(factory_->InformerFor(kNodes), factory_->InformerFor(kNamespaces),
                          factory_->InformerFor(kEndpoints));
  auto [stop, cancel] = util::WithCancel(util::Background());
  cancel();
  ctrl.Run(stop);  // the informers never started
  EXPECT_TRUE(ctrl.queue().ShuttingDown());
}

TEST(ControllerCatalog, EntriesAndPredicates) {
  auto& c = ControllerCatalog();
  EXPECT_EQ(c.size(), 3u);
  EXPECT_TRUE(c.at("metadata").enabled());
  EXPECT_FALSE(c.at("services").enabled());
  EXPECT_FALSE(c.at("endpoints").enabled());
}

}  // namespace
}  // namespace kelvane::apiserver
