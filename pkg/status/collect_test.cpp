#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "pkg/cascara/cascara.h"
#include "pkg/config/config.h"
#include "pkg/config/container_roots.h"
#include "pkg/config/features.h"
#include "pkg/config/keys.h"
#include "pkg/config/load.h"
#include "pkg/expvar/expvar.h"
#include "pkg/metadata/common/common.h"
#include "pkg/metadata/host/host.h"
#include "pkg/status/internal/collect.h"
#include "pkg/status/status.h"
#include "pkg/sysinfo/host/host.h"
#include "pkg/util/cloudproviders/common/fake_server_testutil.h"
#include "pkg/util/containers/filter.h"
#include "pkg/util/fleetward/fleetward_testutil.h"
#include "pkg/util/hostname/hostname.h"
#include "pkg/util/http/http.h"
#include "pkg/util/json_writer.h"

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

// A host's /proc, /etc and usr/lib/os-release mounted under one folder, as
// in the agent's container (/host/proc, /host/etc): etc/os-release is the
// distributions' relative link into usr/lib.
struct FakeHost {
  std::filesystem::path root;
  FakeHost() {
    root = std::filesystem::temp_directory_path() /
           ("kelvane-status-host-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            std::to_string(reinterpret_cast<uintptr_t>(this)));
    std::filesystem::create_directories(root / "proc");
    std::filesystem::create_directories(root / "etc");
    std::filesystem::create_directories(root / "usr" / "lib");
    for (const char* pid : {"1", "17", "4242", "self-not-a-pid"})
      std::filesystem::create_directories(root / "proc" / pid);
    std::ofstream(root / "proc" / "stat") << "cpu  1 2 3 4 5 6 7 0 0 0\nbtime 1600000000\n";
    std::ofstream(root / "usr" / "lib" / "os-release") << "PRETTY_NAME=\"Hostos 9 \"\nID=hostos\nVERSION_ID=\"9.1\"\n";
    std::filesystem::create_symlink("../usr/lib/os-release", root / "etc" / "os-release");
    std::ofstream(root / "etc" / "machine-id") << "0123456789ABCDEF0123456789abcdef\n";
    sysinfo::host::ResetForTest();
  }
  ~FakeHost() {
    sysinfo::host::ResetForTest();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

TEST(CollectTest, HostInfoIsTheHostsUnderTheConfiguredProcRoot) {
  FakeHost host;
  auto cfg = ConfigFrom("api_key: k\ncontainer_proc_root: " + (host.root / "proc").string() + "\n");
  json hi = json::parse(GetStatus(*cfg))["hostinfo"];
  EXPECT_EQ(hi["procs"], 3);
  EXPECT_EQ(hi["bootTime"], 1600000000);
  EXPECT_GT(hi["uptime"].get<uint64_t>(), 0u);
  EXPECT_EQ(hi["os"], "linux");
  EXPECT_EQ(hi["platform"], "Hostos 9");
  EXPECT_EQ(hi["platformFamily"], "hostos");
  EXPECT_EQ(hi["platformVersion"], "9.1");
  EXPECT_EQ(hi["hostid"], "01234567-89ab-cdef-0123-456789abcdef");
  EXPECT_FALSE(hi["kernelArch"].get<std::string>().empty());
}

// A fact that cannot be read is left out and the others are shown: the
// host's usr/lib not mounted (never the agent's own os-release in its
// place), a process folder that does not exist.
TEST(CollectTest, HostInfoShowsEachFactThatWasRead) {
  FakeHost host;
  std::filesystem::remove_all(host.root / "usr");
  auto cfg = ConfigFrom("api_key: k\ncontainer_proc_root: " + (host.root / "proc").string() + "\n");
  json hi = json::parse(GetStatus(*cfg))["hostinfo"];
  for (const char* k : {"platform", "platformFamily", "platformVersion"}) EXPECT_FALSE(hi.contains(k)) << hi.dump();
  EXPECT_EQ(hi["procs"], 3);
  EXPECT_EQ(hi["bootTime"], 1600000000);
  EXPECT_EQ(hi["hostid"], "01234567-89ab-cdef-0123-456789abcdef");
  EXPECT_FALSE(hi["kernelVersion"].get<std::string>().empty());

  cfg = ConfigFrom("api_key: k\ncontainer_proc_root: " + (host.root / "gone" / "proc").string() + "\n");
  hi = json::parse(GetStatus(*cfg))["hostinfo"];
  for (const char* k : {"procs", "bootTime", "uptime", "platform"}) EXPECT_FALSE(hi.contains(k)) << hi.dump();
  for (const char* k : {"hostname", "os", "kernelVersion", "kernelArch"}) EXPECT_TRUE(hi.contains(k)) << hi.dump();
}

TEST(CollectTest, HostRootsFollowTheProcRoot) {
  FakeHost host;
  const std::string proc = (host.root / "proc").string();
  const struct {
    std::string procRoot, wantProc, wantTree;
  } cases[] = {
      {"", "/proc", "/"},
      {"/proc", "/proc", "/"},
      {proc, proc, host.root.string()},
      {proc + "/", proc, host.root.string()},
      // No etc beside it: still the host's tree, never the agent's own.
      {(host.root / "etc" / "proc").string(), (host.root / "etc" / "proc").string(), (host.root / "etc").string()},
  };
  for (const auto& c : cases) {
    auto cfg = ConfigFrom("container_proc_root: \"" + c.procRoot + "\"\n");
    auto roots = config::ContainerRoots(*cfg);
    EXPECT_EQ(roots.proc, c.wantProc) << c.procRoot;
    EXPECT_EQ(roots.tree, c.wantTree) << c.procRoot;
  }
}

// The host metadata payload's OS version (as the status page shows it
// under "metadata") and the status page's host information read the same
// host files.
TEST(CollectTest, PayloadAndHostInfoNameTheSameOS) {
  FakeHost host;
  config::Config& cfg = config::Global();
  cfg.Set("api_key", std::string("k"));
  cfg.Set("hostname", std::string("fixture-host"));
  cfg.Set("cloud_provider_metadata", cascara::Value(cascara::List{}));
  cfg.Set("container_proc_root", (host.root / "proc").string());
  config::DetectFeatures(cfg);
  metadata::host::ResetCacheForTest();
  Sources sources;
  sources.hostPayload = [] {
    hostname::HostnameData hn{.Hostname = "fixture-host", .Provider = "configuration"};
    const metadata::host::Payload p = metadata::host::GetPayload(util::Background(), hn);
    std::string out;
    util::JsonWriter w(out);
    w.BeginObject();
    p.WriteFields(w);
    w.EndObject();
    return w.Finish() ? std::string() : out;
  };
  SetSources(sources);
  json s = json::parse(GetStatus(cfg));
  SetSources({});
  metadata::host::ResetCacheForTest();
  for (const char* k : {"api_key", "hostname", "cloud_provider_metadata", "container_proc_root"}) {
    cfg.Set(k, cascara::Value());
  }
  EXPECT_EQ(s["hostinfo"]["platform"], "Hostos 9");
  EXPECT_EQ(s["hostinfo"]["platformVersion"], "9.1");
  EXPECT_EQ(s["metadata"]["systemStats"]["nixV"], json::array({"Hostos 9", "9.1"})) << s["metadata"].dump();
}

// One host ID: the status page's "hostid" and the payloads' "uuid" are the
// same checked, dashed value, read in the host's tree, where an absolute
// link in its etc names the tree's file, never this machine's.
TEST(CollectTest, TheStatusPageAndThePayloadGiveOneHostID) {
  FakeHost host;
  std::filesystem::remove(host.root / "etc" / "machine-id");
  std::filesystem::create_directories(host.root / "var" / "lib" / "dbus");
  std::ofstream(host.root / "var" / "lib" / "dbus" / "machine-id") << "FEDCBA9876543210FEDCBA9876543210\n";
  std::filesystem::create_symlink("/var/lib/dbus/machine-id", host.root / "etc" / "machine-id");
  config::Config& cfg = config::Global();
  cfg.Set("api_key", std::string("k"));
  cfg.Set("container_proc_root", (host.root / "proc").string());
  const json hi = json::parse(GetStatus(cfg))["hostinfo"];
  const std::string uuid = metadata::common::GetPayload("fixture-host").UUID;
  for (const char* k : {"api_key", "container_proc_root"}) cfg.Set(k, cascara::Value());
  EXPECT_EQ(hi["hostid"], "fedcba98-7654-3210-fedc-ba9876543210") << hi.dump();
  EXPECT_EQ(uuid, hi["hostid"]);
}

TEST(CollectTest, OneCheckReplacesItsNameOnly) {
  auto cfg = ConfigFrom("api_key: k\n");
  const std::string text = GetCheckStatusJSON(*cfg, "cpu", "cpu:1", R"({"CheckID":"cpu:1","TotalRuns":2})");
  json s = json::parse(text);
  EXPECT_EQ(s["runnerStats"]["Checks"]["cpu"], json::parse(R"({"cpu:1":{"CheckID":"cpu:1","TotalRuns":2}})"));
}

TEST(CollectTest, FleetwardStatusFromTheClient) {
  auto fw = std::make_shared<fleetward::FakeFleetwardClient>();
  struct Case {
    const char* name;
    bool client;
    std::optional<version::Version> version;
    json want;
  };
  const Case cases[] = {
      {"no client", false, std::nullopt, json{{"DetectionError", "no endpoint"}}},
      {"version fails", true, std::nullopt,
       json{{"Endpoint", "https://fleetward.test:5005"}, {"ConnectionError", "fleetward stand-in: no answer"}}},
      {"version", true, version::Version{.Major = 1, .Minor = 9, .Patch = 2},
       json{{"Endpoint", "https://fleetward.test:5005"}, {"Version", "1.9.2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fw->version = c.version;
    const bool client = c.client;
    fleetward::SetFleetwardClientGetterForTest(
        [fw, client]() -> std::expected<std::shared_ptr<fleetward::FleetwardClientInterface>, util::Error> {
          if (!client) return std::unexpected(util::Error("no endpoint"));
          return fw;
        });
    EXPECT_EQ(internal::FleetwardStatus(), c.want);
  }
  fleetward::ResetFleetwardClientForTest();
}

TEST(CollectTest, FilterErrorsOfTheContainerRules) {
  cascara::List rules;
  rules.emplace_back(std::string("nope:1"));
  rules.emplace_back(std::string("name:ok"));
  config::Global().Set("container_exclude", cascara::Value(rules));
  json got = internal::FilterErrors();
  config::Global().Set("container_exclude", cascara::Value(cascara::List{}));
  ASSERT_EQ(got.size(), 1u) << got.dump();
  EXPECT_NE(got.begin().key().find("nope:1"), std::string::npos) << got.dump();
  EXPECT_EQ(internal::FilterErrors(), json::object());
}

// The proxy keys are the HTTP layer's warning sets, by request origin; with
// non-exact matching on there is nothing to warn about and no key.
TEST(CollectTest, ProxyWarningsNameTheOriginsWhoseProxyWouldChange) {
  auto cfg = ConfigFrom("kel_url: http://127.0.0.1:8080\n");
  json before = json::parse(GetStatus(*cfg));
  EXPECT_EQ(before["TransportWarnings"], false);
  EXPECT_EQ(before["NoProxyIgnoredWarningMap"], json::object());

  config::Proxy p;
  p.HTTP = "http://proxy.test:3128";
  p.NoProxy = {"status-drop.example"};
  auto choose = http::GetProxyTransportFunc(std::make_shared<config::Proxy>(p), false);
  auto url = util::ParseURL("http://sub.status-drop.example/path?q=1");
  ASSERT_TRUE(url.has_value());
  ASSERT_TRUE(choose(*url).has_value());

  json s = json::parse(GetStatus(*cfg));
  EXPECT_EQ(s["TransportWarnings"], true);
  EXPECT_EQ(s["NoProxyIgnoredWarningMap"], json({{"http://sub.status-drop.example", true}}));
  EXPECT_EQ(s["NoProxyUsedInFuture"], json::object());
  EXPECT_EQ(s["NoProxyChanged"], json::object());

  cfg->Set("no_proxy_nonexact_match", true);
  json off = json::parse(GetStatus(*cfg));
  for (const char* k : {"TransportWarnings", "NoProxyIgnoredWarningMap", "NoProxyUsedInFuture", "NoProxyChanged"}) {
    EXPECT_FALSE(off.contains(k)) << k;
  }
}

// In a container the autodiscovery section shows the engine's
// configuration errors, when an engine installed them.
TEST(CollectTest, AutodiscoveryConfigErrorsInAContainer) {
  config::FeatureProbes probes = config::SetFeatureProbes({});
  config::FeatureProbes mine = probes;
  mine.getenv = [get = probes.getenv](const std::string& name) -> std::optional<std::string> {
    if (name == "DOCKER_KEL_AGENT") return "true";
    return get(name);
  };
  config::SetFeatureProbes(mine);
  auto cfg = ConfigFrom("kel_url: http://127.0.0.1:8080\n");
  config::DetectFeatures(*cfg);
  json without = json::parse(GetStatus(*cfg));
  UpdateSources([](Sources& s) {
    s.adConfigErrors = [] { return std::string(R"({"kubelet":{"shop/web":{"annotation x is invalid":{}}}})"); };
  });
  json with = json::parse(GetStatus(*cfg));
  const std::string text = FormatStatus(with.dump(), FormatOptions{.containerized = true});
  UpdateSources([](Sources& s) { s.adConfigErrors = nullptr; });
  config::SetFeatureProbes(probes);
  config::ResetDetectedFeaturesForTest();

  EXPECT_FALSE(without.contains("adConfigErrors"));
  EXPECT_TRUE(without.contains("adEnabledFeatures"));
  EXPECT_EQ(with["adConfigErrors"]["kubelet"]["shop/web"], json({{"annotation x is invalid", json::object()}}));
  EXPECT_NE(text.find("Configuration Errors"), std::string::npos) << text;
  EXPECT_NE(text.find("    shop/web\n"), std::string::npos) << text;
  EXPECT_NE(text.find("        annotation x is invalid\n"), std::string::npos) << text;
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
