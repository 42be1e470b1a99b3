#include "pkg/autodiscovery/providers/container.h"

#include <gtest/gtest.h>

#include "pkg/util/eventually.h"

namespace kelvane::providers {
namespace {

namespace wm = workloadmeta;
const std::string kID = "3f2a1b";

std::shared_ptr<wm::Container> Container(const std::string& id, std::map<std::string, std::string> labels) {
  auto c = std::make_shared<wm::Container>();
  c->Kind = std::string(wm::KindContainer);
  c->ID = id;
  c->Runtime = "docker";
  c->Labels = std::move(labels);
  return c;
}

wm::EventBundle Bundle(wm::EventType type, std::shared_ptr<const wm::Entity> e) {
  wm::EventBundle b;
  b.Events.push_back({type, {"docker"}, std::move(e)});
  b.Ch = std::make_shared<util::Chan<util::Signal>>(0);
  return b;
}

const std::map<std::string, std::string> kLabels = {
    {"com.kelvane.ad.check_names", R"(["kelad"])"},
    {"com.kelvane.ad.init_configs", "[{}]"},
    {"com.kelvane.ad.instances", R"([{"target":"%%hostname%%","min_collection_interval":5}])"},
    {"com.kelvane.ad.logs", R"([{"source":"kelbar","service":"kelsvc"}])"},
};

class ContainerProviderTest : public ::testing::Test {
 protected:
  util::FakeClock clock;
  std::unique_ptr<wm::Store> store = wm::NewStore({});
  ContainerConfigProvider p{*store, clock};
};

TEST_F(ContainerProviderTest, TemplatesBoundToTheContainer) {
  p.processEvents(Bundle(wm::EventTypeSet, Container(kID, kLabels)));
  auto configs = p.generateConfigs();
  ASSERT_EQ(configs.size(), 2u);
  EXPECT_EQ(configs[0].Name, "kelad");
  EXPECT_EQ(configs[0].ADIdentifiers, (std::vector<std::string>{"docker://" + kID}));
  EXPECT_EQ(configs[0].Source, "container:docker://" + kID);
  ASSERT_EQ(configs[0].Instances.size(), 1u);
  EXPECT_EQ(configs[0].Instances[0].str(), R"({"min_collection_interval":5,"target":"%%hostname%%"})");
  EXPECT_EQ(configs[0].InitConfig.str(), "{}");
  ASSERT_TRUE(configs[1].LogsConfig);
  EXPECT_EQ(configs[1].LogsConfig->str(), R"([{"service":"kelsvc","source":"kelbar"}])");
  EXPECT_EQ(configs[1].Source, "container:docker://" + kID);
}

TEST_F(ContainerProviderTest, BadChecksKeepLogsAndEmptyEntity) {
  auto labels = kLabels;
  labels["com.kelvane.ad.instances"] = "not json";
  p.processEvents(Bundle(wm::EventTypeSet, Container("", labels)));
  auto configs = p.generateConfigs();
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_TRUE(configs[0].LogsConfig);
  EXPECT_EQ(configs[0].ADIdentifiers, (std::vector<std::string>{""}));
  EXPECT_EQ(configs[0].Source, "container:");
}

TEST_F(ContainerProviderTest, UpdatesAndRemovalsWait) {
  EXPECT_FALSE(*p.IsUpToDate({}));  // not streaming yet
  p.processEvents(Bundle(wm::EventTypeSet, Container(kID, {})));
  EXPECT_TRUE(p.generateConfigs().empty());
  p.processEvents(Bundle(wm::EventTypeSet, Container(kID, kLabels)));
  EXPECT_TRUE(p.generateConfigs().empty());  // the update waits 5 s
  clock.Add(std::chrono::seconds(5));
  EXPECT_EQ(p.generateConfigs().size(), 2u);
  p.processEvents(Bundle(wm::EventTypeUnset, Container(kID, {})));
  clock.Add(std::chrono::seconds(4));
  EXPECT_EQ(p.generateConfigs().size(), 2u);  // still there for 5 s
  clock.Add(std::chrono::seconds(1));
  EXPECT_TRUE(p.generateConfigs().empty());
}

TEST_F(ContainerProviderTest, CollectStreamsAndTracksChanges) {
  store->Start(util::Background());
  ASSERT_TRUE(p.Collect({}));
  ASSERT_TRUE(util::Eventually([&] { return *p.IsUpToDate({}); }));
  store->Notify({{wm::EventTypeSet, "docker", Container(kID, kLabels)}});
  ASSERT_TRUE(util::Eventually([&] { return !*p.IsUpToDate({}); }));
  auto got = p.Collect({});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 2u);
  EXPECT_TRUE(*p.IsUpToDate({}));
  store->Stop();
}

TEST(ContainerProviderCatalog, Untrusted) {
  RegisterContainerProvider();
  const CatalogEntry* e = LookupProvider("container");
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(e->trusted);
}

}  // namespace
}  // namespace kelvane::providers
