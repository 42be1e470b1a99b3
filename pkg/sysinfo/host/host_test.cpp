#include "pkg/sysinfo/host/host.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pkg/util/log/logtest.h"

namespace kelvane::sysinfo::host {
namespace {

namespace fs = std::filesystem;

constexpr char kHostMachineID[] = "0123456789ABCDEF0123456789abcdef\n";
constexpr char kHostID[] = "01234567-89ab-cdef-0123-456789abcdef";
constexpr char kHostRelease[] = "PRETTY_NAME=\"  Debian GNU/Linux 12 (bookworm) \"\nID=debian\nVERSION_ID=\"12\"\n";

// A host's tree as the agent's container sees it: its /proc, and its /etc
// where etc/os-release is the distributions' relative link into usr/lib,
// which is not mounted unless a test adds it.
class HostTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("host-test-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "proc" / "1");
    fs::create_directories(root_ / "proc" / "42");
    fs::create_directories(root_ / "etc");
    std::ofstream(root_ / "proc/stat") << "cpu  1 2 3 4\nbtime 1700000000\n";
    std::ofstream(root_ / "etc/machine-id") << kHostMachineID;
    fs::create_symlink("../usr/lib/os-release", root_ / "etc/os-release");
    roots_ = {.proc = (root_ / "proc").string(), .tree = root_.string()};
    log::logtest::ResetForTest();
    rec_ = std::make_shared<log::logtest::Recorder>();
    log::SetupLogger(rec_, "info");
    ResetForTest();
  }
  void TearDown() override {
    ResetForTest();
    log::logtest::ResetForTest();
    fs::remove_all(root_);
  }
  void MountUsrLib(const std::string& release) {
    fs::create_directories(root_ / "usr/lib");
    std::ofstream(root_ / "usr/lib/os-release") << release;
  }
  int Warnings(const std::string& part) const {
    int n = 0;
    for (const auto& r : rec_->Records())
      n += r.level == log::LogLevel::Warn && r.message.find(part) != std::string::npos;
    return n;
  }
  fs::path root_;
  Roots roots_;
  std::shared_ptr<log::logtest::Recorder> rec_;
};

// Without the host's usr/lib the link leads nowhere in the host's tree: no
// platform (never the agent's own, which the same link names on this
// machine), one warning however often the record is read, and every other
// fact kept.
TEST_F(HostTree, ALinkIntoAMissingUsrLibGivesNoPlatformAndOneWarning) {
  for (int i = 0; i < 3; ++i) {
    const InfoStat info = Info(roots_);
    EXPECT_FALSE(info.HasPlatform);
    EXPECT_EQ(info.Platform, "");
    EXPECT_EQ(info.PlatformFamily, "");
    EXPECT_EQ(info.PlatformVersion, "");
    EXPECT_TRUE(info.HasBootTime);
    EXPECT_EQ(info.BootTime, 1700000000u);
    EXPECT_GT(info.Uptime, 0u);
    EXPECT_TRUE(info.HasProcs);
    EXPECT_EQ(info.Procs, 2u);
    EXPECT_TRUE(info.HasHostID);
    EXPECT_EQ(info.HostID, kHostID);
    EXPECT_EQ(info.OS, "linux");
    EXPECT_FALSE(info.KernelVersion.empty());
  }
  EXPECT_EQ(Warnings("No os-release of the host can be read in " + root_.string()), 1)
      << ::testing::PrintToString(rec_->Messages());
  // Naming where the link leads: the host folder that is not there.
  EXPECT_EQ(Warnings((root_ / "usr").string() + ": No such file or directory"), 1)
      << ::testing::PrintToString(rec_->Messages());
}

// With the link's target in the host's tree, the host's names; an
// absolute link is read inside the tree as well.
TEST_F(HostTree, TheLinksTargetInTheHostsTree) {
  MountUsrLib(kHostRelease);
  const InfoStat info = Info(roots_);
  ASSERT_TRUE(info.HasPlatform);
  EXPECT_EQ(info.Platform, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(info.PlatformFamily, "debian");
  EXPECT_EQ(info.PlatformVersion, "12");
  EXPECT_EQ(Warnings("os-release"), 0);

  ResetForTest();
  fs::remove(root_ / "etc/os-release");
  fs::create_symlink("/usr/lib/os-release", root_ / "etc/os-release");
  EXPECT_EQ(PlatformInformation(roots_).value_or(Platform{}).platform, "Debian GNU/Linux 12 (bookworm)");

  // No etc/os-release at all: the vendor's copy beside it.
  ResetForTest();
  fs::remove(root_ / "etc/os-release");
  EXPECT_EQ(PlatformInformation(roots_).value_or(Platform{}).version, "12");
}

// A tree without a boot time (a process folder that does not exist, or a
// stat without btime) keeps the platform and the machine ID.
TEST_F(HostTree, AMissingBootTimeKeepsTheOtherFacts) {
  MountUsrLib(kHostRelease);
  const struct {
    const char* name;
    std::string proc;
  } cases[] = {{"no btime", (root_ / "proc").string()}, {"no process folder", (root_ / "no" / "proc").string()}};
  std::ofstream(root_ / "proc/stat", std::ios::trunc) << "cpu  1 2 3 4\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetForTest();
    const InfoStat info = Info({.proc = c.proc, .tree = root_.string()});
    EXPECT_FALSE(info.HasBootTime);
    EXPECT_EQ(info.BootTime, 0u);
    EXPECT_EQ(info.Uptime, 0u);
    EXPECT_TRUE(info.HasPlatform);
    EXPECT_EQ(info.Platform, "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(info.HostID, kHostID);
  }
  const InfoStat gone = Info({.proc = (root_ / "no" / "proc").string(), .tree = root_.string()});
  EXPECT_FALSE(gone.HasProcs);
}

// Kept per tree and per process folder: a later caller with other roots
// reads its own, and a changed file changes nothing for a tree read before.
TEST_F(HostTree, KeptByTheirRoots) {
  MountUsrLib(kHostRelease);
  const fs::path other = root_ / "other";
  fs::create_directories(other / "etc");
  fs::create_directories(other / "proc");
  std::ofstream(other / "etc/os-release") << "PRETTY_NAME=\"Other OS 3\"\nID=other\nVERSION_ID=3\n";
  std::ofstream(other / "proc/stat") << "btime 1750000000\n";
  const Roots second{.proc = (other / "proc").string(), .tree = other.string()};

  EXPECT_EQ(Info(roots_).Platform, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(Info(roots_).BootTime, 1700000000u);
  EXPECT_EQ(Info(second).Platform, "Other OS 3");
  EXPECT_EQ(Info(second).BootTime, 1750000000u);

  std::ofstream(root_ / "usr/lib/os-release", std::ios::trunc) << "PRETTY_NAME=\"Changed\"\n";
  std::ofstream(root_ / "proc/stat", std::ios::trunc) << "btime 1800000000\n";
  EXPECT_EQ(Info(roots_).Platform, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(BootTime(roots_).value_or(0), 1700000000u);
  EXPECT_EQ(GetOSInfo(second)->ID, "other");
}

// The host ID as every reader gives it: the checked, dashed form of the
// tree's etc/machine-id, links resolved inside the tree (an absolute link
// names the tree's file, never this machine's), or an error.
TEST_F(HostTree, TheHostIDIsTheTreesMachineIDDashed) {
  const struct {
    const char* name;
    std::string text;  // etc/machine-id; empty: none
    std::string want;  // empty: an error naming `error`
    std::string error;
  } cases[] = {
      {"dashed and in lower case", kHostMachineID, kHostID, ""},
      {"surrounding blanks", "  fedcba98765432100123456789abcdef \n\n", "fedcba98-7654-3210-0123-456789abcdef", ""},
      {"too short", "0123abcd\n", "", "the hostid was unexpected length (8 != 32)"},
      {"a GUID already dashed", std::string(kHostID) + "\n", "", "the hostid was unexpected length (36 != 32)"},
      {"not hexadecimal", "0123456789abcdef0123456789abcdeg\n", "", "the hostid is not hexadecimal"},
      {"missing", "", "", "Could not read the machine id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(root_ / "etc/machine-id");
    if (!c.text.empty()) std::ofstream(root_ / "etc/machine-id") << c.text;
    const auto id = HostID(roots_);
    const InfoStat info = Info(roots_);
    if (c.want.empty()) {
      ASSERT_FALSE(id.has_value()) << *id;
      EXPECT_NE(id.error().message().find(c.error), std::string::npos) << id.error().message();
      EXPECT_FALSE(info.HasHostID);
      EXPECT_EQ(info.HostID, "");
    } else {
      ASSERT_TRUE(id.has_value()) << id.error().message();
      EXPECT_EQ(*id, c.want);
      EXPECT_TRUE(info.HasHostID);
      EXPECT_EQ(info.HostID, c.want);
    }
  }

  // systemd's layout: etc/machine-id an absolute link into var/lib/dbus.
  fs::remove(root_ / "etc/machine-id");
  fs::create_directories(root_ / "var/lib/dbus");
  std::ofstream(root_ / "var/lib/dbus/machine-id") << "ffffffff00000000eeeeeeee11111111\n";
  fs::create_symlink("/var/lib/dbus/machine-id", root_ / "etc/machine-id");
  EXPECT_EQ(HostID(roots_).value_or(""), "ffffffff-0000-0000-eeee-eeee11111111");
  EXPECT_EQ(Info(roots_).HostID, "ffffffff-0000-0000-eeee-eeee11111111");
}

TEST(RootsFor, TheTreeThatHoldsTheProcessFolder) {
  const struct {
    std::string procRoot;
    Roots want;
  } cases[] = {
      {"", {.proc = "/proc"}},
      {"/proc", {.proc = "/proc"}},
      {"/proc/", {.proc = "/proc"}},
      {"/host/proc", {.proc = "/host/proc", .tree = "/host"}},
      {"/host/proc//", {.proc = "/host/proc", .tree = "/host"}},
      {"/hostproc", {.proc = "/hostproc", .tree = "/"}},
      {"/mnt/host/proc", {.proc = "/mnt/host/proc", .tree = "/mnt/host"}},
  };
  for (const auto& c : cases) {
    const Roots got = RootsFor(c.procRoot);
    EXPECT_EQ(got.proc, c.want.proc) << c.procRoot;
    EXPECT_EQ(got.tree, c.want.tree) << c.procRoot;
  }
}

}  // namespace
}  // namespace kelvane::sysinfo::host
