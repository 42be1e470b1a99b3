/*
 * Builds small proc and cgroup trees on disk, runs the provider's readers over them and compares
 * the results with figures worked out by hand. The central path is the text of a process's cgroup
 * file through ParseProcCgroup, the resulting paths through ReadCgroupStats, and the raw figures
 * through ToContainerMetrics into the model's units. FakeTree writes a v1 host by itself; the
 * later tests let FixtureTree lay out v1 or unified ones. Other tests cover route tables, CPU
 * limits and the provider's lookups without an engine. LiveEngineTest alone talks to a real
 * engine, and is skipped unless an environment variable names its container.
 */
#include "pkg/util/containers/providers/cgroups/cgroups.h"
#include "pkg/util/containers/providers/cgroups/cgroups_testutil.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include "pkg/util/containers/topology.h"
#include "pkg/util/docker/docker.h"
#include "pkg/util/log/logtest.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>

namespace kelvane::containers::cgroups {
namespace {

namespace fs = std::filesystem;

// Creates the missing parent folders first, since an ofstream does not. An existing file is
// replaced, not appended to, which lets a test put another route table in place of the fixture's.
void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// The columns line of <proc>/net/route as the kernel writes it.
constexpr const char* kRouteHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// A v1 host with one container of two processes, 42 and 43. The tree is written anew before each
// test, so a test may overwrite or remove files without affecting the next.
class FakeTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID keeps test binaries running at the same time apart; the removal below clears
    // what an interrupted run with the same ID left behind.
    root_ = fs::temp_directory_path() / ("cgtree-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    roots_.proc = (root_ / "proc").string();
    roots_.cgroup = (root_ / "cg").string();
    const std::string id = "/docker/" + std::string(64, 'a');
    for (const char* pid : {"42", "43"}) {
      // The controller list takes three shapes here: a joined pair, a named hierarchy without a
      // controller, and the empty list of the unified line, which v1 hosts can have too.
      Write(root_ / "proc" / pid / "cgroup", "12:pids:" + id + "\n4:memory:" + id + "\n3:cpu,cpuacct:" + id +
                                                 "\n2:blkio:" + id + "\n1:name=systemd:" + id + "\n0::/\n");
    }
    // The folder carries the joined name, and there is no "cpuacct" folder beside it, so a lookup
    // of either controller has to arrive at "cpu,cpuacct".
    const fs::path cpu = root_ / ("cg/cpu,cpuacct" + id);
    // Clock ticks, unlike the nanoseconds of cpuacct.usage: at 100 ticks a second, 250 ticks are
    // 2.5 s, which is again 250 in hundredths of a second.
    Write(cpu / "cpuacct.stat", "user 250\nsystem 30\n");
    Write(cpu / "cpuacct.usage", "3123456789\n");
    Write(cpu / "cpu.shares", "1024\n");
    Write(cpu / "cpu.stat", "nr_periods 10\nnr_throttled 2\nthrottled_time 5000\n");
    const fs::path mem = root_ / ("cg/memory" + id);
    Write(mem / "memory.stat", "cache 4096\nrss 8192\nswap 0\ntotal_rss 8192\n");
    Write(mem / "memory.usage_in_bytes", "12288\n");
    Write(mem / "memory.failcnt", "3\n");
    Write(root_ / ("cg/pids" + id + "/pids.current"), "2\n");
    // Names the same two processes as the proc folders above, so Pids gives 42 and 43 whether it
    // reads this file or passes over the host's processes.
    Write(root_ / ("cg/pids" + id + "/cgroup.procs"), "42\n43\n");
    // Two kinds of sum are mixed in, one per device and one for the whole file. Counting the Read
    // lines alone gives 100 + 1 = 101; device 8:16 has no Write line and adds nothing to the 50
    // written.
    Write(root_ / ("cg/blkio" + id + "/blkio.throttle.io_service_bytes"),
          "8:0 Read 100\n8:0 Write 50\n8:0 Total 150\n8:16 Read 1\nTotal 151\n");
    Write(root_ / ("cg/blkio" + id + "/blkio.throttle.io_serviced"), "8:0 Read 4\n8:0 Write 2\n");
    // Names 8:0 only. Device 8:16 is left out so that the fallback to the number as key gets
    // exercised.
    Write(root_ / "proc/partitions", "major minor  #blocks  name\n\n   8        0  1000 sda\n");
    // Eight receive columns come before the eight transmit ones, so for eth0 1000 and 10 are bytes
    // and packets received, 2000 and 20 those sent.
    Write(root_ / "proc/42/net/dev",
          "Inter-|   Receive\n face |bytes packets ...\n    lo: 9 9 0 0 0 0 0 0 9 9 0 0 0 0 0 0\n"
          "  eth0: 1000 10 0 0 0 0 0 0 2000 20 0 0 0 0 0 0\n");
    fs::create_directories(root_ / "proc/42/fd");
    Write(root_ / "proc/42/fd/0", "");
    Write(root_ / "proc/42/fd/1", "");
    // Addresses are hexadecimal with the first byte lowest: 0101A8C0 reads backwards as C0 A8 01
    // 01, or 192.168.1.1. The default route, with destination and mask 0, comes second, so taking
    // the first row would give the wrong answer.
    Write(root_ / "proc/net/route", std::string(kRouteHeader) +
                                        "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
                                        "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n");
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
  Roots roots_;
};

TEST_F(FakeTree, ReadsTheContainersCgroupFiles) {
  std::ifstream in(root_ / "proc/42/cgroup");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  CgroupPaths paths = ParseProcCgroup(text);
  EXPECT_EQ(paths.at("cpuacct"), "/docker/" + std::string(64, 'a'));
  // The unified line has nothing between its colons; splitting that empty list must not leave an
  // entry with an empty key.
  EXPECT_FALSE(paths.contains(""));
  EXPECT_EQ(paths.at(kUnified), "/");
  CgroupStats s = ReadCgroupStats(roots_, paths);
  ASSERT_TRUE(s.hasCPU && s.hasMemory && s.hasIO && s.hasPids);
  // The 2 is handed in as the count of open files, so the OpenFiles check below tests that it is
  // passed on; the counting itself is checked by CountFDs at the end.
  auto m = ToContainerMetrics(s, 2, ReadDeviceNames(roots_));
  // Hundredths of a second: ticks of cpuacct.stat (at USER_HZ 100), usage / 10^7.
  if (::sysconf(_SC_CLK_TCK) == 100) {
    EXPECT_EQ(m->CPU->User, 250);
    EXPECT_EQ(m->CPU->System, 30);
  }
  EXPECT_DOUBLE_EQ(m->CPU->UsageTotal, 312.3456789);
  EXPECT_EQ(m->CPU->NrThrottled, 2u);
  // Comes from pids.current in the pids controller's folder, although the model keeps it in the
  // CPU record.
  EXPECT_EQ(m->CPU->ThreadCount, 2u);
  EXPECT_EQ(m->Memory->RSS, 8192u);
  EXPECT_EQ(m->Memory->Cache, 4096u);
  EXPECT_EQ(m->Memory->MemUsageInBytes, 12288u);
  EXPECT_EQ(m->Memory->MemFailCnt, 3u);
  EXPECT_EQ(m->IO->ReadBytes, 101u);  // "Total" lines count for nothing
  EXPECT_EQ(m->IO->WriteBytes, 50u);
  EXPECT_EQ(m->IO->DeviceReadBytes.at("sda"), 100u);
  EXPECT_EQ(m->IO->DeviceReadBytes.at("8:16"), 1u);  // no name known
  EXPECT_EQ(m->IO->ReadOperations, 4u);
  EXPECT_EQ(m->IO->OpenFiles, 2u);
  EXPECT_EQ(HostReader(roots_).Pids(paths), (std::vector<int32_t>{42, 43}));
  auto net = ReadNetDev(roots_, 42);
  ASSERT_EQ(net.size(), 1u);  // lo left out
  EXPECT_EQ(net[0].NetworkName, "eth0");
  EXPECT_EQ(net[0].BytesRcvd, 1000u);
  EXPECT_EQ(net[0].PacketsSent, 20u);
  EXPECT_EQ(CountFDs(roots_, 42).value(), 2);
}

TEST_F(FakeTree, DefaultRouteAndDestinations) {
  auto r = DefaultRoute(roots_);
  // An ASSERT, not an EXPECT: reading through an expected that holds an error is undefined, so the
  // test has to stop here.
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->first, "eth0");
  EXPECT_EQ(r->second, "192.168.1.1");

  // The destinations come from the process's own network namespace.
  Write(root_ / "proc/42/net/route", std::string(kRouteHeader) +
                                         "eth0\t00000000\t010011AC\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
                                         "eth0\t000011AC\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n");
  Provider p(nullptr, roots_);
  auto d = p.DetectNetworkDestinations(42);
  ASSERT_TRUE(d.has_value()) << d.error().message();
  // Both rows are returned in the table's order, the default route included; it is the one with
  // subnet 0.
  ASSERT_EQ(d->size(), 2u);
  EXPECT_EQ((*d)[0].Interface, "eth0");
  EXPECT_EQ((*d)[0].Subnet, 0u);
  EXPECT_EQ((*d)[1].Subnet, 0x000011ACu);  // 172.17.0.0, first byte lowest
  EXPECT_EQ((*d)[1].Mask, 0x0000FFFFu);
}

// Route tables that cannot be read give an error, never a crash nor a
// half-read table.
TEST_F(FakeTree, BadRouteTablesAreErrors) {
  // Process 7 has no folder in the fixture, so the first case really finds no file.
  Provider p(nullptr, roots_);
  struct Case {
    // Each body breaks one thing: no file, a destination that is not a number, a row that ends
    // after the gateway, and 1FFFFFFFF, whose nine digits exceed 32 bits and must not be cut down
    // to FFFFFFFF.
    const char* name;
    std::string body;  // empty: no file
  } cases[] = {
      {"missing", ""},
      {"not hex", "eth0\tzzzz\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"},
      {"short line", "eth0\t00000000\t0101A8C0\n"},
      {"value too big", "eth0\t1FFFFFFFF\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"},
  };
  for (const auto& c : cases) {
    // Clears the table of the case before; without it, a case with an empty body placed after
    // another would read the old file. Removing a file that does not exist is no error.
    fs::remove(root_ / "proc/7/net/route");
    if (!c.body.empty()) Write(root_ / "proc/7/net/route", std::string(kRouteHeader) + c.body);
    EXPECT_FALSE(p.DetectNetworkDestinations(7).has_value()) << c.name;
  }
  Write(root_ / "proc/net/route", std::string(kRouteHeader) + "eth0\tzz\n");
  auto r = DefaultRoute(roots_);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("cannot read the route table"), std::string::npos) << r.error().message();
  // A well-formed table without a default row is a different failure from an unreadable one, and
  // has its own message.
  Write(root_ / "proc/net/route",
        std::string(kRouteHeader) + "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n");
  EXPECT_EQ(DefaultRoute(roots_).error().message(), "couldn't retrieve default gateway information");
}

TEST(CgroupsTest, MissingFilesGiveNoRecords) {
  Roots roots{.proc = "/nonexistent/proc", .cgroup = "/nonexistent/cg"};
  // Only the memory controller is named and its root does not exist, so both an unnamed controller
  // and an absent folder are covered.
  CgroupStats s = ReadCgroupStats(roots, {{"memory", "/x"}});
  EXPECT_FALSE(s.hasCPU || s.hasMemory || s.hasIO);
  auto m = ToContainerMetrics(s, std::nullopt, {});
  EXPECT_FALSE(m->CPU);
  EXPECT_FALSE(m->Memory);
  EXPECT_FALSE(m->IO) << "no I/O files and no process: no I/O record of zeros";
  EXPECT_TRUE(ToContainerMetrics(s, 3, {})->IO) << "the open files are a reading";
}

TEST(CgroupsTest, CPULimitInPercentOfOneCPU) {
  // The cases in turn: 1500000000 / 10^7 = 150; 50000 / 100000 x 100 = 50; a quota of -1 sets no
  // limit and gives 0; a period of 0 also gives 0 and must not be divided by.
  struct Case {
    int64_t nano, quota, period;
    double want;
  } cases[] = {{1500000000, 0, 0, 150}, {0, 50000, 100000, 50}, {0, -1, 100000, 0}, {0, 0, 0, 0}};
  for (const auto& c : cases) {
    docker::HostConfig h;
    h.NanoCpus = c.nano;
    h.CpuQuota = c.quota;
    h.CpuPeriod = c.period;
    EXPECT_DOUBLE_EQ(LimitsFromInspect(h).CPULimit, c.want) << c.nano << " " << c.quota;
  }
}

TEST(CgroupsTest, SnapshotLookupsBeforeAnyRefresh) {
  Provider p(
      []() -> std::expected<docker::DockerUtil*, util::Error> { return std::unexpected(util::Error("no engine")); },
      platform::sysinfo::RootsFor("/proc"));
  // With no snapshot taken, lookups answer as for an unknown container. The engine's failure shows
  // only in Prefetch, which hands on the getter's message unchanged.
  EXPECT_FALSE(p.ContainerExists("x"));
  EXPECT_EQ(p.GetContainerMetrics("x").error().message(), "container not found");
  EXPECT_EQ(p.Prefetch().message(), "no engine");
}

// A layout added to the enum is covered by the test below only once it is listed here as well.
constexpr Layout kLayouts[] = {Layout::DockerSystemd, Layout::DockerCgroupfs, Layout::ContainerdSystemd,
                               Layout::ContainerdCgroupfs};

// A v2-only host: the one "0::" line leads to the unified directory, whose
// files fill the same record the v1 files fill, in the same units.
TEST(UnifiedHierarchyTest, FiguresOfEveryLayout) {
  for (Layout l : kLayouts) {
    SCOPED_TRACE(LayoutName(l));
    FixtureTree tree(std::string("v2-") + LayoutName(l));
    const std::string id(64, 'b');
    auto placed = tree.AddUnified(l, id, 42, SampleUnifiedFiles());
    // Gives process 43 the same cgroup text as 42, which makes it a second member of the
    // container; the Pids check at the end expects both.
    tree.AddMember(43, placed.procCgroup);
    const CgroupPaths paths = ParseProcCgroup(placed.procCgroup);
    ASSERT_EQ(paths.at(kUnified), ContainerCgroupPath(l, id));
    EXPECT_EQ(UnifiedDir(tree.roots(), paths), placed.dir);
    const CgroupStats s = ReadCgroupStats(tree.roots(), paths);
    EXPECT_TRUE(s.unified);
    ASSERT_TRUE(s.hasCPU && s.hasMemory && s.hasIO && s.hasPids);
    // The unified cpu.stat counts microseconds, so 3123456 of them become 3123456000 ns. The same
    // factor of 1000 applies to the user, system and throttled times.
    EXPECT_EQ(s.cpuUsageNs, 3123456000u);
    EXPECT_EQ(s.cpuUserNs, 2500000000u);
    EXPECT_EQ(s.cpuSystemNs, 300000000u);
    EXPECT_EQ(s.nrPeriods, 10u);
    EXPECT_EQ(s.nrThrottled, 2u);
    EXPECT_EQ(s.throttledTimeNs, 5000u);
    // Quota and period share the one file cpu.max on v2; 150000 out of 100000 microseconds is one
    // and a half CPUs.
    EXPECT_EQ(s.cfsQuotaUs, 150000);
    EXPECT_EQ(s.cfsPeriodUs, 100000);
    EXPECT_EQ(s.memUsage, 12288u);
    EXPECT_EQ(s.memLimit, 67108864u);
    // From memory.events, as v2 has no failcnt file; the test of missing files below ties the two
    // together.
    EXPECT_EQ(s.memFailCnt, 3u);
    EXPECT_EQ(s.memoryStat.at("rss"), 8192u);
    EXPECT_EQ(s.memoryStat.at("cache"), 4096u);
    // The figures of a v2 memory.stat already include the cgroup's descendants, so the v1 total
    // has the same value as "rss".
    EXPECT_EQ(s.memoryStat.at("total_rss"), 8192u);
    EXPECT_EQ(s.pidsCurrent, 2u);
    EXPECT_FALSE(s.pidsLimit) << "max: no limit";
    EXPECT_EQ(s.ioBytes.at("8:0"), std::make_pair(uint64_t{100}, uint64_t{50}));
    EXPECT_EQ(s.ioOps.at("8:16"), std::make_pair(uint64_t{1}, uint64_t{0}));
    // No v2 source: absent, not 0.
    EXPECT_FALSE(s.shares);
    EXPECT_FALSE(s.memSoftLimit);
    EXPECT_FALSE(s.kmemUsage);
    EXPECT_FALSE(s.memoryStat.contains("swap"));
    EXPECT_EQ(HostReader(tree.roots()).Pids(paths), (std::vector<int32_t>{42, 43}));
  }
}

TEST(UnifiedHierarchyTest, AMissingFileLeavesItsFiguresAbsent) {
  struct Case {
    std::string missing;
    // Looks at the figures of the missing file. Losing cpu.stat or io.stat takes the whole group
    // away, while losing memory.max leaves the memory group present without its limit.
    std::function<void(const CgroupStats&)> check;
  } cases[] = {
      {"io.stat",
       [](const CgroupStats& s) {
         EXPECT_FALSE(s.hasIO);
         EXPECT_TRUE(s.ioBytes.empty());
       }},
      {"cpu.stat",
       [](const CgroupStats& s) {
         EXPECT_FALSE(s.hasCPU);
         EXPECT_FALSE(s.cpuUsageNs);
       }},
      {"memory.max",
       [](const CgroupStats& s) {
         EXPECT_TRUE(s.hasMemory);
         EXPECT_FALSE(s.memLimit);
       }},
      {"memory.events", [](const CgroupStats& s) { EXPECT_FALSE(s.memFailCnt); }},
      {"pids.current",
       [](const CgroupStats& s) {
         EXPECT_FALSE(s.hasPids);
         EXPECT_FALSE(s.pidsCurrent);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.missing);
    FixtureTree tree("v2-missing");
    // A new copy for each case, so that a file erased for one is back for the next.
    auto files = SampleUnifiedFiles();
    files.erase(c.missing);
    auto placed = tree.AddUnified(Layout::DockerSystemd, std::string(64, 'c'), 42, files);
    c.check(ReadCgroupStats(tree.roots(), ParseProcCgroup(placed.procCgroup)));
  }
  FixtureTree tree("v2-unlimited");
  auto files = SampleUnifiedFiles();
  files["memory.max"] = "max\n";
  files["pids.max"] = "512\n";
  auto placed = tree.AddUnified(Layout::DockerCgroupfs, std::string(64, 'd'), 42, files);
  const CgroupStats s = ReadCgroupStats(tree.roots(), ParseProcCgroup(placed.procCgroup));
  // "max" is kept differently for the two limits: UINT64_MAX for memory, but an empty value for
  // pids, as the layout test above checks.
  EXPECT_EQ(s.memLimit, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(s.pidsLimit, 512u);
}

// v2's memory.stat has no hierarchical limits and no swap: the container's
// memory limit, its swap and the limit of memory and swap together come
// from memory.max and memory.swap.*, "max" meaning no limit.
TEST(UnifiedHierarchyTest, MemoryLimitAndSwapFromTheirOwnFiles) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const struct {
    const char* name;
    std::optional<std::string> memMax, swapCurrent, swapMax;  // none: no file
    // The swap limit expected is that of memory and swap together, the sum of two files: 67108864
    // + 33554432 = 100663296. If the swap part is "max" the sum stays at kMax and must not wrap
    // around; if either file is absent it is 0.
    uint64_t limit, swap, swLimit;
    // Tells a swap use of 0 from no swap accounting; the figure alone is 0 in both.
    bool swapPresent;
  } cases[] = {
      {"a memory and a swap limit", "67108864\n", "4096\n", "33554432\n", 67108864, 4096, 100663296, true},
      {"no swap allowed", "67108864\n", "0\n", "0\n", 67108864, 0, 67108864, true},
      {"swap without a limit", "67108864\n", "4096\n", "max\n", 67108864, 4096, kMax, true},
      {"no limit at all", "max\n", "0\n", "max\n", kMax, 0, kMax, true},
      {"no swap accounting", "67108864\n", std::nullopt, std::nullopt, 67108864, 0, 0, false},
      {"no memory.max", std::nullopt, "4096\n", "0\n", 0, 4096, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureTree tree("v2-swap");
    auto files = SampleUnifiedFiles();
    // The literals differ in length but decay to const char* inside std::pair, which gives the
    // three elements the one type the list needs.
    for (auto [name, text] : {std::pair{"memory.max", c.memMax}, std::pair{"memory.swap.current", c.swapCurrent},
                              std::pair{"memory.swap.max", c.swapMax}}) {
      if (text) {
        files[name] = *text;
      } else {
        // Erasing makes the absence certain, whatever the sample set holds under that name.
        files.erase(name);
      }
    }
    auto placed = tree.AddUnified(Layout::DockerSystemd, std::string(64, 'f'), 42, files);
    const auto m = ToContainerMetrics(ReadCgroupStats(tree.roots(), ParseProcCgroup(placed.procCgroup)), {}, {});
    ASSERT_TRUE(m->Memory);
    EXPECT_EQ(m->Memory->HierarchicalMemoryLimit, c.limit);
    EXPECT_EQ(m->Memory->Swap, c.swap);
    EXPECT_EQ(m->Memory->SwapPresent, c.swapPresent);
    EXPECT_EQ(m->Memory->HierarchicalMemSWLimit, c.swLimit);
    EXPECT_EQ(m->Memory->RSS, 8192u);
    EXPECT_EQ(m->Memory->MemUsageInBytes, 12288u);
  }
}

// A host with v1 controllers reads them, its "0::/" line notwithstanding.
TEST(UnifiedHierarchyTest, AV1HostStaysOnV1) {
  FixtureTree tree("v1");
  auto placed = tree.AddV1(Layout::DockerCgroupfs, std::string(64, 'e'), 42);
  const CgroupPaths paths = ParseProcCgroup(placed.procCgroup);
  // Empty although the paths do hold a unified entry: a v1 controller found on the host takes
  // precedence over it.
  EXPECT_TRUE(UnifiedDir(tree.roots(), paths).empty());
  const CgroupStats s = ReadCgroupStats(tree.roots(), paths);
  EXPECT_FALSE(s.unified);
  EXPECT_EQ(s.cpuUsageNs, 3123456000u);
  EXPECT_EQ(s.shares, 1024u);
}

}  // namespace
}  // namespace kelvane::containers::cgroups

#include <cstdlib>

namespace kelvane::containers::cgroups {
namespace {

// Gives 0 when the file cannot be opened or does not start with a number, so a caller cannot tell
// that from a real 0.
uint64_t ReadU64(const std::string& path) {
  std::ifstream in(path);
  uint64_t v = 0;
  in >> v;
  return v;
}

// Against a live engine (the end-to-end tests run it with DOCKER_HOST set):
// KELVANE_TEST_DOCKER=<container ID> of a container started with --cpus 1.5
// and --memory 64m.
TEST(LiveEngineTest, SnapshotMatchesInspectAndTheCgroupFiles) {
  const char* id = std::getenv("KELVANE_TEST_DOCKER");
  if (id == nullptr) GTEST_SKIP() << "no live engine";
  Provider p(nullptr, platform::sysinfo::RootsFor("/proc"));
  // An Error tests true when it holds a failure, so false means the refresh succeeded.
  ASSERT_FALSE(p.Prefetch());
  ASSERT_TRUE(p.ContainerExists(id));
  auto limits = p.GetContainerLimits(id);
  ASSERT_TRUE(limits.has_value() && *limits);
  // --cpus 1.5 reaches the engine as 1500000000 NanoCpus, and dividing by 10^7 gives 150.
  EXPECT_DOUBLE_EQ((*limits)->CPULimit, 150);  // percent of one CPU
  EXPECT_EQ((*limits)->MemLimit, 64u << 20);
  auto paths = p.GetCgroupPaths(id);
  ASSERT_TRUE(paths.has_value());
  // Asks for a v1 controller, so the test needs a host that has cpuacct mounted; a v2-only one
  // stops at the next line.
  const std::string cpu = ControllerDir(p.roots(), *paths, "cpuacct");
  ASSERT_FALSE(cpu.empty());
  auto m = p.GetContainerMetrics(id);
  ASSERT_TRUE(m.has_value() && *m && (*m)->CPU && (*m)->Memory);
  // Read after the snapshot from a counter that only grows, so it is an upper bound for the
  // snapshot's figure. The lower bound of 90% leaves room for the CPU time used in between, and
  // holds only for a container that had already used much more than that.
  const double after = static_cast<double>(ReadU64(cpu + "/cpuacct.usage")) / 1e7;
  EXPECT_LE((*m)->CPU->UsageTotal, after);
  EXPECT_GE((*m)->CPU->UsageTotal, after * 0.9);
  EXPECT_GT((*m)->Memory->MemUsageInBytes, 0u);
  auto pids = p.GetPIDs(id);
  ASSERT_TRUE(pids.has_value());
  // Compares the snapshot's list with a fresh reading, so the container must not start or end
  // processes during the test.
  EXPECT_EQ(*pids, HostReader(p.roots()).Pids(*paths));
  EXPECT_FALSE(pids->empty());
  auto start = p.GetContainerStartTime(id);
  ASSERT_TRUE(start.has_value());
  // A floor in Unix seconds that neither an unset 0 nor a time counted from boot would reach.
  EXPECT_GT(*start, 1600000000);

  // The engine's topology listing of the same container, with the bind
  // mount it was started with (KELVANE_TEST_DOCKER_MOUNT=<source>:<destination>).
  containers::Register(std::make_shared<Provider>(nullptr, platform::sysinfo::RootsFor("/proc")));
  auto du = docker::GetDockerUtil();
  ASSERT_TRUE(du.has_value()) << du.error().message();
  auto topo = (*du)->GetContainers(util::Background());
  ASSERT_TRUE(topo.has_value()) << topo.error().message();
  const containers::spec::Container* rec = nullptr;
  for (const auto& c : *topo) {
    // The pointer goes into the listing itself, as the loop variable is a reference; topo must
    // therefore stay alive and unchanged while rec is used.
    if (c.ID == id) rec = &c;
  }
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Runtime, "docker");
  EXPECT_EQ(rec->State, "running");
  // The name and the image below are fixed, so the container must have been started with exactly
  // these. The engine puts the slash before the name.
  EXPECT_EQ(rec->Name, "/kel-limited");
  EXPECT_EQ(rec->Image, "kelbusy:1");
  if (const char* mount = std::getenv("KELVANE_TEST_DOCKER_MOUNT")) {
    const std::string m(mount);
    // Splits at the first colon, so the source path may not contain one, and a mode after the
    // destination would be taken as part of it.
    const std::string source = m.substr(0, m.find(':')), dest = m.substr(m.find(':') + 1);
    ASSERT_EQ(rec->Mounts.size(), 1u);
    EXPECT_EQ(rec->Mounts[0].Destination, dest);
    EXPECT_EQ(rec->Mounts[0].Source, source);
    EXPECT_EQ(rec->Mounts[0].Type, "bind");
    EXPECT_TRUE(rec->Mounts[0].Options.empty());
    // Matches raw text, so it also fixes the order of the keys, destination directly before type,
    // and needs a destination that JSON writes without escapes.
    EXPECT_NE(containers::spec::ToJSON(*rec).find(R"("mounts":[{"destination":")" + dest + R"(","type":"bind")"),
              std::string::npos)
        << containers::spec::ToJSON(*rec);
  }
}

}  // namespace
}  // namespace kelvane::containers::cgroups

namespace kelvane::containers::cgroups {
namespace {

// The program hands its roots over once, at the provider's first use
// (after it has loaded its configuration).
TEST(ProviderRootsTest, TakenFromTheSourceAtTheFirstUse) {
  FixtureTree tree("roots");
  (void)tree.AddUnified(Layout::DockerSystemd, std::string(64, 'd'), 42, SampleUnifiedFiles());
  int calls = 0;
  // The engine getter fails on purpose: finding a container's ID from a process must work from the
  // proc files alone. The source below captures tree and calls by reference; both are declared
  // before the provider and so outlive it.
  Provider p([]() -> std::expected<docker::DockerUtil*, util::Error> { return std::unexpected(util::Error("no")); },
             [&] {
               ++calls;
               return tree.roots();
             });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(p.ContainerIDForPID(42).value(), std::string(64, 'd'));
  EXPECT_EQ(p.roots().proc, tree.roots().proc);
  // Still one call after two uses, the lookup and roots(): the first result is kept.
  EXPECT_EQ(calls, 1);
}

// Read from inside the agent's own cgroup namespace (its container on a v2
// node), another container's path climbs out of it: "/../<its scope>".
// Its files are found under the host's hierarchy all the same; a path that
// names nothing gives no record.
TEST(CgroupNamespaceTest, PathsOutsideTheReadersNamespace) {
  for (auto layout : {Layout::DockerSystemd, Layout::DockerCgroupfs, Layout::ContainerdSystemd}) {
    SCOPED_TRACE(LayoutName(layout));
    FixtureTree tree(std::string("cgns-") + LayoutName(layout));
    const std::string id(64, 'f');
    tree.AddUnified(layout, id, 42, SampleUnifiedFiles());
    const std::string path = ContainerCgroupPath(layout, id);
    // Keeps its leading slash, so "/.." and the leaf join directly into a path such as
    // "/../docker-<id>.scope".
    const std::string leaf = path.substr(path.rfind('/'));
    // The agent's own cgroup is a sibling of the container's.
    for (const std::string& seen : {"0::/.." + leaf + "\n", "0::/../.." + leaf + "\n"}) {
      // The one-shot reader keeps nothing between calls, so each path is searched for from
      // scratch. One and two levels of ".." have to lead to the same folder, since only the leaf
      // says which one is meant.
      CgroupStats s = ReadCgroupStats(tree.roots(), ParseProcCgroup(seen));
      ASSERT_TRUE(s.hasCPU && s.hasMemory) << seen;
      EXPECT_EQ(s.cpuUsageNs, 3123456000u);
    }
    EXPECT_FALSE(ReadCgroupStats(tree.roots(), ParseProcCgroup("0::/../no-such.scope\n")).hasCPU);
    // A path that only climbs has no leaf to search for, and must not match the hierarchy's root
    // or some other folder.
    EXPECT_FALSE(ReadCgroupStats(tree.roots(), ParseProcCgroup("0::/..\n")).hasCPU);
  }
}

}  // namespace
}  // namespace kelvane::containers::cgroups
