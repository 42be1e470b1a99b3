#include "pkg/util/kubernetes/apiserver/informer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/util/nlohmann/json.h"

#include <filesystem>

#include "pkg/util/eventually.h"
#include "pkg/util/exec_tempdir_testutil.h"
#include "pkg/util/kubernetes/apiserver/standin_testutil.h"

namespace kelvane::apiserver {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Node(const std::string& name, const std::string& role = "") {
  nlohmann::json j = {{"metadata", {{"name", name}, {"labels", nlohmann::json::object()}}}};
  if (!role.empty()) j["metadata"]["labels"]["kubernetes.io/role"] = role;
  return j.dump();
}

// What the handlers saw, in order.
struct Recorder {
  // Guards both fields below: the handlers write them on the informer's delivery thread while the
  // test thread reads.
  std::mutex mu;
  std::vector<std::string> seen;
  // Kept apart from `seen`, so that periodic resyncs do not change the lists the tests compare.
  int resyncs = 0;
  // The lambdas hold `this`, so the recorder must live until the informer has stopped delivering.
  EventHandler Handler() {
    return EventHandler{
        .onAdd = [this](const ObjectPtr& o) { Push("add:" + NameOf(*o)); },
        .onUpdate =
            [this](const ObjectPtr& a, const ObjectPtr& b) {
              // Locked here and not through Push, because `resyncs` needs the lock too and a
              // std::mutex cannot be taken twice by one thread.
              std::lock_guard l(mu);
              // Compares pointers, not contents: an object that is listed again unchanged is a new
              // pointer and counts as an update.
              if (a == b) {
                ++resyncs;
              } else {
                seen.push_back("update:" + NameOf(*b));
              }
            },
        .onDelete = [this](const Deleted& d) { Push(std::string(d.tombstone ? "tombstone:" : "delete:") + d.key); },
    };
  }
  void Push(std::string s) {
    std::lock_guard l(mu);
    seen.push_back(std::move(s));
  }
  // Returns a copy, so that a matcher can walk it without the lock while more events come in.
  std::vector<std::string> Seen() {
    std::lock_guard l(mu);
    return seen;
  }
  bool Has(const std::string& s) {
    auto v = Seen();
    return std::find(v.begin(), v.end(), s) != v.end();
  }
};

class InformerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kelvane::testutil::MakeExecTempDir("kapi-inf");
    standin_ = std::make_unique<testutil::Standin>(dir_ + "/api", "t0ken");
    ASSERT_TRUE(standin_->ok());
    client_ = *Client::New(standin_->Config());
  }
  void TearDown() override {
    standin_.reset();
    fs::remove_all(dir_);
  }
  std::string dir_;
  std::unique_ptr<testutil::Standin> standin_;
  std::shared_ptr<Client> client_;
};

TEST_F(InformerTest, ListThenWatchAddsUpdatesAndDeletes) {
  standin_->Put("nodes", Node("node-a"));
  standin_->Put("nodes", Node("node-b"));
  SharedInformerFactory factory(client_, 0s, {.pageSize = 1});  // three pages for two nodes
  auto nodes = factory.InformerFor(kNodes);
  EXPECT_EQ(nodes, factory.InformerFor(kNodes));
  Recorder rec;
  nodes->AddEventHandler(rec.Handler());
  factory.Start(util::Background());
  auto [ctx, cancel] = util::WithTimeout(util::Background(), 10s);
  ASSERT_TRUE(factory.WaitForCacheSync(ctx));
  EXPECT_EQ(nodes->GetLister().List().size(), 2u);

  standin_->Put("nodes", Node("node-a", "worker"));
  standin_->Put("nodes", Node("node-c"));
  standin_->Remove("nodes", "", "node-b");
  // Waits for the last of the three changes: with events delivered in order, the update and the
  // addition before it have been seen by then.
  ASSERT_TRUE(util::Eventually([&] { return rec.Has("delete:node-b"); }, 10s));
  auto v = rec.Seen();
  // Each listed node is added once only, because the watch starts from the list's version and does
  // not announce them again.
  EXPECT_THAT(v, ::testing::UnorderedElementsAre("add:node-a", "add:node-b", "update:node-a", "add:node-c",
                                                 "delete:node-b"));
  auto a = nodes->GetLister().Get("", "node-a");
  ASSERT_TRUE(a.has_value());
  // The first star opens the std::expected, the second the shared pointer.
  EXPECT_EQ((**a)["metadata"]["labels"]["kubernetes.io/role"], "worker");
  auto gone = nodes->GetLister().Get("", "node-b");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(IsNotFound(gone.error()));
  // Counts whole lists, not pages: the paged start is one list, and the changes came by the watch.
  EXPECT_EQ(nodes->Lists(), 1u);
  // Joins the threads while `rec` is alive; it is declared after the factory and so is destroyed
  // before it.
  factory.Shutdown();
}

TEST_F(InformerTest, ExpiredVersionListsAgainAndDeliversTombstones) {
  standin_->Put("services", R"({"metadata":{"name":"web-svc","namespace":"shop"}})");
  standin_->Put("services", R"({"metadata":{"name":"db-svc","namespace":"shop"}})");
  SharedInformer inf(client_, kServices, {.retryDelay = 50ms});
  Recorder rec;
  inf.AddEventHandler(rec.Handler());
  inf.Start(util::Background());
  ASSERT_TRUE(util::Eventually([&] { return inf.HasSynced(); }, 10s));
  // An event only a watch delivers: the watch is open before the versions
  // expire (a watch that starts after that, from the listed version, is
  // valid and would never be told).
  standin_->Put("services", R"({"metadata":{"name":"probe-svc","namespace":"other"}})");
  ASSERT_TRUE(util::Eventually([&] { return rec.Has("add:probe-svc"); }, 10s));

  // While the watch is cut off: db-svc goes without an event, and the
  // versions the informer holds are forgotten.
  standin_->Drop("services", "shop", "db-svc");
  standin_->Expire();
  ASSERT_TRUE(util::Eventually([&] { return rec.Has("tombstone:shop/db-svc"); }, 10s));
  // The list at the start and the one made after the expiry.
  EXPECT_EQ(inf.Lists(), 2u);
  EXPECT_TRUE(rec.Has("update:web-svc"));  // the object listed again
  // Leaves web-svc alone: db-svc went with its tombstone, and probe-svc is in another namespace.
  EXPECT_EQ(inf.GetLister().ListNamespace("shop").size(), 1u);

  // The watch goes on from the new list.
  standin_->Put("services", R"({"metadata":{"name":"api-svc","namespace":"shop"}})");
  ASSERT_TRUE(util::Eventually([&] { return rec.Has("add:api-svc"); }, 10s));
  inf.Stop();
}

TEST_F(InformerTest, ResyncAndLateHandlers) {
  standin_->Put("namespaces", R"({"metadata":{"name":"shop","labels":{"team":"a"}}})");
  SharedInformer inf(client_, kNamespaces, {.resync = 100ms});
  Recorder first;
  inf.AddEventHandler(first.Handler());
  inf.Start(util::Background());
  ASSERT_TRUE(util::Eventually(
      [&] {
        std::lock_guard l(first.mu);
        // Two and not one, to show that the resync repeats.
        return first.resyncs >= 2;
      },
      10s));
  Recorder late;
  inf.AddEventHandler(late.Handler());
  ASSERT_TRUE(util::Eventually([&] { return late.Has("add:shop"); }, 10s));
  // The catch-up addition is for the late handler only.
  auto v = first.Seen();
  // Counts instead of only looking for the entry, since a catch-up sent to every handler would
  // make it 2.
  EXPECT_EQ(std::count(v.begin(), v.end(), "add:shop"), 1);
  inf.Stop();
}

TEST_F(InformerTest, TweakAndNamespaceApplyToListAndWatch) {
  standin_->Put("pods", R"({"metadata":{"name":"p1","namespace":"shop"},"spec":{"nodeName":""}})");
  standin_->Put("pods", R"({"metadata":{"name":"p2","namespace":"shop"},"spec":{"nodeName":"node-a"}})");
  standin_->Put("pods", R"({"metadata":{"name":"p3","namespace":"other"},"spec":{"nodeName":""}})");
  // Of the three pods, p1 passes both filters, p2 fails the field selector and p3 the namespace.
  SharedInformer inf(client_, kPods,
                     {.ns = "shop", .tweak = [](ListOptions& o) { o.fieldSelector = "spec.nodeName="; }});
  Recorder rec;
  inf.AddEventHandler(rec.Handler());
  inf.Start(util::Background());
  ASSERT_TRUE(util::Eventually([&] { return inf.HasSynced(); }, 10s));
  standin_->Put("pods", R"({"metadata":{"name":"p4","namespace":"shop"},"spec":{"nodeName":""}})");
  standin_->Put("pods", R"({"metadata":{"name":"p5","namespace":"shop"},"spec":{"nodeName":"node-b"}})");
  ASSERT_TRUE(util::Eventually([&] { return rec.Has("add:p4"); }, 10s));
  EXPECT_THAT(rec.Seen(), ::testing::UnorderedElementsAre("add:p1", "add:p4"));
  inf.Stop();
}

ObjectPtr Named(const std::string& name, const std::string& version) {
  return std::make_shared<const Object>(
      nlohmann::json{{"metadata", {{"name", name}, {"resourceVersion", version}}}});
}

TEST(Store, ListPutPageByPageLetsGoOfEachOldObjectAsItsNewOneComes) {
  Store s;
  s.Put("a", Named("a", "1"));
  s.Put("b", Named("b", "1"));
  s.Put("c", Named("c", "1"));
  // A weak pointer sees whether the object still lives without keeping it alive; the shared
  // pointer from Get ends with this statement.
  std::weak_ptr<const Object> oldA = s.Get("a");

  s.BeginList();
  ObjectPtr replaced = s.PutListed("a", Named("a", "2"));
  ASSERT_NE(replaced, nullptr);
  EXPECT_EQ((*replaced)["metadata"]["resourceVersion"], "1");
  // Drops the last strong reference to the old object, which the store no longer holds.
  replaced.reset();
  // The new object took the old one's place: one copy of each key.
  EXPECT_TRUE(oldA.expired());
  EXPECT_EQ(s.Len(), 3u);
  EXPECT_EQ((*s.Get("a"))["metadata"]["resourceVersion"], "2");
  EXPECT_EQ((*s.Get("c"))["metadata"]["resourceVersion"], "1");  // not listed yet, still there
  EXPECT_EQ(s.PutListed("d", Named("d", "2")), nullptr);
  EXPECT_NE(s.PutListed("b", Named("b", "2")), nullptr);
  auto gone = s.EndList();
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].first, "c");
  EXPECT_EQ(NameOf(*gone[0].second), "c");
  // Still three: c went and d came.
  EXPECT_EQ(s.Len(), 3u);

  // A list that fails halfway keeps what it put and removes nothing; the
  // next whole list decides, a watched change between them included.
  s.BeginList();
  (void)s.PutListed("a", Named("a", "3"));
  // Carries the number of the unfinished list, so the next BeginList makes it as old as the rest.
  s.Put("e", Named("e", "3"));
  EXPECT_EQ(s.Len(), 4u);
  s.BeginList();
  (void)s.PutListed("b", Named("b", "4"));
  gone = s.EndList();
  std::vector<std::string> keys;
  for (const auto& [k, _] : gone) keys.push_back(k);
  // Only b was put by the last list, so even `a`, put by the failed one, goes.
  EXPECT_THAT(keys, ::testing::UnorderedElementsAre("a", "d", "e"));
  EXPECT_EQ(s.ListKeys(), std::vector<std::string>{"b"});
}

TEST(Keys, SplitMetaNamespaceKey) {
  EXPECT_EQ(SplitMetaNamespaceKey("shop/web")->first, "shop");
  // Without a slash the whole key is the name.
  EXPECT_EQ(SplitMetaNamespaceKey("node-1")->second, "node-1");
  EXPECT_FALSE(SplitMetaNamespaceKey("a/b/c").has_value());
}

}  // namespace
}  // namespace kelvane::apiserver
