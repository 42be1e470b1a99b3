/*
 * Runs the host-fact readers against a throwaway folder laid out like a Linux host, so results
 * depend on the files a test writes and not on the machine. The fixture points the roots at that
 * folder, its helpers write files and block-device links there, and table-driven tests compare
 * each reading with the expected answer. The uptime test alone uses the live system, through the
 * boot clock.
 */
#include "platform/hostfacts/hostfacts.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace kelvane::platform::hostfacts {
namespace {

namespace fs = std::filesystem;

// Gives each test its own host tree. Configuration is found under `roots_.tree`, which is the base
// folder itself, while proc and sys are subfolders of it.
class FakeHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kelvane-hostfacts-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    roots_.proc = base_ + "/proc";
    roots_.sys = base_ + "/sys";
    roots_.tree = base_;
  }
  void TearDown() override { fs::remove_all(base_); }
  // `rel` has no leading slash, since one is added here. Missing parent folders are created and an
  // existing file is replaced.
  void Write(const std::string& rel, const std::string& text) {
    fs::path p = base_ + "/" + rel;
    fs::create_directories(p.parent_path());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a reader opens it.
    std::ofstream(p) << text;
  }
  // A disk under /sys/devices with its /sys/class/block link, and its
  // partitions.
  void Disk(const std::string& name, const std::string& removable, std::vector<std::string> parts = {},
            const std::string& scsiType = "") {
    const std::string dir = "sys/devices/virtual/block/" + name;
    Write(dir + "/removable", removable + "\n");
    if (!scsiType.empty()) Write(dir + "/device/type", scsiType + "\n");
    fs::create_directories(base_ + "/sys/class/block");
    // This overload throws if the link already exists, so a test can create a given disk name only
    // once.
    fs::create_symlink(base_ + "/" + dir, base_ + "/sys/class/block/" + name);
    for (const auto& p : parts) {
      Write(dir + "/" + p + "/partition", "1\n");
      // The link leads to a folder nested in the disk's own. GetDriveType resolves it and takes
      // the parent, so sdb1 reaches sdb, whose "removable" file holds 1, and comes out Removable.
      fs::create_symlink(base_ + "/" + dir + "/" + p, base_ + "/sys/class/block/" + p);
    }
  }
  std::string base_;
  sysinfo::Roots roots_;
};

TEST_F(FakeHost, DriveTypes) {
  Disk("sda", "0", {"sda1"});
  Disk("sdb", "1", {"sdb1"});
  Disk("nvme0n1", "0", {"nvme0n1p2"});
  Disk("loop0", "0");
  Disk("ram0", "0");
  Disk("zram0", "0");
  // The removable flag is set on purpose: the "sr" prefix is tested before the flag, so the answer
  // is Cdrom and not Removable.
  Disk("sr0", "1");
  // The name says nothing about optical media here; only the 5 in device/type makes it Cdrom.
  Disk("sdc", "0", {}, "5");
  Disk("nbd0", "0");
  Disk("rbd1", "0");
  Disk("dm-0", "0");
  struct Case {
    const char* name;
    DriveType want;
  } cases[] = {
      {"sda", DriveType::Fixed},           {"sda1", DriveType::Fixed},    {"nvme0n1p2", DriveType::Fixed},
      {"dm-0", DriveType::Fixed},          {"sdb", DriveType::Removable}, {"sdb1", DriveType::Removable},
      {"loop0", DriveType::Unknown},       {"ram0", DriveType::Ramdisk},  {"zram0", DriveType::Ramdisk},
      {"sr0", DriveType::Cdrom},           {"sdc", DriveType::Cdrom},     {"nbd0", DriveType::Remote},
      {"rbd1", DriveType::Remote},         {"sdz", DriveType::NoRootDir}, {"C:\\", DriveType::NoRootDir},
      {"../../etc", DriveType::NoRootDir}, {"", DriveType::NoRootDir},    {"_Total", DriveType::NoRootDir},
  };
  // The NoRootDir rows fail at two points. "C:\", "../../etc" and the empty name are refused by
  // the character check before any path is built, while "sdz" and "_Total" pass it and then have
  // no entry in the block folder.
  for (const auto& c : cases) EXPECT_EQ(GetDriveType(c.name, roots_), c.want) << c.name;
}

TEST(TickCount, FollowsBootTime) {
  timespec ts{};
  ASSERT_EQ(clock_gettime(CLOCK_BOOTTIME, &ts), 0);
  // Nanoseconds are dropped, so this is a lower bound: at 12.9 s it is 12000, while the call below
  // gives at least 12900.
  const uint64_t before = static_cast<uint64_t>(ts.tv_sec) * 1000;
  const uint64_t got = GetTickCount64();
  EXPECT_GE(got, before);
  // The minute of slack covers the dropped fraction and a slow or paused test run.
  EXPECT_LT(got, before + 60000);
}

TEST_F(FakeHost, CpuInfo) {
  // Three processor entries with differing details: the count must cover all three, while the
  // second entry's vendor and model name must not replace the first's.
  Write("proc/cpuinfo",
        "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 85\n"
        "model name\t: Test CPU @ 2.00GHz\ncpu MHz\t\t: 2000.000\ncache size\t: 1024 KB\n\n"
        "processor\t: 1\nvendor_id\t: Other\nmodel name\t: second\n\nprocessor\t: 2\n");
  auto info = GetCpuInfo(roots_);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->at("cpu_logical_processors"), "3");
  EXPECT_EQ(info->at("vendor_id"), "GenuineIntel");  // the first processor's
  EXPECT_EQ(info->at("model_name"), "Test CPU @ 2.00GHz");
  EXPECT_EQ(info->at("family"), "6");
  EXPECT_EQ(info->at("mhz"), "2000.000");

  // No line holds a colon, so the processor count stays zero, which is an error and not an empty
  // map.
  EXPECT_FALSE(ParseCpuInfo("garbage\n\0\xff"));
  EXPECT_FALSE(GetCpuInfo({.proc = base_ + "/none"}));
}

TEST_F(FakeHost, LocalNtpServers) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    const char* want;  // nullptr: an error
  } cases[] = {
      {"chrony servers and pools",
       {{"etc/chrony/chrony.conf",
         "# comment\nserver a.example iburst\n! server no.example\npool b.example maxsources 2\n"
         "server bad,name\nconfdir /etc/chrony/conf.d\nsourcedir /etc/chrony/sources.d\n"},
        {"etc/chrony/conf.d/10.conf", "server c.example\n"},
        {"etc/chrony/conf.d/ignored.txt", "server no.example\n"},
        {"etc/chrony/sources.d/x.sources", "pool d.example\n"},
        {"etc/systemd/timesyncd.conf", "[Time]\nNTP=t.example\n"}},
       "a.example,0x8 b.example,0x8 c.example,0x8 d.example,0x8"},
      {"chrony.conf at the top", {{"etc/chrony.conf", "server a.example\n"}}, "a.example,0x8"},
      {"timesyncd when chrony has none",
       {{"etc/chrony/chrony.conf", "local stratum 8\n"},
        {"etc/systemd/timesyncd.conf", "[Time]\nNTP=t1.example t2.example\n[Other]\nNTP=x.example\n"}},
       "t1.example,0x8 t2.example,0x8"},
      {"a drop-in replaces",
       {{"etc/systemd/timesyncd.conf", "[Time]\nNTP=t1.example\n"},
        {"etc/systemd/timesyncd.conf.d/override.conf", "[Time]\nNTP = t3.example\n"}},
       "t3.example,0x8"},
      {"nothing configured", {{"etc/systemd/timesyncd.conf", "[Time]\n#NTP=\n"}}, nullptr},
      {"no files", {}, nullptr},
  };
  for (const auto& c : cases) {
    // Leftovers would change later cases: a chrony file with servers from one case would hide the
    // timesyncd settings of the next.
    fs::remove_all(base_ + "/etc");
    for (const auto& [rel, text] : c.files) Write(rel, text);
    auto got = ReadLocalNtpServers(roots_);
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      // Comparing the whole string also checks order. In the first case the main file's a and b
      // come before c from the confdir and d from the sourcedir; "bad,name" is dropped for its
      // comma, and t.example is not consulted because chrony gave servers.
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      EXPECT_FALSE(got) << c.name;
    }
  }
}

// The host's time service files are read in the host's tree as the host
// reads them: a link, absolute or relative, leads into that tree, a folder
// a configuration names is the tree's, and a link never leads out of it
// (the outside file would give "outside.example").
TEST_F(FakeHost, LocalNtpServersReadInsideTheTree) {
  // The tree sits one level below the base folder, so that outside.conf can exist beside it as a
  // real target for escaping links.
  const std::string tree = base_ + "/host";
  // Holds both syntaxes, so a leak shows up whether the chrony or the timesyncd parser reads it.
  Write("outside.conf", "[Time]\nNTP=outside.example\nserver outside.example\n");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::pair<std::string, std::string>> links;  // path -> target
    const char* want;                                        // nullptr: an error
  } cases[] = {
      {"chrony.conf an absolute link",
       {{"usr/share/chrony/chrony.conf", "server abs.example\n"}},
       {{"etc/chrony/chrony.conf", "/usr/share/chrony/chrony.conf"}},
       "abs.example,0x8"},
      {"chrony.conf a relative link",
       {{"usr/share/chrony.conf", "server rel.example\n"}},
       {{"etc/chrony.conf", "../usr/share/chrony.conf"}},
       "rel.example,0x8"},
      {"a source folder outside etc, and a linked conf folder",
       {{"etc/chrony/chrony.conf", "confdir /etc/chrony/conf.d\nsourcedir /run/chrony-dhcp\n"},
        {"usr/lib/chrony/10.conf", "server c.example\n"},
        {"run/chrony-dhcp/eth0.sources", "server dhcp.example\n"}},
       {{"etc/chrony/conf.d", "/usr/lib/chrony"}},
       "c.example,0x8 dhcp.example,0x8"},
      {"timesyncd.conf an absolute link",
       {{"usr/lib/systemd/timesyncd.conf", "[Time]\nNTP=t.example\n"}},
       {{"etc/systemd/timesyncd.conf", "/usr/lib/systemd/timesyncd.conf"}},
       "t.example,0x8"},
      {"a drop-in a relative link",
       {{"etc/systemd/timesyncd.conf", "[Time]\nNTP=t1.example\n"},
        {"usr/lib/override.conf", "[Time]\nNTP=t2.example\n"}},
       {{"etc/systemd/timesyncd.conf.d/override.conf", "../../../usr/lib/override.conf"}},
       "t2.example,0x8"},
      {"a relative link out of the tree", {}, {{"etc/systemd/timesyncd.conf", "../../../outside.conf"}}, nullptr},
      {"an absolute link out of the tree", {}, {{"etc/chrony.conf", base_ + "/outside.conf"}}, nullptr},
      {"a folder linked out of the tree",
       {{"etc/chrony/chrony.conf", "confdir /etc/chrony/conf.d\n"}},
       {{"etc/chrony/conf.d", base_}},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes a link itself and not its target, so clearing the tree leaves
    // outside.conf in place for the next case.
    fs::remove_all(tree);
    for (const auto& [rel, text] : c.files) Write("host/" + rel, text);
    for (const auto& [rel, target] : c.links) {
      fs::create_directories(fs::path(tree + "/" + rel).parent_path());
      // The target is stored as written. "/usr/share/chrony/chrony.conf" therefore names the test
      // file only if the reader resolves it from the tree's root.
      fs::create_symlink(target, tree + "/" + rel);
    }
    auto got = ReadLocalNtpServers({.proc = tree + "/proc", .tree = tree});
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      // The streamed `*got` is evaluated only when the expectation fails, which is when a value
      // exists.
      EXPECT_FALSE(got) << *got;
    }
  }
}

// A configuration that names more folders than one reading lists gives
// the servers of the first 64 and no more.
TEST_F(FakeHost, LocalNtpServersReadAtMost64Folders) {
  std::string main;
  for (int i = 0; i < 70; ++i) {
    const std::string dir = "/etc/chrony/d" + std::to_string(i);
    // Each folder has its own line and one server, so the position in the result shows how many
    // folders were listed.
    main += "confdir " + dir + "\n";
    // substr(1) removes the leading slash, which the configuration line needs but Write adds
    // itself.
    Write(dir.substr(1) + "/s.conf", "server s" + std::to_string(i) + ".example\n");
  }
  Write("etc/chrony/chrony.conf", main);
  auto got = ReadLocalNtpServers(roots_);
  ASSERT_TRUE(got) << got.error().message();
  // Each entry ends in ",0x8" and so has exactly one comma, making the comma count the server
  // count. The 65 files read stay far below the file limit, so the folder limit is what stops the
  // reading.
  EXPECT_EQ(std::count(got->begin(), got->end(), ','), 64);
  // Numbering starts at 0, so s63 is the 64th folder and the last one listed.
  EXPECT_NE(got->find("s63.example,0x8"), std::string::npos);
  EXPECT_EQ(got->find("s64.example"), std::string::npos);
}

}  // namespace
}  // namespace kelvane::platform::hostfacts
