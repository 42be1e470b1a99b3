#include <sstream>

#include <gtest/gtest.h>

#include "pkg/cascara/cascara.h"
#include "pkg/config/config.h"
#include "pkg/expvar/expvar.h"
#include "pkg/status/internal/collect.h"
#include "pkg/status/status.h"
#include "pkg/util/cloudproviders/common/fake_server_testutil.h"

namespace kelvane::status {
namespace {

using json = nlohmann::json;

std::shared_ptr<config::Config> ConfigFrom(const std::string& yaml) {
  auto cfg = config::NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
  cfg->BindEnv("site");
  cfg->BindEnv("kel_url");
  cfg->BindEnv("api_key");
  cfg->BindEnvAndSetDefault("additional_endpoints", config::Map{});
  cfg->SetConfigType("yaml");
  std::istringstream in(yaml);
  EXPECT_FALSE(cfg->ReadConfig(in));
  return cfg;
}

TEST(CollectTest, EndpointKeysKeepTheirLastFiveCharacters) {
  auto cfg = ConfigFrom(
      "kel_url: http://127.0.0.1:8080\napi_key: abcde\nadditional_endpoints:\n  https://o.example: [abcdef, "
      "\"0123456789abcdef0123456789abcd42\"]\n");
  json got = internal::EndpointsInfos(*cfg);
  EXPECT_EQ(got, json::parse(R"({"http://127.0.0.1:8080":["abcde"],"https://o.example":["bcdef","bcd42"]})"))
      << got.dump();
}

TEST(CollectTest, UnresolvableEndpointsGiveNull) {
  auto cfg = ConfigFrom("kel_url: \"://no-scheme\"\napi_key: k\n");
  EXPECT_TRUE(internal::EndpointsInfos(*cfg).is_null());
}

TEST(CollectTest, InventoriesByCheckID) {
  json inv = json::parse(R"({"check_metadata":{
      "cpu":[{"config.hash":"cpu:1","config.provider":"file","last_updated":"1","version":"1.0","count":3},
             {"config.hash":"cpu:1","version":"2.0"},
             {"config.hash":"cpu:2","config.provider":"file","last_updated":"1"},
             {"version":"no hash"}],
      "disk":"not a list"},
    "agent_metadata":{"a":"b"}})");
  EXPECT_EQ(internal::InventoriesByHash(inv), json::parse(R"({"cpu:1":{"version":"2.0"}})"));
  EXPECT_EQ(internal::InventoriesByHash(json()), json::object());
}

TEST(CollectTest, ExpvarMapsAndListenerPrefixes) {
  auto main = std::make_shared<expvar::Map>();
  main->Add("MetricPackets", 3);
  main->Add("UdsPackets", 99);  // replaced by the listener's entry
  auto uds = std::make_shared<expvar::Map>();
  uds->Add("Packets", 7);
  auto udp = std::make_shared<expvar::Map>();
  udp->Add("Bytes", 5);
  ASSERT_FALSE(expvar::Publish("zepstatsd", main));
  ASSERT_FALSE(expvar::Publish("zepstatsd-uds", uds));
  ASSERT_FALSE(expvar::Publish("zepstatsd-udp", udp));
  auto ntp = std::make_shared<expvar::String>("0.25");
  ASSERT_FALSE(expvar::Publish("ntpOffset", ntp));

  json s = internal::ExpvarStats();
  EXPECT_EQ(s["zepstatsdStats"], json::parse(R"({"MetricPackets":3,"UdsPackets":7,"UdpBytes":5})"));
  EXPECT_TRUE(s["pyLoaderStats"].is_null());
  EXPECT_TRUE(s["pythonInit"].is_null());
  EXPECT_EQ(s["ntpOffset"], 0.25);
  EXPECT_EQ(s["inventories"], json::object());
  EXPECT_EQ(s["agent_metadata"], json::object());
  EXPECT_EQ(s["complianceChecks"], json::object());
  ntp->Set("");
  EXPECT_FALSE(internal::ExpvarStats().contains("ntpOffset"));
}

TEST(CollectTest, APMStatusIsSpanhubsVariablesOrTheReasonWhyNot) {
  const std::string deep = R"({"pid":7,"x":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  struct Case {
    std::string answer;
    json want;  // with "port" added when it holds "error"
  };
  const Case cases[] = {
      {R"({"pid":7,"uptime":3})", json{{"pid", 7}, {"uptime", 3}}},
      {"[1]", json{{"error", "the answer is no JSON object"}}},
      // Written back out by a walk that recurses once per level: refused first.
      {deep, json{{"error", "JSON nested deeper than 100 levels"}}},
  };
  for (const Case& c : cases) {
    testutil::FakeServer srv([&](const testutil::FakeRequest& r) {
      return r.path == "/debug/vars" ? testutil::FakeReply{200, c.answer} : testutil::FakeReply{404, ""};
    });
    const std::string port = srv.URL().substr(srv.URL().rfind(':') + 1);
    auto cfg = ConfigFrom("apm_config:\n  receiver_port: " + port + "\n");
    json want = c.want;
    if (want.contains("error")) want["port"] = std::stoi(port);
    EXPECT_EQ(json::parse(GetAPMStatus(*cfg)), want) << c.answer.substr(0, 40);
  }
}

TEST(CollectTest, EmptyLogsStatus) {
  json l = internal::EmptyLogsStatus();
  EXPECT_EQ(l["is_running"], false);
  EXPECT_EQ(l["use_http"], false);
  for (const char* k : {"endpoints", "metrics", "errors", "warnings", "integrations"}) EXPECT_TRUE(l[k].is_null()) << k;
}

TEST(CollectTest, RecordHasTheCommonKeysAndNoFullKey) {
  auto cfg = ConfigFrom("kel_url: http://127.0.0.1:8080\napi_key: \"0123456789abcdef0123456789abcd42\"\n");
  const std::string text = GetStatus(*cfg);
  EXPECT_EQ(text.find("0123456789abcdef0123456789abcd42"), std::string::npos);
  json s = json::parse(text);
  for (const char* k :
       {"version", "flavor", "metadata", "conf_file", "pid", "agent_start_nano", "build_arch", "time_nano", "config",
        "hostTags", "python_version", "hostinfo", "JMXStatus", "JMXStartupError", "logsStats", "endpointsInfos"}) {
    EXPECT_TRUE(s.contains(k)) << k;
  }
  EXPECT_FALSE(s.contains("fleetwardStatus"));
  EXPECT_FALSE(s.contains("adEnabledFeatures"));
  EXPECT_EQ(s["python_version"], "n/a");
  EXPECT_EQ(s["build_arch"], "amd64");
}

TEST(CollectTest, OneCheckReplacesItsNameOnly) {
  auto cfg = ConfigFrom("api_key: k\n");
  const std::string text = GetCheckStatusJSON(*cfg, "cpu", "cpu:1", R"({"CheckID":"cpu:1","TotalRuns":2})");
  json s = json::parse(text);
  EXPECT_EQ(s["runnerStats"]["Checks"]["cpu"], json::parse(R"({"cpu:1":{"CheckID":"cpu:1","TotalRuns":2}})"));
}

TEST(CollectTest, JMXRecords) {
  EXPECT_EQ(json::parse(GetJMXStatusJSON())["timestamp"], 0);
  SetJMXStatusJSON(R"({"info":{"v":"1"},"timestamp":5,"errors":0,"checks":{}})");
  EXPECT_EQ(json::parse(GetJMXStatusJSON())["timestamp"], 5);
  SetJMXStartupError({"java not found", 7});
  EXPECT_EQ(GetJMXStartupError().LastError, "java not found");
  EXPECT_EQ(GetJMXStartupError().Timestamp, 7);
}

}  // namespace
}  // namespace kelvane::status
