#include "pkg/config/container_roots.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>

#include "pkg/config/keys.h"
#include "pkg/config/load_testutil.h"

namespace kelvane::config {
namespace {

namespace fs = std::filesystem;

// A configuration with every key the agent registers, the container roots'
// defaults among them.
std::shared_ptr<Config> AgentConfig() {
  auto cfg = NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
  InitConfig(*cfg);
  return cfg;
}

// The roots as the agent's container gives them ("/host/..." with a
// trailing slash): the slashes dropped; a root that does not exist warned
// about once, naming the key and the path; unset keys the host's folders.
TEST(ContainerRootsTest, ConfiguredRootsAndAMissingOne) {
  const fs::path dir = fs::temp_directory_path() / ("roots-" + std::to_string(::getpid()));
  fs::create_directories(dir / "cg");
  log::logtest::ResetForTest();
  auto rec = std::make_shared<log::logtest::Recorder>();
  log::SetupLogger(rec, "info");
  auto cfg = testutil::NewTestConfig();
  const std::string missing = (dir / "no" / "proc").string();
  cfg->Set("container_proc_root", missing + "/");
  cfg->Set("container_cgroup_root", (dir / "cg").string() + "//");
  for (int i = 0; i < 3; ++i) {
    const platform::sysinfo::Roots r = ContainerRoots(*cfg);
    EXPECT_EQ(r.proc, missing);
    EXPECT_EQ(r.cgroup, (dir / "cg").string());
  }
  const std::string warning = "container_proc_root is \"" + missing + "\", which does not exist";
  int warned = 0;
  for (const auto& m : rec->Messages()) {
    warned += m.find(warning) != std::string::npos;
    EXPECT_EQ(m.find("container_cgroup_root"), std::string::npos) << m;
  }
  EXPECT_EQ(warned, 1);

  const platform::sysinfo::Roots unset = ContainerRoots(*testutil::NewTestConfig());
  EXPECT_EQ(unset.proc, "/proc");
  EXPECT_EQ(unset.tree, "/");
  EXPECT_EQ(unset.cgroup, "/sys/fs/cgroup");
  log::logtest::ResetForTest();
  fs::remove_all(dir);
}

// The host's process folder from the user's setting, whatever it names,
// else from HOST_PROC, else the setting's default; its etc always from the
// tree that holds it, so that either set alone gives one host.
TEST(ContainerRootsTest, TheUsersSettingAboveHostProcAboveTheDefault) {
  ::kelvane::config::testutil::ScopedEnv env;
  const struct {
    const char* name;
    std::optional<std::string> procRoot;  // container_proc_root, set by the user
    std::optional<std::string> hostProc;  // HOST_PROC
    std::string wantProc, wantTree, wantEtc;
  } cases[] = {
      {"neither", std::nullopt, std::nullopt, "/proc", "/", "/etc"},
      {"the setting empty", "", std::nullopt, "/proc", "/", "/etc"},
      {"the setting /proc", "/proc", std::nullopt, "/proc", "/", "/etc"},
      {"the setting alone", "/host/proc/", std::nullopt, "/host/proc", "/host", "/host/etc"},
      {"HOST_PROC alone", std::nullopt, "/host/proc", "/host/proc", "/host", "/host/etc"},
      {"HOST_PROC beside an empty setting", "", "/host/proc", "/host/proc", "/host", "/host/etc"},
      {"the setting /proc beside HOST_PROC", "/proc", "/mnt/host/proc/", "/proc", "/", "/etc"},
      {"the setting /proc/ beside HOST_PROC", "/proc/", "/mnt/host/proc", "/proc", "/", "/etc"},
      {"both: the setting", "/mnt/host/proc", "/host/proc", "/mnt/host/proc", "/mnt/host", "/mnt/host/etc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.Put("HOST_PROC", c.hostProc);
    auto cfg = AgentConfig();
    if (c.procRoot) cfg->Set("container_proc_root", *c.procRoot);
    const platform::sysinfo::Roots r = ContainerRoots(*cfg);
    EXPECT_EQ(r.proc, c.wantProc);
    EXPECT_EQ(r.tree, c.wantTree);
    EXPECT_EQ(r.Etc(), c.wantEtc);
  }
}

// The setting in the configuration file or in its variable counts as the
// user's as an override does: "/proc" there beats HOST_PROC.
TEST(ContainerRootsTest, TheFilesOrTheVariablesProcBeatsHostProc) {
  ::kelvane::config::testutil::ScopedEnv env;
  env.Put("HOST_PROC", "/mnt/host/proc");
  auto cfg = AgentConfig();
  cfg->SetConfigType("yaml");
  std::istringstream file("container_proc_root: /proc\n");
  ASSERT_FALSE(cfg->ReadConfig(file));
  EXPECT_EQ(ContainerRoots(*cfg).proc, "/proc");
  auto unset = AgentConfig();
  EXPECT_EQ(ContainerRoots(*unset).proc, "/mnt/host/proc");
  env.Put("KEL_CONTAINER_PROC_ROOT", "/proc");
  EXPECT_EQ(ContainerRoots(*AgentConfig()).proc, "/proc");
}

}  // namespace
}  // namespace kelvane::config
