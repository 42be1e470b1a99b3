#include "pkg/taskwatch/checks/sysinfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace kelvane::taskwatch::checks {
namespace {

namespace fs = std::filesystem;

TEST(CollectSystemInfo, ReadsTheHostsTreeThatHoldsHostProc) {
  // The agent's container: the host's /proc and /etc mounted under one folder.
  const fs::path host = fs::temp_directory_path() / ("taskwatch-host-" + std::to_string(::getpid()));
  fs::create_directories(host / "etc");
  fs::create_directory_symlink("/proc", host / "proc");
  std::ofstream(host / "etc/os-release") << "PRETTY_NAME=\"Host Linux 7\"\nID=hostlinux\nVERSION_ID=\"7\"\n";
  std::ofstream(host / "etc/machine-id") << "0123456789abcdef\n";
  const char* was = std::getenv("HOST_PROC");
  const std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
  ::setenv("HOST_PROC", (host / "proc").c_str(), 1);

  auto info = CollectSystemInfo();

  if (saved) {
    ::setenv("HOST_PROC", saved->c_str(), 1);
  } else {
    ::unsetenv("HOST_PROC");
  }
  fs::remove_all(host);
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->version, "7");
  EXPECT_EQ(info->uuid, "0123456789abcdef");
  EXPECT_FALSE(info->cpus.empty());
}

}  // namespace
}  // namespace kelvane::taskwatch::checks
