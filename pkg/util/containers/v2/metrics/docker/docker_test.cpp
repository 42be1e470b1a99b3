/*
 * Checks the docker collector against small folder trees that stand for a host's /proc and cgroup
 * mount, with a lambda in the engine's place that hands back the main PID. Each test writes the
 * files, builds a Collector on those roots and compares the figures with the numbers in the text
 * it wrote. The collector's cache is shared by the whole process, so tests that reuse a container
 * ID or need a fresh reading ask with a validity of zero. The last test differs: it asks a live
 * engine and reads the real cgroup files beside the collector.
 */
#include "pkg/util/containers/v2/metrics/docker/docker.h"

#include "pkg/util/containers/providers/cgroups/cgroups_testutil.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace kelvane::containers::metrics::docker {
namespace {

namespace fs = std::filesystem;

// Creates the missing parent folders first, since an ofstream makes no folders. The stream is a
// temporary that closes at the end of its statement, so the text is on disk before a collector
// reads it.
void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(DockerMetricsTest, CgroupFiguresInNanosecondsCachedAndCapped) {
  // The process ID keeps test processes running at the same time apart; the removal after it
  // clears what an earlier run with the same ID left behind.
  const fs::path root = fs::temp_directory_path() / ("dmtree-" + std::to_string(::getpid()));
  fs::remove_all(root);
  cgroups::Roots roots{.proc = (root / "proc").string(), .cgroup = (root / "cg").string()};
  // A v1 line reads hierarchy:controller:path. The path is looked up below the controller's
  // folder, so "/docker/x" under cpuacct leads to cg/cpuacct/docker/x, where the next files go.
  Write(root / "proc/7/cgroup", "4:memory:/docker/x\n3:cpuacct:/docker/x\n");
  Write(root / "cg/cpuacct/docker/x/cpuacct.usage", "3000000000\n");
  Write(root / "cg/cpuacct/docker/x/cpuacct.stat", "user 200\nsystem 100\n");
  Write(root / "cg/memory/docker/x/memory.stat", "rss 10\ncache 20\n");
  Write(root / "cg/memory/docker/x/memory.usage_in_bytes", "30\n");
  // The largest signed 64-bit number rounded down to a 4096-byte page, which is how v1 shows a
  // missing limit. Passed on as it is, it would be a figure far above any host's memory.
  Write(root / "cg/memory/docker/x/memory.limit_in_bytes", "9223372036854771712\n");  // unlimited
  Write(root / "proc/meminfo", "MemTotal:       1000 kB\nMemFree: 1 kB\n");
  // Two header lines, then sixteen columns for an interface: the first is bytes received (5), the
  // ninth bytes sent (6).
  Write(root / "proc/7/net/dev", "h\nh\n  eth0: 5 1 0 0 0 0 0 0 6 2 0 0 0 0 0 0\n");
  int inspections = 0;
  Collector c([&](const std::string&) -> std::expected<int64_t, util::Error> {
    ++inspections;
    return 7;
  }, roots);
  auto s = c.GetContainerStats("x", std::chrono::seconds(5));
  ASSERT_TRUE(s.has_value()) << s.error().message();
  ASSERT_TRUE(*s);
  EXPECT_EQ((*s)->CPU->Total, 3e9);  // nanoseconds, not 100-fold
  if (::sysconf(_SC_CLK_TCK) == 100) {
    // cpuacct.stat counts clock ticks: 200 ticks at 100 a second are 2 s, or 2e9 ns. With another
    // tick rate the expected number would not hold, hence the condition.
    EXPECT_EQ((*s)->CPU->User, 2e9);
  }
  // 1000 kB times 1024 gives 1024000 bytes, which is below the limit in the cgroup file and so
  // replaces it.
  EXPECT_EQ((*s)->Memory->Limit, 1024000);  // capped at MemTotal
  EXPECT_EQ((*s)->Memory->RSS, 10);
  // The map renames interfaces: the figures of eth0 are filed under "bridge".
  auto n = c.GetContainerNetworkStats("x", std::chrono::seconds(5), {{"eth0", "bridge"}});
  ASSERT_TRUE(n.has_value() && *n);
  EXPECT_EQ((*n)->Interfaces.at("bridge").BytesRcvd, 5);
  EXPECT_EQ((*n)->BytesSent, 6);
  EXPECT_EQ(inspections, 1);  // the network figures came from the cache
  (void)c.GetContainerStats("x", util::Duration::zero());
  EXPECT_EQ(inspections, 2);  // validity 0: read again
  fs::remove_all(root);
}

TEST(DockerMetricsTest, FailuresNameTheContainer) {
  Collector c(
      [](const std::string&) -> std::expected<int64_t, util::Error> { return std::unexpected(util::Error("gone")); },
      cgroups::Roots{.proc = "/nonexistent", .cgroup = "/nonexistent"});
  // The inspection fails before there is a PID to look up, and its text must survive behind the
  // prefix with the container's ID.
  auto s = c.GetContainerStats("abc", std::chrono::seconds(1));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "failed to get container stats for abc: gone");
}

// The same container on a v1 host and on a v2-only host, under each
// driver's layout: the same CPU, memory, I/O and PID figures; what v2 has no
// file for (shares, soft limit, kernel memory) is absent there, and its
// swap comes from memory.swap.current, absent without the file.
TEST(DockerMetricsTest, UnifiedHierarchyGivesTheV1Figures) {
  using cgroups::Layout;
  for (Layout l :
       {Layout::DockerSystemd, Layout::DockerCgroupfs, Layout::ContainerdSystemd, Layout::ContainerdCgroupfs}) {
    // Names the layout in a failure message, as the same checks run for each of the four.
    SCOPED_TRACE(cgroups::LayoutName(l));
    const std::string id(64, 'a');
    cgroups::FixtureTree v1(std::string("dm-v1-") + cgroups::LayoutName(l));
    cgroups::FixtureTree v2(std::string("dm-v2-") + cgroups::LayoutName(l));
    (void)v1.AddV1(l, id, 42);
    (void)v2.AddUnified(l, id, 42, cgroups::SampleUnifiedFiles());
    // Must return the PID under which the container was added to both trees, here 42, or the
    // collector would look in a process folder that belongs to no container.
    auto inspect = [](const std::string&) -> std::expected<int64_t, util::Error> { return 42; };
    Collector c1(inspect, v1.roots()), c2(inspect, v2.roots());
    auto a = c1.GetContainerStats(id, util::Duration::zero());
    auto b = c2.GetContainerStats(id, util::Duration::zero());
    // Each result has two levels, an error or a value and then an optional record; both are
    // checked here because the lines below dereference them.
    ASSERT_TRUE(a && *a && b && *b);
    const auto &x = **a, &y = **b;
    ASSERT_TRUE(y.CPU && y.Memory && y.IO && y.PID);
    // These compare optionals, and two absent ones are equal. A figure missing on both hosts would
    // pass, which is why some fixed values are checked further down.
    EXPECT_EQ(y.CPU->Total, x.CPU->Total);
    EXPECT_EQ(y.CPU->ElapsedPeriods, x.CPU->ElapsedPeriods);
    EXPECT_EQ(y.CPU->ThrottledPeriods, x.CPU->ThrottledPeriods);
    EXPECT_EQ(y.CPU->ThrottledTime, x.CPU->ThrottledTime);
    EXPECT_EQ(y.Memory->UsageTotal, x.Memory->UsageTotal);
    EXPECT_EQ(y.Memory->Limit, x.Memory->Limit);
    EXPECT_EQ(y.Memory->RSS, x.Memory->RSS);
    EXPECT_EQ(y.Memory->Cache, x.Memory->Cache);
    EXPECT_EQ(y.Memory->OOMEvents, x.Memory->OOMEvents);
    EXPECT_EQ(y.IO->ReadBytes, x.IO->ReadBytes);
    EXPECT_EQ(y.IO->WriteBytes, x.IO->WriteBytes);
    EXPECT_EQ(y.IO->ReadOperations, x.IO->ReadOperations);
    EXPECT_EQ(y.IO->WriteOperations, x.IO->WriteOperations);
    EXPECT_EQ(y.IO->OpenFiles, x.IO->OpenFiles);
    EXPECT_EQ(y.IO->Devices.at("8:0").ReadBytes, 100);
    EXPECT_EQ(y.PID->PIDs, x.PID->PIDs);
    EXPECT_EQ(y.PID->ThreadCount, x.PID->ThreadCount);
    // Unified cgroups give CPU time in microseconds: 3123456 of them are 3123456000 ns.
    EXPECT_EQ(y.CPU->Total, 3123456000.0);
    EXPECT_EQ(y.CPU->User, 2.5e9);
    EXPECT_FALSE(y.CPU->Shares);
    EXPECT_FALSE(y.Memory->Softlimit);
    EXPECT_FALSE(y.Memory->KernelMemory);
    EXPECT_FALSE(y.Memory->Swap);

    cgroups::FixtureTree swapped(std::string("dm-v2-swap-") + cgroups::LayoutName(l));
    auto files = cgroups::SampleUnifiedFiles();
    // The file counts bytes and is taken over unchanged; "max" is the v2 word for no limit and
    // must not disturb the swap figure.
    files["memory.swap.current"] = "4096\n";
    files["memory.swap.max"] = "max\n";
    (void)swapped.AddUnified(l, id, 42, files);
    // The collector is gone after this statement; the result is held by value and stays usable.
    auto z = Collector(inspect, swapped.roots()).GetContainerStats(id, util::Duration::zero());
    ASSERT_TRUE(z && *z && (*z)->Memory);
    EXPECT_EQ((*z)->Memory->Swap, 4096);
  }
}

// Files that cannot be read are no reading: the record is absent, not a
// record of zeros.
TEST(DockerMetricsTest, NoIOFilesNoIORecord) {
  cgroups::FixtureTree tree("dm-noio");
  auto files = cgroups::SampleUnifiedFiles();
  files.erase("io.stat");
  files.erase("cgroup.procs");
  files.erase("pids.current");
  const std::string id(64, 'f');
  (void)tree.AddUnified(cgroups::Layout::DockerSystemd, id, 42, files);
  Collector c([](const std::string&) -> std::expected<int64_t, util::Error> { return 42; }, tree.roots());
  auto s = c.GetContainerStats(id, util::Duration::zero());
  ASSERT_TRUE(s && *s);
  ASSERT_TRUE((*s)->IO) << "the main process's open files are a reading";
  EXPECT_EQ((*s)->IO->OpenFiles, 2);
  // Tests presence, not value: a reading of 0 would be a present optional and fail here.
  EXPECT_FALSE((*s)->IO->ReadBytes);
  ASSERT_TRUE((*s)->PID);
  EXPECT_FALSE((*s)->PID->ThreadCount);
  ASSERT_TRUE((*s)->CPU);
  // A v1 host without blkio files: the same.
  const fs::path root = fs::temp_directory_path() / ("dm-v1-noio-" + std::to_string(::getpid()));
  fs::remove_all(root);
  // Only cpuacct is listed and proc/7 gets no descriptor folder, so neither the I/O nor the memory
  // record has a source.
  Write(root / "proc/7/cgroup", "3:cpuacct:/docker/x\n");
  Write(root / "cg/cpuacct/docker/x/cpuacct.usage", "3000000000\n");
  Collector v1([](const std::string&) -> std::expected<int64_t, util::Error> { return 7; },
               cgroups::Roots{.proc = (root / "proc").string(), .cgroup = (root / "cg").string()});
  auto t = v1.GetContainerStats("x", util::Duration::zero());
  ASSERT_TRUE(t && *t);
  EXPECT_FALSE((*t)->IO) << "no descriptor counted";
  EXPECT_FALSE((*t)->Memory);
  fs::remove_all(root);
}

// The container check's figures count every host process in the
// container's cgroup: those `docker exec` started too, read from the
// agent's own PID namespace (cgroup.procs all 0s).
TEST(DockerMetricsTest, ExecdProcessesAreCounted) {
  cgroups::FixtureTree tree("dm-execd");
  const std::string id(64, 'x');
  auto files = cgroups::SampleUnifiedFiles();
  files["cgroup.procs"] = "0\n0\n0\n";
  auto placed = tree.AddUnified(cgroups::Layout::DockerSystemd, id, 42, files);
  // Process 43 shares the container's cgroup and is also listed as a child of 42, while 45 below
  // has the cgroup alone. Following children files would find the first but not the second.
  tree.AddMember(43, placed.procCgroup);
  Write(tree.root() / "proc/42/task/42/children", "43 ");
  tree.AddMember(45, placed.procCgroup);  // exec'd: no parent in the container
  tree.ForeignPIDNamespace();
  (void)tree.AddUnified(cgroups::Layout::DockerSystemd, std::string(64, 'y'), 48, files);
  Collector c([](const std::string&) -> std::expected<int64_t, util::Error> { return 42; }, tree.roots());
  auto s = c.GetContainerStats(id, util::Duration::zero());
  ASSERT_TRUE(s && *s && (*s)->PID && (*s)->IO);
  // The vector comparison also fixes the order, ascending. Process 48 belongs to the other
  // container and must not appear.
  EXPECT_EQ((*s)->PID->PIDs, (std::vector<int>{42, 43, 45}));
  // Three processes with two open files each; the fixture's single process gave 2 in the test
  // before.
  EXPECT_EQ((*s)->IO->OpenFiles, 6);
}

// A round over the containers reads the host's hostile folders within
// bounds: the process table's cgroup files once (however many PIDs its
// children files repeat through links), and each folder of a wide
// hierarchy at most once (however many containers are searched for in it).
TEST(DockerMetricsTest, HostileTreesAreReadOnceARound) {
  cgroups::FixtureTree tree("dm-hostile");
  auto files = cgroups::SampleUnifiedFiles();
  files["cgroup.procs"] = "0\n";
  const std::string real(64, 'r');
  auto placed = tree.AddUnified(cgroups::Layout::DockerSystemd, real, 42, files);
  constexpr int kLinks = 3000;
  tree.AddAmplified(42, placed.procCgroup, kLinks);
  const int folders = tree.AddWideTree(40);
  std::vector<std::string> ghosts;
  // Starting at 11 keeps the suffix at two digits up to 40, so each ID has 62 + 2 = 64 characters
  // and substr(62) yields exactly the number.
  for (int i = 1; i <= 30; ++i) {
    ghosts.push_back(std::string(62, 'g') + std::to_string(10 + i));
    tree.AddMember(1000 + i, "0::/../docker-" + ghosts.back() + ".scope\n");
  }
  Collector c(
      [&](const std::string& id) -> std::expected<int64_t, util::Error> {
        // Undoes the numbering above: the ghost ending in 11 gives 990 + 11 = 1001, the PID it was
        // added with for i = 1.
        return id == real ? 42 : 990 + std::stoi(id.substr(62));
      },
      tree.roots());
  cgroups::FolderOpens opens(tree.root() / "cg");
  // Asking for the first container again ends the round, so the second pass shows that the bounds
  // hold for a new round and not just for a first reading.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const uint64_t before = cgroups::ThreadBytesRead();
    auto s = c.GetContainerStats(real, util::Duration::zero());
    ASSERT_TRUE(s && *s && (*s)->PID && (*s)->CPU);
    EXPECT_EQ((*s)->PID->PIDs.size(), kLinks + 1u);
    for (const auto& g : ghosts) {
      auto t = c.GetContainerStats(g, util::Duration::zero());
      ASSERT_TRUE(t && *t);
      EXPECT_FALSE((*t)->CPU);
    }
    // One budget of 1048576 bytes covers all 31 containers. Reading the process table anew for
    // each of them would multiply the cost by 31.
    EXPECT_LT(cgroups::ThreadBytesRead() - before, 1u << 20);
    const long n = opens.Opens();
    // A negative count means that openings were lost, and it would slip through the upper bound
    // below; both checks are needed.
    EXPECT_GE(n, 0) << "more openings than the kernel queues";
    // The margin of 10 is small beside the tree: a separate search for each of the 30 ghosts would
    // open the wide folders many times over.
    EXPECT_LE(n, folders + 10);
    EXPECT_EQ(c.counts().cut, 0u);
  }
}

}  // namespace
}  // namespace kelvane::containers::metrics::docker

#include <cstdlib>

namespace kelvane::containers::metrics::docker {
namespace {

// Gives 0 when the file cannot be opened or does not start with a number.
uint64_t ReadU64(const std::string& path) {
  std::ifstream in(path);
  uint64_t v = 0;
  in >> v;
  return v;
}

// Against a live engine (the end-to-end tests run it with DOCKER_HOST set):
// KELVANE_TEST_DOCKER=<container ID> of a container started with --memory 64m.
TEST(LiveEngineTest, FiguresMatchTheCgroupFiles) {
  const char* id = std::getenv("KELVANE_TEST_DOCKER");
  if (id == nullptr) GTEST_SKIP() << "no live engine";
  auto du = kelvane::docker::GetDockerUtil();
  ASSERT_TRUE(du.has_value()) << du.error().message();
  int64_t pid = 0;
  Collector c(
      [&](const std::string& cid) -> std::expected<int64_t, util::Error> {
        auto co = (*du)->Inspect(util::Background(), cid, false);
        if (!co) return std::unexpected(co.error());
        // Kept outside the lambda because the test later opens this process's cgroup file itself;
        // it is set only once GetContainerStats has called the inspector.
        pid = co->State.Pid;
        return pid;
      },
      platform::sysinfo::RootsFor("/proc"));
  auto s = c.GetContainerStats(id, util::Duration::zero());
  ASSERT_TRUE(s.has_value() && *s) << (s ? "" : s.error().message());
  std::ifstream cg("/proc/" + std::to_string(pid) + "/cgroup");
  std::string line, cpu, mem;
  while (std::getline(cg, line)) {
    // For "4:memory:/docker/x" the colons are at 1 and 8, which gives the controller "memory" and
    // the path "/docker/x".
    auto a = line.find(':'), b = line.find(':', a + 1);
    const std::string ctrl = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
    // cpuacct often shares a hierarchy and is then listed as "cpu,cpuacct", so it is searched for
    // within the field; memory is compared whole.
    if (ctrl.find("cpuacct") != std::string::npos) cpu = "/sys/fs/cgroup/cpuacct" + path;
    if (ctrl == "memory") mem = "/sys/fs/cgroup/memory" + path;
  }
  const double usage = static_cast<double>(ReadU64(cpu + "/cpuacct.usage"));
  ASSERT_TRUE((*s)->CPU && (*s)->CPU->Total);
  // The counter only grows and the file is read after the collector, so the collector's figure
  // cannot be the larger one. The lower bound of 90 % leaves room for work done between the two
  // readings, yet fails on a wrong unit.
  EXPECT_LE(*(*s)->CPU->Total, usage);
  EXPECT_GE(*(*s)->CPU->Total, usage * 0.9);  // nanoseconds
  // 64 << 20 is 67108864 bytes, the 64m the container must have been started with.
  EXPECT_EQ((*s)->Memory->Limit, 64 << 20);
  EXPECT_EQ((*s)->Memory->Limit, static_cast<double>(ReadU64(mem + "/memory.limit_in_bytes")));
  EXPECT_FALSE((*s)->PID->PIDs.empty());
}

}  // namespace
}  // namespace kelvane::containers::metrics::docker
