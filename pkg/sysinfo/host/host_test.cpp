#include "pkg/sysinfo/host/host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace kelvane::sysinfo::host {
namespace {

namespace fs = std::filesystem;

class HostTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("host-test-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "proc");
    fs::create_directories(root_ / "etc");
    std::ofstream(root_ / "proc/stat") << "cpu  1 2 3 4\nbtime 1700000000\n";
    std::ofstream(root_ / "etc/os-release") << "PRETTY_NAME=\"  Debian GNU/Linux 12 (bookworm) \"\nID=debian\n"
                                               "VERSION_ID=\"12\"\n";
    roots_ = {(root_ / "proc").string(), (root_ / "etc").string(), (root_ / "usr/lib").string()};
    ResetForTest();
  }
  void TearDown() override {
    ResetForTest();
    fs::remove_all(root_);
  }
  fs::path root_;
  Roots roots_;
};

TEST_F(HostTree, PlatformUptimeAndAKeptBootTime) {
  auto p = PlatformInformation(roots_);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->platform, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(p->family, "debian");
  EXPECT_EQ(p->version, "12");
  auto up = Uptime(roots_);
  ASSERT_TRUE(up);
  EXPECT_GT(*up, 0u);
  auto boot = BootTime(roots_);
  ASSERT_TRUE(boot);
  EXPECT_NEAR(static_cast<double>(*boot), 1700000000.0, 1.0);
  // Kept: a changed tree changes nothing for this process.
  std::ofstream(root_ / "proc/stat") << "btime 1800000000\n";
  EXPECT_EQ(BootTime(roots_).value_or(0), *boot);
  EXPECT_EQ(GetOSInfo(roots_)->BootTime, 1700000000);
}

// The record is built from the kept row and boot time: a tree changed
// later changes neither; without os-release in etc the vendor's copy is
// read.
TEST_F(HostTree, InfoFromTheKeptRow) {
  auto first = Info(roots_);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->OS, "linux");
  EXPECT_EQ(first->Platform, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(first->PlatformFamily, "debian");
  EXPECT_EQ(first->PlatformVersion, "12");
  EXPECT_EQ(first->BootTime, BootTime(roots_).value_or(0));
  EXPECT_GT(first->Uptime, 0u);
  std::ofstream(root_ / "etc/os-release") << "PRETTY_NAME=\"Other\"\nID=other\n";
  std::ofstream(root_ / "proc/stat") << "btime 1750000000\n";
  auto again = Info(roots_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Platform, first->Platform);
  EXPECT_EQ(again->BootTime, first->BootTime);

  ResetForTest();
  fs::remove(root_ / "etc/os-release");
  fs::create_directories(root_ / "usr/lib");
  std::ofstream(root_ / "usr/lib/os-release") << "PRETTY_NAME=\"Vendor OS\"\nID=vendor\nVERSION_ID=3\n";
  Roots withLib = roots_;
  withLib.usrLib = (root_ / "usr/lib").string();
  auto vendor = Info(withLib);
  ASSERT_TRUE(vendor) << vendor.error().message();
  EXPECT_EQ(vendor->Platform, "Vendor OS");
  EXPECT_EQ(vendor->PlatformVersion, "3");
  EXPECT_EQ(vendor->BootTime, 1750000000u);

  ResetForTest();
  fs::remove(root_ / "usr/lib/os-release");
  EXPECT_FALSE(Info(withLib));
}

TEST_F(HostTree, AMissingTreeIsAnError) {
  fs::remove(root_ / "etc/os-release");
  EXPECT_FALSE(GetOSInfo(roots_));
  EXPECT_FALSE(Uptime(roots_));
  EXPECT_FALSE(BootTime(roots_));
  EXPECT_FALSE(PlatformInformation(roots_));
}

}  // namespace
}  // namespace kelvane::sysinfo::host
