#include "pkg/taskwatch/checks/sysinfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "pkg/cascara/cascara.h"
#include "pkg/config/config.h"
#include "pkg/config/container_roots.h"
#include "pkg/config/keys.h"
#include "pkg/config/load_testutil.h"
#include "pkg/sysinfo/host/host.h"

namespace kelvane::taskwatch::checks {
namespace {

namespace fs = std::filesystem;

TEST(CollectSystemInfo, ReadsTheHostsTreeThatHoldsItsProc) {
  // The agent's container: the host's /proc and /etc mounted under one
  // folder, named by HOST_PROC or by container_proc_root alone.
  const fs::path host = fs::temp_directory_path() / ("taskwatch-host-" + std::to_string(::getpid()));
  fs::remove_all(host);
  fs::create_directories(host / "etc");
  fs::create_directory_symlink("/proc", host / "proc");
  std::ofstream(host / "etc/os-release") << "PRETTY_NAME=\"Host Linux 7\"\nID=hostlinux\nVERSION_ID=\"7\"\n";
  std::ofstream(host / "etc/machine-id") << "0123456789abcdef0123456789ABCDEF\n";
  const std::string proc = (host / "proc").string();
  ::kelvane::config::testutil::ScopedEnv env;
  auto cfg = ::kelvane::config::NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
  ::kelvane::config::InitConfig(*cfg);

  for (const bool byEnv : {true, false}) {
    SCOPED_TRACE(byEnv ? "HOST_PROC" : "container_proc_root");
    if (byEnv) {
      env.Set("HOST_PROC", proc);
      cfg->Set("container_proc_root", cascara::Value());
    } else {
      env.Unset("HOST_PROC");
      cfg->Set("container_proc_root", proc);
    }
    sysinfo::host::ResetForTest();
    auto info = CollectSystemInfo(::kelvane::config::ContainerRoots(*cfg));
    ASSERT_TRUE(info.has_value()) << info.error().message();
    EXPECT_EQ(info->version, "7");
    EXPECT_EQ(info->uuid, "01234567-89ab-cdef-0123-456789abcdef");
    EXPECT_FALSE(info->cpus.empty());
  }

  sysinfo::host::ResetForTest();
  fs::remove_all(host);
}

}  // namespace
}  // namespace kelvane::taskwatch::checks
