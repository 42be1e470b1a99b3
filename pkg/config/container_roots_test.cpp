#include "pkg/config/container_roots.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "pkg/config/load_testutil.h"

namespace kelvane::config {
namespace {

namespace fs = std::filesystem;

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
    const HostRoots r = ContainerRoots(*cfg);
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

  const HostRoots unset = ContainerRoots(*testutil::NewTestConfig());
  EXPECT_EQ(unset.proc, "/proc");
  EXPECT_EQ(unset.cgroup, "/sys/fs/cgroup");
  log::logtest::ResetForTest();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kelvane::config
