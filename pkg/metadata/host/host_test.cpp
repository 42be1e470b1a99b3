#include "pkg/metadata/host/host.h"

#include <gtest/gtest.h>

#include "platform/sysinfo/sysinfo.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>

#include "pkg/config/container_roots.h"
#include "pkg/config/features.h"
#include "pkg/config/keys.h"
#include "pkg/config/load.h"
#include "pkg/metadata/common/common.h"
#include "pkg/metadata/inventories/inventories.h"
#include "pkg/util/eventually.h"
#include "pkg/util/http/http.h"
#include "pkg/util/json_writer.h"

namespace kelvane::metadata::host {
namespace {

namespace fs = std::filesystem;

fs::path TempDir(const std::string& name) {
  fs::path p = fs::temp_directory_path() / ("host-test-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

TEST(HostTags, AppendAndSplit) {
  struct Case {
    std::vector<std::string> tags;
    std::map<std::string, std::string> seps;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{"team:a,b", "solo"}, {}, {"team:a,b", "solo"}},
      {{"team:a,b", "solo"}, {{"team", ","}}, {"team:a", "team:b", "solo"}},
      {{"team:a,,b"}, {{"team", ","}}, {"team:a", "team:", "team:b"}},
      {{"ratio:1:2"}, {{"team", ","}}, {"ratio:1:2"}},
      {{"ratio:1:2"}, {{"ratio", ":"}}, {"ratio:1", "ratio:2"}},
      {{"k:x--y"}, {{"k", "--"}}, {"k:x", "k:y"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got{"pre"};
    AppendAndSplitTags(got, c.tags, c.seps);
    std::vector<std::string> want{"pre"};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(got, want);
  }
}

class HostTagsTest : public ::testing::Test {
 protected:
  void SetUp() override { config::DetectFeatures(config::Global()); }
  void TearDown() override {
    for (const char* k : {"tags", "extra_tags", "env", "tag_value_split_separator", "disable_cluster_name_tag_key",
                          "collect_gce_tags"}) {
      config::Global().Set(k, cascara::Value());
    }
    SetSources({});
  }
};

cascara::Value Texts(std::vector<std::string> v) {
  cascara::List l;
  for (auto& s : v) l.emplace_back(s);
  return cascara::Value(l);
}

TEST_F(HostTagsTest, ConfiguredEnvAndClusterTagsSortedAndUnique) {
  config::Global().Set("tags", Texts({"team:a,b", "zeta", "env:x"}));
  config::Global().Set("extra_tags", Texts({"zeta", "alpha"}));
  config::Global().Set("env", std::string("barenv"));
  cascara::Map seps;
  seps["team"] = cascara::Value(",");
  config::Global().Set("tag_value_split_separator", cascara::Value(seps));
  Sources s;
  s.clusterName = [](const util::Context&, const std::string&) { return std::string("prod"); };
  std::atomic<int> gceCalls = 0;
  s.gceTags = [&](const util::Context&) -> std::expected<std::vector<std::string>, util::Error> {
    ++gceCalls;
    return std::vector<std::string>{"zone:b", "project:p"};
  };
  SetSources(s);
  config::Global().Set("collect_gce_tags", true);
  Tags t = GetHostTags(util::Background(), false);
  EXPECT_EQ(t.System, (std::vector<std::string>{"alpha", "cluster_name:prod", "env:barenv", "env:x",
                                                "kube_cluster_name:prod", "team:a", "team:b", "zeta"}));
  EXPECT_EQ(t.GoogleCloudPlatform, (std::vector<std::string>{"zone:b", "project:p"}));
  EXPECT_EQ(gceCalls, 1);

  config::Global().Set("disable_cluster_name_tag_key", true);
  config::Global().Set("collect_gce_tags", false);
  t = GetHostTags(util::Background(), false);
  EXPECT_EQ(std::count(t.System.begin(), t.System.end(), "cluster_name:prod"), 0);
  EXPECT_TRUE(t.GoogleCloudPlatform.empty());
  // Cached: the stored result, even after the settings change.
  config::Global().Set("env", std::string("other"));
  EXPECT_EQ(GetHostTags(util::Background(), true).System, t.System);
}

std::string FieldsJSON(const Payload& p) {
  std::string out;
  util::JsonWriter w(out);
  w.BeginObject();
  p.WriteFields(w);
  w.EndObject();
  EXPECT_FALSE(w.Finish());
  return out;
}

// The meta block's cluster text and the tags' cluster name come from their
// own sources; "proxy-behavior-changed" follows the HTTP layer's records.
TEST_F(HostTagsTest, PayloadNamesTheClusterAndAProxyChange) {
  config::Global().Set("hostname", std::string("payload-host"));
  Sources s;
  s.metaClusterName = [](const util::Context&, const std::string&) {
    return std::string("prod-east (original name: prod_east)");
  };
  s.clusterName = [](const util::Context&, const std::string&) { return std::string("prod_east"); };
  SetSources(s);
  const std::vector<std::string> missing = MissingSources();
  EXPECT_EQ(std::count(missing.begin(), missing.end(), "clusterName"), 0);
  EXPECT_EQ(std::count(missing.begin(), missing.end(), "dockerTags"), 1);

  const hostname::HostnameData hn{.Hostname = "payload-host", .Provider = "configuration"};
  const std::string before = FieldsJSON(GetPayload(util::Background(), hn));
  EXPECT_NE(before.find(R"x("cluster-name":"prod-east (original name: prod_east)")x"), std::string::npos) << before;
  EXPECT_NE(before.find(R"("kube_cluster_name:prod_east")"), std::string::npos) << before;
  EXPECT_NE(before.find(R"("cluster_name:prod_east")"), std::string::npos) << before;
  EXPECT_NE(before.find(R"("proxy-behavior-changed":false)"), std::string::npos) << before;

  config::Proxy p;
  p.HTTP = "http://proxy.test:3128";
  auto choose = http::GetProxyTransportFunc(std::make_shared<config::Proxy>(p), false);
  p.HTTP = "proxy.test:3128";  // a name and a port: another proxy for non-exact matching
  auto odd = http::GetProxyTransportFunc(std::make_shared<config::Proxy>(p), false);
  ASSERT_TRUE(choose(util::ParseURL("http://same.example/").value()).has_value());
  EXPECT_NE(FieldsJSON(GetPayload(util::Background(), hn)).find(R"("proxy-behavior-changed":false)"),
            std::string::npos);
  ASSERT_TRUE(odd(util::ParseURL("http://host-payload.example/").value()).has_value());
  const std::string after = FieldsJSON(GetPayload(util::Background(), hn));
  EXPECT_NE(after.find(R"("proxy-behavior-changed":true)"), std::string::npos) << after;
  config::Global().Set("hostname", cascara::Value());
}

TEST(InstallMethod, StrictFileOrUndefined) {
  fs::path dir = TempDir("install");
  struct Case {
    std::string name;
    std::optional<std::string> text;
    InstallMethod want;
  };
  const InstallMethod undefined{std::nullopt, "undefined", std::nullopt};
  const std::vector<Case> cases = {
      {"valid", "install_method:\n  tool: apt\n  tool_version: '2.6'\n  installer_version: deb-1\n",
       InstallMethod{"apt", "2.6", "deb-1"}},
      {"missing", std::nullopt, undefined},
      {"extra key", "install_method:\n  tool: apt\n  tool_version: x\n  installer_version: y\n  color: red\n",
       undefined},
      {"extra top key", "install_method:\n  tool: apt\nother: 1\n", undefined},
      {"duplicate key", "install_method:\n  tool: apt\n  tool: yum\n", undefined},
      {"not yaml", "install_method: [unclosed\n", undefined},
  };
  std::map<std::string, std::string> recorded;
  auto prev = inventories::SetAgentMetadataSink(
      [&](std::string_view name, const std::string& v) { recorded[std::string(name)] = v; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / (c.name + ".yaml");
    if (c.text) std::ofstream(file) << *c.text;
    InstallMethod got = GetInstallMethod(file.string());
    EXPECT_EQ(got.Tool, c.want.Tool);
    EXPECT_EQ(got.ToolVersion, c.want.ToolVersion);
    EXPECT_EQ(got.InstallerVersion, c.want.InstallerVersion);
    EXPECT_EQ(recorded["install_method_tool"], c.want.Tool.value_or("undefined"));
    EXPECT_EQ(recorded["install_method_installer_version"], c.want.InstallerVersion.value_or(""));
  }
  inventories::SetAgentMetadataSink(prev);
  fs::remove_all(dir);
}

TEST(ContainerMeta, LateProviderWritesIntoLiveMemoryAndIsNotWaitedFor) {
  config::DetectFeatures(config::Global());
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<bool> lateDone = false;
  RegisterContainerMetadataProvider("fast", [] {
    return std::expected<std::map<std::string, std::string>, util::Error>(
        std::map<std::string, std::string>{{"docker_version", "1"}});
  });
  RegisterContainerMetadataProvider("late", [gate, &lateDone] {
    gate.wait();
    lateDone = true;
    return std::expected<std::map<std::string, std::string>, util::Error>(
        std::map<std::string, std::string>{{"kubelet_version", "2"}});
  });
  RegisterContainerMetadataProvider("broken", [] {
    return std::expected<std::map<std::string, std::string>, util::Error>(std::unexpected(util::Error("down")));
  });
  auto got = GetContainerMeta(std::chrono::milliseconds(100));
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"docker_version", "1"}}));
  // The late provider now writes into the shared result, which is alive.
  release.set_value();
  ASSERT_TRUE(util::Eventually([&] { return lateDone.load(); }));
  // Replaced by a quick one, the next build has both.
  RegisterContainerMetadataProvider("late", [] {
    return std::expected<std::map<std::string, std::string>, util::Error>(
        std::map<std::string, std::string>{{"kubelet_version", "3"}});
  });
  // (Once the late call has ended: until then the provider is not asked again.)
  const std::map<std::string, std::string> both{{"docker_version", "1"}, {"kubelet_version", "3"}};
  ASSERT_TRUE(util::Eventually([&] { return GetContainerMeta(std::chrono::seconds(5)) == both; }));
}

TEST(ContainerMeta, AProviderThatHangsIsAskedOnceAndStartsNoThreads) {
  config::DetectFeatures(config::Global());
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  auto calls = std::make_shared<std::atomic<int>>(0);
  RegisterContainerMetadataProvider("hangs", [gate, calls] {
    ++*calls;
    gate.wait();
    return std::expected<std::map<std::string, std::string>, util::Error>(std::map<std::string, std::string>{});
  });
  auto threadsBefore = [] {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory();
    return n;
  };
  (void)GetContainerMeta(std::chrono::milliseconds(50));
  const size_t threads = threadsBefore();
  for (int i = 0; i < 20; ++i) (void)GetContainerMeta(std::chrono::milliseconds(10));
  EXPECT_EQ(calls->load(), 1);
  EXPECT_LE(threadsBefore(), threads);  // no thread per payload
  release.set_value();
  ASSERT_TRUE(util::Eventually([&] {
    (void)GetContainerMeta(std::chrono::seconds(1));
    return calls->load() == 2;
  }));
  RegisterContainerMetadataProvider("hangs", [] {
    return std::expected<std::map<std::string, std::string>, util::Error>(std::map<std::string, std::string>{});
  });
}

TEST(Common, MachineIDAsUUID) {
  fs::path dir = TempDir("uuid");
  fs::create_directories(dir / "etc");
  struct Case {
    std::optional<std::string> id;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{"0123456789ABCDEF0123456789abcdef\n", "01234567-89ab-cdef-0123-456789abcdef"},
                                         {"0123456789abcdef\n", ""},
                                         {"0123456789abcdef0123456789abcdeg\n", ""},
                                         {std::nullopt, ""}}) {
    fs::remove(dir / "etc/machine-id");
    if (c.id) std::ofstream(dir / "etc/machine-id") << *c.id;
    EXPECT_EQ(common::GetUUID({.proc = (dir / "proc").string(), .tree = dir.string()}), c.want);
  }
  fs::remove_all(dir);
}

TEST(Common, TheUUIDInTheAgentsContainerIsTheHosts) {
  // container_proc_root names the host's process folder; its etc is beside it.
  const fs::path host = TempDir("uuid-host");
  fs::create_directories(host / "etc");
  fs::create_directories(host / "proc");
  std::ofstream(host / "etc/machine-id") << "00000000111111112222222233333333\n";
  auto cfg = config::NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
  config::InitConfig(*cfg);
  for (const auto& [procRoot, etc] : std::vector<std::pair<std::string, std::string>>{
           {"/proc", "/etc"}, {"/host/proc/", "/host/etc"}, {(host / "proc").string(), (host / "etc").string()}}) {
    cfg->Set("container_proc_root", procRoot);
    EXPECT_EQ(config::ContainerRoots(*cfg).Etc(), etc) << procRoot;
  }
  EXPECT_EQ(common::GetUUID(config::ContainerRoots(*cfg)), "00000000-1111-1111-2222-222233333333");
  fs::remove_all(host);
}

}  // namespace
}  // namespace kelvane::metadata::host
