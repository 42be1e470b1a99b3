/*
 * Runs the readers against a small fake host and compares the parsed figures and error texts.
 * FakeHost gives each of its tests a fresh temporary folder; Write and Iface fill it, and the
 * reader under test gets roots_, which points there. Failures are matched by part of their
 * message, so rewording an error in the readers can break these tests. DiskSpaceTest,
 * KernelReleaseTest and RealHostTest also ask the running machine, and so need a Linux system with
 * its usual folders mounted.
 */
#include "platform/sysinfo/sysinfo.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace kelvane::platform::sysinfo {
namespace {

namespace fs = std::filesystem;

// A fake /proc, /sys and /etc in a temporary folder.
class FakeHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array rather than a pointer to a literal, because mkdtemp writes the final name into it.
    char tmpl[] = "/tmp/kelvane-sysinfo-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    roots_.proc = base_ + "/proc";
    roots_.sys = base_ + "/sys";
    // With the tree at base_, Etc() is base_ + "/etc", where Write("etc/...") puts its files.
    roots_.tree = base_;
  }
  void TearDown() override { fs::remove_all(base_); }

  // Makes missing parent folders and replaces an existing file, so a test can call it again to
  // change one source.
  void Write(const std::string& rel, const std::string& text) {
    fs::path p = fs::path(base_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // Writes only the attributes given and leaves earlier ones in place. Each value ends in a
  // newline, as sysfs values do, so the readers' trimming is exercised too.
  void Iface(const std::string& name, const std::map<std::string, std::string>& attrs) {
    for (const auto& [k, v] : attrs) Write("sys/class/net/" + name + "/" + k, v + "\n");
  }

  std::string base_;
  Roots roots_;
};

// MemAvailable (333333) differs from free + buffers + cached (310000), so a test can tell which of
// the two was used. HugePages_Total has no unit and must still parse.
constexpr const char* kMeminfo =
    "MemTotal:        1000000 kB\n"
    "MemFree:          100000 kB\n"
    "MemAvailable:     333333 kB\n"
    "Buffers:           10000 kB\n"
    "Cached:           200000 kB\n"
    "SwapTotal:        500000 kB\n"
    "SwapFree:         400000 kB\n"
    "Slab:              40000 kB\n"
    "SReclaimable:      30000 kB\n"
    "SUnreclaim:        10000 kB\n"
    "CommitLimit:     1000000 kB\n"
    "Committed_AS:     250000 kB\n"
    "HugePages_Total:       0\n";

TEST_F(FakeHost, MemoryStatusFromMeminfo) {
  Write("proc/meminfo", kMeminfo);
  auto s = GetMemoryStatus(roots_);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->TotalPhys, 1000000ull * 1024);
  EXPECT_EQ(s->AvailPhys, 333333ull * 1024);
  EXPECT_EQ(s->MemoryLoad, 66u);  // 66.6667 % in use, a whole number rounded down
  EXPECT_EQ(s->TotalPageFile, 1500000ull * 1024);
  // 333333 kB available plus 400000 kB of free swap.
  EXPECT_EQ(s->AvailPageFile, 733333ull * 1024);
}

TEST_F(FakeHost, MemoryStatusWithoutMemAvailable) {
  // Older kernels: free + buffers + cached, never above the total.
  Write("proc/meminfo", "MemTotal: 1000 kB\nMemFree: 600 kB\nBuffers: 300 kB\nCached: 300 kB\n");
  auto s = GetMemoryStatus(roots_);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  // 600 + 300 + 300 is 1200 kB, cut to the total of 1000, which also makes the load 0.
  EXPECT_EQ(s->AvailPhys, 1000ull * 1024);
  EXPECT_EQ(s->MemoryLoad, 0u);
  // With no swap lines the paging file is physical memory alone.
  EXPECT_EQ(s->TotalPageFile, s->TotalPhys);
}

TEST_F(FakeHost, MeminfoErrors) {
  // The overflow case uses the largest 64-bit number: it parses, and fails only when kB are turned
  // into bytes.
  struct Case {
    const char* name;
    const char* meminfo;  // nullptr: no file
    const char* want;
  } cases[] = {
      {"missing file", nullptr, "No such file or directory"},
      {"no total", "MemFree: 10 kB\n", "no MemTotal"},
      {"no colon", "MemTotal 10 kB\n", "bad line"},
      {"not a number", "MemTotal: ten kB\n", "bad line"},
      {"negative", "MemTotal: -10 kB\n", "bad line"},
      {"bad unit", "MemTotal: 10 MB\n", "bad unit"},
      {"overflow", "MemTotal: 18446744073709551615 kB\n", "out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's file, so that "missing file" finds none whatever the order of the
    // cases.
    fs::remove_all(roots_.proc);
    if (c.meminfo) Write("proc/meminfo", c.meminfo);
    auto s = GetMemoryStatus(roots_);
    ASSERT_FALSE(s.has_value());
    EXPECT_NE(s.error().message().find(c.want), std::string::npos) << s.error().message();
    // Callers get the code by casting to SourceError, so both open and parse failures must carry
    // one.
    EXPECT_NE(util::As<SourceError>(s.error()), nullptr);
  }
}

TEST_F(FakeHost, PerformanceInfo) {
  Write("proc/meminfo", kMeminfo);
  Write("proc/sys/fs/file-nr", "2848\t0\t9223372036854775807\n");
  Write("proc/loadavg", "0.52 0.58 0.59 2/613 12345\n");
  // Write creates the parent folders, and those are what is counted: 1, 42 and 4242 are processes;
  // self, net and sys are not.
  for (const char* d : {"proc/1/stat", "proc/42/stat", "proc/4242/stat", "proc/self/stat", "proc/net/route"}) {
    Write(d, "");
  }
  auto p = GetPerformanceInfo(roots_, 4096);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->PageSize, 4096u);
  EXPECT_EQ(p->CommitLimit, 250000u);  // 1000000 kB in 4 KiB pages
  // 250000 kB in pages of 4 kB.
  EXPECT_EQ(p->CommitTotal, 62500u);
  EXPECT_EQ(p->PhysicalTotal, 250000u);
  EXPECT_EQ(p->KernelPaged, 7500u);
  EXPECT_EQ(p->HandleCount, 2848u);
  // The number after the slash in "2/613", not the running count before it or the last field.
  EXPECT_EQ(p->ThreadCount, 613u);
  EXPECT_EQ(p->ProcessCount, 3u);

  // Only loadavg is spoiled, with its fourth field gone; the other sources stay valid, so the
  // error must come from it.
  Write("proc/loadavg", "0.52 0.58 0.59\n");
  auto bad = GetPerformanceInfo(roots_, 4096);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("loadavg: bad contents"), std::string::npos);
}

TEST(DiskSpaceTest, RootAndErrors) {
  auto d = GetDiskFreeSpace("/");
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_GT(d->TotalBytes, 0u);
  EXPECT_LE(d->TotalFreeBytes, d->TotalBytes);
  // Blocks reserved for root count as free but not as available, so this figure can only be equal
  // or lower.
  EXPECT_LE(d->FreeBytesAvailable, d->TotalFreeBytes);
  EXPECT_FALSE(GetDiskFreeSpace("/no/such/folder/here").has_value());
  using namespace std::string_literals;
  // The s suffix keeps the NUL inside the string. A plain literal would end there and query "/",
  // which succeeds.
  EXPECT_FALSE(GetDiskFreeSpace("/\0tmp"s).has_value());
}

TEST(KernelReleaseTest, Table) {
  // major, minor and patch are compared only for rows with ok set. The last release fails because
  // its first number does not fit 32 bits.
  struct Case {
    const char* release;
    bool ok;
    uint32_t major, minor, patch;
  } cases[] = {
      {"6.1.0-18-amd64", true, 6, 1, 0},
      {"5.15.133.1-microsoft-standard-WSL2", true, 5, 15, 133},
      {"4.19", true, 4, 19, 0},
      {"6.8-rc1", true, 6, 8, 0},
      {"3.10.0+", true, 3, 10, 0},
      {"", false, 0, 0, 0},
      {"linux", false, 0, 0, 0},
      {"6", false, 0, 0, 0},
      {"99999999999.1", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto v = ParseKernelRelease(c.release);
    ASSERT_EQ(v.has_value(), c.ok) << c.release;
    if (!c.ok) continue;
    EXPECT_EQ(v->Major, c.major) << c.release;
    EXPECT_EQ(v->Minor, c.minor) << c.release;
    EXPECT_EQ(v->Patch, c.patch) << c.release;
    EXPECT_EQ(v->Release, c.release);
  }
  // The running kernel's own release must parse too; its value is not checked.
  EXPECT_TRUE(GetKernelVersion().has_value());
}

TEST_F(FakeHost, OsRelease) {
  Write("etc/os-release",
        "# comment\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\nVERSION_ID='12'\n"
        "NAME=\"say \\\"hi\\\"\"\nnot a field\n\n");
  auto r = ReadOsRelease(roots_);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->at("PRETTY_NAME"), "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(r->at("ID"), "debian");
  EXPECT_EQ(r->at("VERSION_ID"), "12");
  EXPECT_EQ(r->at("NAME"), "say \"hi\"");
  // The comment, the blank line and "not a field" leave no entries.
  EXPECT_EQ(r->size(), 4u);
  // Etc() must name the folder written to above, or this remove would leave the file and the read
  // would still succeed.
  fs::remove(roots_.Etc() + "/os-release");
  EXPECT_FALSE(ReadOsRelease(roots_).has_value());
}

// os-release is the tree's, its links resolved inside the tree: the
// distributions' absolute link into usr/lib leads to the tree's copy, and
// a link out of the tree never to another machine's (the outside file
// would give ID=outside).
TEST_F(FakeHost, OsReleaseLinksStayInTheTree) {
  // Lies beside the tree "host", not in it. The file really exists, so a link followed out of the
  // tree would succeed with ID=outside instead of failing by chance.
  Write("outside/os-release", "ID=outside\n");
  const struct {
    const char* name;
    std::string target;  // of etc/os-release; empty: no link
    std::string vendor;  // usr/lib/os-release; empty: none
    std::string wantID;  // empty: an error
  } cases[] = {
      {"an absolute link", "/usr/lib/os-release", "ID=vendor\n", "vendor"},
      {"a relative link", "../usr/lib/os-release", "ID=vendor\n", "vendor"},
      {"no etc copy: the vendor's", "", "ID=vendor\n", "vendor"},
      {"an absolute link out of the tree", base_ + "/outside/os-release", "", ""},
      {"a relative link out of the tree", "../../../../../../../../../" + base_ + "/outside/os-release", "", ""},
  };
  const std::string tree = base_ + "/host";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty tree, or a link or vendor file of the case before would
    // decide the result.
    fs::remove_all(tree);
    fs::create_directories(tree + "/etc");
    // The target is stored as written. Opened plainly, "/usr/lib/os-release" would lead to the
    // test machine's own file; inside the tree it must lead to the vendor copy.
    if (!c.target.empty()) fs::create_symlink(c.target, tree + "/etc/os-release");
    if (!c.vendor.empty()) Write("host/usr/lib/os-release", c.vendor);
    // sys and cgroup stay empty, since ReadOsRelease uses only the tree.
    auto r = ReadOsRelease({.proc = tree + "/proc", .tree = tree});
    if (c.wantID.empty()) {
      // The streamed text is evaluated only when the check fails, that is when r holds a value, so
      // at() is not reached on an error.
      EXPECT_FALSE(r.has_value()) << r->at("ID");
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->at("ID"), c.wantID);
    }
  }
}

constexpr const char* kRouteHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

TEST_F(FakeHost, Routes) {
  Write("proc/net/route", std::string(kRouteHeader) +
                              "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                              "eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n");
  auto r = ReadIPv4Routes(roots_);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].Iface, "eth0");
  EXPECT_EQ((*r)[0].Gateway, 0x0102A8C0u);  // 192.168.2.1, bytes in network order
  EXPECT_EQ((*r)[0].Flags, 3u);
  EXPECT_EQ((*r)[0].Metric, 100u);
  EXPECT_EQ((*r)[1].Destination, 0x0002A8C0u);
  EXPECT_EQ((*r)[1].Mask, 0x00FFFFFFu);

  // Two rows against a limit of one: an error, not a list cut to one row.
  auto capped = ReadIPv4Routes(roots_, 1);
  ASSERT_FALSE(capped.has_value());
  EXPECT_NE(capped.error().message().find("more than 1 rows"), std::string::npos);

  // A destination that is not hex, a line with too few fields, and a nine-digit mask that exceeds
  // 32 bits.
  for (const char* bad : {"eth0\tZZ\t0\t0\t0\t0\t0\t0\t0\t0\t0\n", "eth0\t00000000\t0\n",
                          "eth0\t00000000\t00000000\t0001\t0\t0\t100\t1FFFFFFFF\t0\t0\t0\n"}) {
    Write("proc/net/route", std::string(kRouteHeader) + bad);
    auto e = ReadIPv4Routes(roots_);
    ASSERT_FALSE(e.has_value()) << bad;
    EXPECT_NE(e.error().message().find("bad line 2"), std::string::npos) << e.error().message();
  }
  // A host without routes gives an empty list, not an error.
  Write("proc/net/route", kRouteHeader);
  auto empty = ReadIPv4Routes(roots_);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

constexpr const char* kNetDevHeader =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
    "carrier compressed\n";

TEST_F(FakeHost, Interfaces) {
  // "eth0:2000" has no space after the colon, and the counters differ so that a swapped column
  // shows.
  Write("proc/net/dev", std::string(kNetDevHeader) +
                            "    lo: 1000 10 0 0 0 0 0 0 1000 10 0 0 0 0 0 0\n"
                            "  eth0:2000 20 1 2 0 0 0 3 4000 40 5 6 0 0 0 0\n");
  Iface("lo", {{"ifindex", "1"}, {"mtu", "65536"}, {"type", "772"}, {"flags", "0x9"}, {"operstate", "unknown"},
               {"address", "00:00:00:00:00:00"}});
  Iface("eth0", {{"ifindex", "2"}, {"mtu", "1500"}, {"type", "1"}, {"flags", "0x1003"}, {"operstate", "up"},
                 {"address", "52:54:00:12:34:56"}, {"speed", "1000"}});
  auto r = ReadInterfaces(roots_);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  const Interface& lo = (*r)[0];
  EXPECT_EQ(lo.Name, "lo");
  EXPECT_EQ(lo.Index, 1u);
  // operstate is "unknown", so this rests on bit 0 of the flags 0x9.
  EXPECT_TRUE(lo.OperUp);
  // lo has no speed file; the missing attribute reads as 0.
  EXPECT_EQ(lo.SpeedMbps, 0u);
  const Interface& eth = (*r)[1];
  EXPECT_EQ(eth.Name, "eth0");
  EXPECT_EQ(eth.Index, 2u);
  EXPECT_EQ(eth.Mtu, 1500u);
  EXPECT_EQ(eth.SpeedMbps, 1000u);
  EXPECT_EQ(eth.HardwareAddress, (std::vector<uint8_t>{0x52, 0x54, 0, 0x12, 0x34, 0x56}));
  EXPECT_EQ(eth.RxBytes, 2000u);
  EXPECT_EQ(eth.RxErrors, 1u);
  EXPECT_EQ(eth.RxDrop, 2u);
  // The eighth receive column; the three zeros before it are columns that Interface does not hold.
  EXPECT_EQ(eth.RxMulticast, 3u);
  EXPECT_EQ(eth.TxBytes, 4000u);
  EXPECT_EQ(eth.TxErrors, 5u);
  EXPECT_EQ(eth.TxDrop, 6u);

  // A link whose speed cannot be read, and one that is down.
  Iface("eth0", {{"speed", "-1"}, {"operstate", "down"}, {"flags", "0x1002"}});
  // Only three attributes were rewritten; ifindex and the rest remain from the first call, so the
  // read still succeeds.
  r = ReadInterfaces(roots_);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)[1].SpeedMbps, 0u);
  EXPECT_FALSE((*r)[1].OperUp);
  EXPECT_FALSE((*r)[1].Up);
}

TEST_F(FakeHost, InterfaceErrors) {
  struct Case {
    const char* name;
    const char* line;
    const char* want;
  } cases[] = {
      {"no index", "  eth9: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n", "eth9/ifindex: missing or bad index"},
      {"short", "  lo: 1 2 3\n", "bad line 3"},
      {"no colon", "  lo 1 2 3\n", "bad line 3"},
      {"path in name", "  ../x: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n", "bad line 3"},
  };
  // Only lo gets an index. The eth9 line therefore parses and fails at the sysfs step, while the
  // other cases fail on the line itself.
  Iface("lo", {{"ifindex", "1"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write("proc/net/dev", std::string(kNetDevHeader) + c.line);
    auto r = ReadInterfaces(roots_);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
  }
  fs::remove(roots_.proc + "/net/dev");
  auto missing = ReadInterfaces(roots_);
  ASSERT_FALSE(missing.has_value());
  ASSERT_NE(util::As<SourceError>(missing.error()), nullptr);
  // The code is the errno of the failed open, which lets a caller tell a missing source from a
  // malformed one.
  EXPECT_EQ(util::As<SourceError>(missing.error())->code(), ENOENT);
}

// Checks only that parsing succeeds; the figures, and whether there are any routes at all, depend
// on the machine.
TEST(RealHostTest, SourcesParse) {
  // The host's own files must parse; this is what the agent reads.
  const Roots host = RootsFor("/proc");
  EXPECT_TRUE(GetMemoryStatus(host).has_value());
  auto routes = ReadIPv4Routes(host);
  EXPECT_TRUE(routes.has_value()) << routes.error().message();
  auto ifs = ReadInterfaces(host);
  EXPECT_TRUE(ifs.has_value()) << ifs.error().message();
}

}  // namespace
}  // namespace kelvane::platform::sysinfo
