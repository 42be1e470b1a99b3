#include "pkg/metadata/v5/v5.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "pkg/util/nlohmann/json.h"

#include "pkg/cascara/cascara.h"
#include "pkg/config/features.h"
#include "pkg/config/keys.h"
#include "pkg/config/load_testutil.h"
#include "pkg/metadata/host/host.h"
#include "pkg/sysinfo/host/host.h"
#include "pkg/vitalis/vitalis.h"

namespace kelvane::metadata::v5 {
namespace {

std::vector<std::string> Keys(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  for (auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

Payload Sample() {
  Payload p;
  p.Common = {"key", "7.0.0", "01234567-89ab-cdef-0123-456789abcdef", "barhost"};
  p.Host.Os = "linux";
  p.Host.AgentFlavor = "agent";
  p.Host.PythonVersion = "3.11.2 (main)";
  p.Host.Stats.CpuCores = 8;
  p.Host.Stats.PythonV = "3.11.2";
  p.Host.HostMeta.Hostname = "barhost";
  p.Host.HostMeta.Timezones = {"UTC"};
  p.Host.HostTags.System = {"env:barenv"};
  p.Host.Install = {std::nullopt, "undefined", std::nullopt};
  return p;
}

TEST(V5, KeyOrderCompactFormAndFixedParts) {
  Payload p = Sample();
  auto json = p.MarshalJSON();
  ASSERT_TRUE(json) << json.error().message();
  EXPECT_EQ(json->find('\n'), std::string::npos);
  EXPECT_EQ(json->find("\": "), std::string::npos);
  auto doc = nlohmann::ordered_json::parse(*json);
  EXPECT_EQ(Keys(doc),
            (std::vector<std::string>{"apiKey", "agentVersion", "uuid", "internalHostname", "os", "agent-flavor",
                                      "python", "systemStats", "meta", "host-tags", "network", "logs", "install-method",
                                      "proxy-info", "resources", "vitalis"}));
  EXPECT_EQ(Keys(doc["systemStats"]), (std::vector<std::string>{"cpuCores", "machine", "platform", "pythonV",
                                                                "processor", "macV", "nixV", "fbsdV", "winV"}));
  EXPECT_EQ(doc["systemStats"]["winV"], nlohmann::ordered_json::parse(R"(["",""])"));
  EXPECT_EQ(Keys(doc["meta"]), (std::vector<std::string>{"socket-hostname", "timezones", "socket-fqdn", "ec2-hostname",
                                                         "hostname", "host_aliases", "instance-id"}));
  EXPECT_EQ(doc["host-tags"].dump(), R"({"system":["env:barenv"]})");
  EXPECT_TRUE(doc["network"].is_null());
  EXPECT_EQ(doc["install-method"].dump(), R"({"tool":null,"tool_version":"undefined","installer_version":null})");
  EXPECT_EQ(doc["resources"].dump(), R"({"processes":null,"meta":null})");
  EXPECT_EQ(doc["vitalis"], "null");
  auto indented = p.MarshalIndentedJSON();
  ASSERT_TRUE(indented);
  EXPECT_NE(indented->find("\n  \"apiKey\": "), std::string::npos) << *indented;
  EXPECT_EQ(nlohmann::ordered_json::parse(*indented), doc);
  EXPECT_EQ(p.SplitPayload(2).error().message(), "V5 Payload splitting is not implemented");
  marshaler::BufferContext ctx;
  EXPECT_EQ(p.MarshalSplitCompress(ctx).error().message(), "V5 Payload MarshalSplitCompress is not implemented");
}

TEST(V5, OptionalPartsAndHostFactsAsAString) {
  Payload p = Sample();
  p.Host.ContainerMeta = {{"kubelet_version", "2"}, {"docker_version", "1"}};
  p.Host.Network = host::NetworkMeta{"net-1", ""};
  p.Host.HostMeta.AgentHostname = "barhost";
  p.Host.HostTags.GoogleCloudPlatform = {"zone:b"};
  auto info = std::make_shared<vitalis::Info>();
  info->memory = vitalis::Section{{"total", "1024"}};
  p.Vitalis = info;
  auto doc = nlohmann::ordered_json::parse(*p.MarshalJSON());
  EXPECT_EQ(Keys(doc)[10], "container-meta");
  EXPECT_EQ(doc["container-meta"].dump(), R"({"docker_version":"1","kubelet_version":"2"})");
  EXPECT_EQ(doc["network"].dump(), R"({"network-id":"net-1"})");
  EXPECT_EQ(doc["meta"]["agent-hostname"], "barhost");
  EXPECT_EQ(doc["host-tags"]["google cloud platform"], nlohmann::ordered_json::parse(R"(["zone:b"])"));
  ASSERT_TRUE(doc["vitalis"].is_string());
  auto facts = nlohmann::ordered_json::parse(doc["vitalis"].get<std::string>());
  EXPECT_EQ(Keys(facts), (std::vector<std::string>{"cpu", "filesystem", "memory", "network", "platform"}));
  EXPECT_EQ(facts["memory"]["total"], "1024");
}

TEST(V5, BuiltFromThisHost) {
  config::DetectFeatures(config::Global());
  config::Global().Set("enable_vitalis", true);
  hostname::HostnameData hn{"barhost", "configuration", {}};
  auto p = GetPayload(util::Background(), hn);
  config::Global().Set("enable_vitalis", false);
  auto doc = nlohmann::ordered_json::parse(*p->MarshalJSON());
  EXPECT_EQ(doc["internalHostname"], "barhost");
  EXPECT_EQ(doc["meta"]["hostname"], "barhost");
  EXPECT_EQ(doc["os"], "linux");
  EXPECT_GT(doc["systemStats"]["cpuCores"].get<int>(), 0);
  auto facts = nlohmann::ordered_json::parse(doc["vitalis"].get<std::string>());
  EXPECT_TRUE(facts["platform"].is_object());
}

// The host's tree mounted in the agent's container: /host/proc, /host/etc.
// Either setting alone (`container_proc_root`, HOST_PROC) gives the whole
// payload the host's files: its memory from the tree's proc, its OS and ID
// from the tree's etc, never this machine's.
TEST(V5, EitherRootAloneGivesOneHostsTree) {
  namespace fs = std::filesystem;
  const fs::path host = fs::temp_directory_path() / ("v5-host-" + std::to_string(::getpid()));
  fs::remove_all(host);
  fs::create_directories(host / "proc");
  fs::create_directories(host / "etc");
  fs::create_directories(host / "var/lib/dbus");
  std::ofstream(host / "proc/meminfo") << "MemTotal:       2048 kB\nMemFree:  1000 kB\nMemAvailable:   1500 kB\n";
  std::ofstream(host / "etc/os-release") << "PRETTY_NAME=\"Fixture OS 5\"\nID=fixture\nVERSION_ID=\"5\"\n";
  std::ofstream(host / "var/lib/dbus/machine-id") << "ABCDEF0123456789ABCDEF0123456789\n";
  fs::create_symlink("/var/lib/dbus/machine-id", host / "etc/machine-id");
  const std::string proc = (host / "proc").string();
  ::kelvane::config::testutil::ScopedEnv env;

  const struct {
    const char* name;
    std::optional<std::string> procRoot;  // container_proc_root
    std::optional<std::string> hostProc;
  } cases[] = {
      {"container_proc_root alone", proc, std::nullopt},
      {"HOST_PROC alone", std::nullopt, proc},
      {"HOST_PROC alone, the setting empty", "", proc},
  };
  config::DetectFeatures(config::Global());
  config::Global().Set("cloud_provider_metadata", cascara::Value(cascara::List{}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.Put("HOST_PROC", c.hostProc);
    config::Global().Set("container_proc_root", c.procRoot ? cascara::Value(*c.procRoot) : cascara::Value());
    config::Global().Set("enable_vitalis", true);
    host::ResetCacheForTest();
    sysinfo::host::ResetForTest();
    auto p = GetPayload(util::Background(), hostname::HostnameData{"barhost", "configuration", {}});
    config::Global().Set("enable_vitalis", false);
    config::Global().Set("container_proc_root", cascara::Value());
    auto doc = nlohmann::ordered_json::parse(*p->MarshalJSON());
    EXPECT_EQ(doc["uuid"], "abcdef01-2345-6789-abcd-ef0123456789");
    EXPECT_EQ(doc["systemStats"]["nixV"], nlohmann::ordered_json::parse(R"(["Fixture OS 5", "5"])"));
    auto facts = nlohmann::ordered_json::parse(doc["vitalis"].get<std::string>());
    EXPECT_EQ(facts["memory"]["total"], std::to_string(2048 * 1024));
    EXPECT_EQ(facts["platform"]["os"], "Fixture OS 5");
  }
  config::Global().Set("cloud_provider_metadata", cascara::Value());
  host::ResetCacheForTest();
  sysinfo::host::ResetForTest();
  fs::remove_all(host);
}

}  // namespace
}  // namespace kelvane::metadata::v5
