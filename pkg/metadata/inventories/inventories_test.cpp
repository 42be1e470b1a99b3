#include "pkg/metadata/inventories/inventories.h"

#include <gtest/gtest.h>
#include "pkg/util/nlohmann/json.h"

#include <mutex>

#include "pkg/config/keys.h"
#include "pkg/util/eventually.h"

namespace kelvane::inventories {
namespace {

using std::chrono::seconds;

class InventoriesTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetForTest(); }
  void TearDown() override { ResetForTest(); }

  void StartTask() {
    ASSERT_FALSE(StartMetadataUpdatedTask(
        [this](const std::string& name, util::Duration delay) {
          std::lock_guard lk(mu);
          triggers.emplace_back(name, delay);
        },
        seconds(300), clock));
  }
  size_t Triggers() {
    std::lock_guard lk(mu);
    return triggers.size();
  }
  util::Duration LastDelay() {
    std::lock_guard lk(mu);
    return triggers.back().second;
  }

  util::FakeClock clock;
  std::mutex mu;
  std::vector<std::pair<std::string, util::Duration>> triggers;
};

TEST_F(InventoriesTest, ChangesTriggerAnEarlySendAtLastPayloadPlusTheMinimum) {
  StartTask();
  (void)GetPayload("h", nullptr, nullptr);  // the last payload is now
  clock.Add(seconds(100));
  SetAgentMetadata("x", "1");
  ASSERT_TRUE(util::Eventually([&] { return Triggers() == 1; }));
  EXPECT_EQ(triggers[0].first, "inventories");
  EXPECT_EQ(LastDelay(), seconds(200));

  // The same value again is no change; a new value and a check value are.
  SetAgentMetadata("x", "1");
  SetAgentMetadata("flag", Value(true));
  ASSERT_TRUE(util::Eventually([&] { return Triggers() == 2; }));
  clock.Add(seconds(300));  // 400 s after the last payload: at once
  SetCheckMetadata("disk:abc", "version", "1");
  ASSERT_TRUE(util::Eventually([&] { return Triggers() == 3; }));
  EXPECT_EQ(LastDelay(), util::Duration::zero());
  SetCheckMetadata("disk:abc", "version", "1");
  SetAgentMetadata("x", "2");
  ASSERT_TRUE(util::Eventually([&] { return Triggers() == 4; }));
  EXPECT_EQ(Triggers(), 4u);
}

TEST_F(InventoriesTest, PayloadListsRunningAndCachedInstances) {
  SetCheckMetadata("disk:abc", "version", "1");
  SetCheckMetadata("gone:xyz", "version", "7");
  auto first = GetPayload("h", nullptr, nullptr);
  const int64_t reported = first.CheckMetadata.at("disk")[0].lastUpdated;
  SetCheckMetadata("disk:abc", "version", "1");  // unchanged: same time

  AutoConfigFunc ac = [] { return std::vector<LoadedConfig>{{"disk", "file"}, {"disk", "kubelet"}, {"cpu", "file"}}; };
  InstanceIDsFunc ids = [](const std::string& name) {
    if (name == "disk") return std::vector<std::string>{"disk:abc", "disk:def"};
    return std::vector<std::string>{};
  };
  auto p = GetPayload("barhost", ac, ids);
  ASSERT_EQ(p.CheckMetadata.at("disk").size(), 2u);
  const auto& abc = p.CheckMetadata.at("disk")[0];
  EXPECT_EQ(abc.lastUpdated, reported);
  EXPECT_EQ(abc.values.at("version"), "1");
  EXPECT_EQ(abc.values.at("config.provider"), "kubelet");  // the last configuration walked
  EXPECT_EQ(abc.values.at("config.hash"), "disk:abc");
  const auto& def = p.CheckMetadata.at("disk")[1];
  EXPECT_EQ(def.values.size(), 2u);  // never reported: only the identity
  EXPECT_LE(def.lastUpdated, reported);
  EXPECT_TRUE(p.CheckMetadata.at("cpu").empty());
  ASSERT_EQ(p.CheckMetadata.at("gone").size(), 1u);
  EXPECT_EQ(p.CheckMetadata.at("gone")[0].values.at("config.provider"), "");

  auto json = p.MarshalJSON();
  ASSERT_TRUE(json);
  auto doc = nlohmann::ordered_json::parse(*json);
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"hostname", "timestamp", "check_metadata", "agent_metadata"}));
  std::vector<std::string> inst;
  for (auto& [k, v] : doc["check_metadata"]["disk"][0].items()) inst.push_back(k);
  EXPECT_EQ(inst, (std::vector<std::string>{"config.hash", "config.provider", "last_updated", "version"}));
  EXPECT_EQ(doc["check_metadata"]["cpu"], nlohmann::ordered_json::array());
}

TEST_F(InventoriesTest, LastPayloadAndScrubbedSettings) {
  EXPECT_EQ(GetLastPayload(), "no inventories metadata payload was created yet");
  config::Global().Set("apm_config.apm_kel_url", std::string("https://user:hunter2pass@apm.example.invalid/"));
  config::Global().Set("proxy.no_proxy", cascara::Value(cascara::List{cascara::Value("a"), cascara::Value("b")}));
  InitializeData(config::Global());
  config::Global().Set("apm_config.apm_kel_url", std::string());
  config::Global().Set("proxy.no_proxy", cascara::Value());
  auto p = GetPayload("h", nullptr, nullptr);
  const auto& url = std::get<std::string>(p.AgentMetadata.at("config_apm_zr_url"));
  EXPECT_EQ(url.find("hunter2pass"), std::string::npos) << url;
  EXPECT_NE(url.find("apm.example.invalid"), std::string::npos) << url;
  EXPECT_EQ(std::get<std::string>(p.AgentMetadata.at("flavor")), "agent");
  EXPECT_EQ(std::get<std::vector<std::string>>(p.AgentMetadata.at("config_no_proxy")),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(std::get<bool>(p.AgentMetadata.at("feature_apm_enabled")) &&
               !config::Global().GetBool("apm_config.enabled"));
  auto last = GetLastPayload();
  EXPECT_NE(last.find("\n    \"hostname\": \"h\""), std::string::npos) << last;
  EXPECT_EQ(p.SplitPayload(2).error().message(), "Inventories Payload splitting is not implemented");
}

}  // namespace
}  // namespace kelvane::inventories
