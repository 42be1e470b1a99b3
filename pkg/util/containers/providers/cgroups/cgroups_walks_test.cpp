// A container's processes and the bounds of the walks over the host's
// folders, through the provider (the docker check's listing) and the
// reader itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pkg/util/containers/providers/cgroups/cgroups.h"
#include "pkg/util/containers/providers/cgroups/cgroups_testutil.h"
#include "pkg/util/docker/docker.h"
#include "pkg/util/docker/fake_engine_testutil.h"
#include "pkg/util/log/logtest.h"

namespace kelvane::containers::cgroups {
namespace {

std::string ID(char c, int i) {
  const std::string n = std::to_string(i);
  return std::string(64 - n.size(), c) + n;
}

// A provider over `tree` whose engine inspects each container as running
// with the main process `pids(id)`.
class ProviderFixture {
 public:
  ProviderFixture(const FixtureTree& tree, std::function<int(const std::string&)> pids)
      : du_(docker::DockerUtil::ForTest(engine_, std::chrono::seconds(5))),
        provider_([this]() -> std::expected<docker::DockerUtil*, util::Error> { return du_.get(); }, tree.roots()) {
    fake_.Handle("/json", [pids = std::move(pids)](const std::string& target) {
      std::string path = target.substr(0, target.find('?'));
      path.resize(path.size() - 5);  // "/json"
      const std::string id = path.substr(path.rfind('/') + 1);
      return docker::FakeEngine::Reply{200, R"({"Id":")" + id + R"(","State":{"Running":true,"Pid":)" +
                                                std::to_string(pids(id)) +
                                                R"(,"StartedAt":"2024-01-02T03:04:05Z"},"HostConfig":{}})"};
    });
  }
  Provider& provider() { return provider_; }

 private:
  docker::FakeEngine fake_;
  std::shared_ptr<docker::Engine> engine_ =
      std::make_shared<docker::Engine>(docker::EngineOptions{.host = fake_.Host()});
  std::unique_ptr<docker::DockerUtil> du_;
  Provider provider_;
};

// A container's processes are every host process in its cgroup, whether
// the main process started them or `docker exec` did, and whichever PID
// namespace the reader is in (from the agent's own one cgroup.procs
// numbers them all 0).
TEST(ContainerProcessesTest, ExecdProcessesAreTheContainers) {
  struct Case {
    const char* name;
    bool unified;
    bool foreign;  // cgroup.procs as a reader in another PID namespace sees it
  } cases[] = {
      {"v2, the host's PID namespace", true, false},
      {"v2, a PID namespace of its own", true, true},
      {"v1, the host's PID namespace", false, false},
      {"v1, a PID namespace of its own", false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureTree tree("execd");
    const std::string id = ID('e', n++), other = ID('o', n);
    const Layout layout = c.unified ? Layout::DockerSystemd : Layout::DockerCgroupfs;
    auto place = [&](const std::string& cid, int pid, const std::string& procs) {
      auto where = c.unified ? tree.AddUnified(layout, cid, pid, SampleUnifiedFiles()) : tree.AddV1(layout, cid, pid);
      FixtureTree::Write(tree.root() / ("cg" + std::string(c.unified ? "" : "/pids") +
                                        ContainerCgroupPath(layout, cid) + "/cgroup.procs"),
                         c.foreign ? "0\n0\n0\n" : procs);
      return where;
    };
    auto placed = place(id, 42, "42\n43\n45\n");
    tree.AddMember(43, placed.procCgroup);  // the main process's child
    FixtureTree::Write(tree.root() / "proc/42/task/42/children", "43 ");
    tree.AddMember(45, placed.procCgroup);  // `docker exec`: no parent in the container
    if (c.foreign) tree.ForeignPIDNamespace();
    // Neither another container's nor a name that only begins like it.
    tree.AddMember(47, place(other, 48, "47\n48\n").procCgroup);
    const std::string path = ContainerCgroupPath(layout, id);
    std::string sibling = placed.procCgroup;
    for (size_t at = 0; (at = sibling.find(path + "\n", at)) != std::string::npos; at += path.size() + 2) {
      sibling.insert(at + path.size(), "x");
    }
    tree.AddMember(49, sibling);

    ProviderFixture f(tree, [&](const std::string& asked) { return asked == id ? 42 : 48; });
    ASSERT_FALSE(f.provider().PrefetchListed({id, other}));
    EXPECT_EQ(f.provider().GetPIDs(id).value(), (std::vector<int32_t>{42, 43, 45}));
    EXPECT_EQ(f.provider().GetPIDs(other).value(), (std::vector<int32_t>{47, 48}));
    auto m = f.provider().GetContainerMetrics(id);
    ASSERT_TRUE(m.has_value() && *m && (*m)->IO);
    EXPECT_EQ((*m)->IO->OpenFiles, 6u) << "two in each of the three";
  }
}

// The pass over the host's processes reads each one's cgroup file once a
// run: a process table whose children files name thousands of PIDs again
// and again through links costs what its cgroup files hold, not their
// product.
TEST(WalkBoundsTest, AnAmplifiedProcessTableIsReadOnceARun) {
  FixtureTree tree("amplified");
  const std::string id = ID('a', 0);
  auto files = SampleUnifiedFiles();
  files["cgroup.procs"] = "0\n";
  auto placed = tree.AddUnified(Layout::DockerSystemd, id, 42, files);
  constexpr int kLinks = 3000;  // each children file ~21 KB
  tree.AddAmplified(42, placed.procCgroup, kLinks);
  ProviderFixture f(tree, [](const std::string&) { return 42; });
  for (int run = 0; run < 2; ++run) {
    const uint64_t before = ThreadBytesRead();
    ASSERT_FALSE(f.provider().PrefetchListed({id}));
    const uint64_t read = ThreadBytesRead() - before;
    // Each cgroup file once (~60 bytes), the container's own files: far
    // below one children file per process (3,000 x 21 KB).
    EXPECT_LT(read, 1u << 20) << "run " << run;
    ASSERT_EQ(f.provider().GetPIDs(id).value().size(), kLinks + 1u);
  }

  // Past the reader's bounds the pass stops: counted, logged once a run.
  log::logtest::ResetForTest();
  auto rec = std::make_shared<log::logtest::Recorder>();
  log::SetupLogger(rec, "info");
  struct Case {
    const char* name;
    WalkBounds bounds;
  } cases[] = {{"files", {.processFiles = 500}}, {"bytes", {.processBytes = 16 << 10}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostReader r(tree.roots(), c.bounds);
    for (int run = 0; run < 2; ++run) {
      r.NewRun();
      const auto paths = ParseProcCgroup(placed.procCgroup);
      for (int i = 0; i < 3; ++i) EXPECT_LE(r.Pids(paths, 42).size(), 501u);
      EXPECT_LE(r.counts().processFiles, c.bounds.processFiles);
      EXPECT_LE(r.counts().processBytes, c.bounds.processBytes);
      EXPECT_EQ(r.counts().cut, 1u) << "one pass a run";
    }
  }
  int warned = 0;
  for (const auto& m : rec->Messages()) warned += m.find("the pass over the host's processes") != std::string::npos;
  EXPECT_EQ(warned, 4) << "once a run for each reader";
  log::logtest::ResetForTest();
}

// Containers whose cgroup folders are named from another cgroup namespace
// ("/../<scope>") and found nowhere under a wide hierarchy: each folder
// is listed at most once a run, however many containers and readings ask,
// and a container that is there is found all the same.
TEST(WalkBoundsTest, AWideTreeIsListedOnceARun) {
  FixtureTree tree("wide");
  const int folders = tree.AddWideTree(40);  // 1,640 folders
  const std::string real = ID('r', 0);
  (void)tree.AddUnified(Layout::DockerSystemd, real, 42, SampleUnifiedFiles());
  FixtureTree::Write(tree.root() / "proc/42/cgroup", "0::/../docker-" + real + ".scope\n");
  std::vector<std::string> ids{real};
  for (int i = 1; i <= 30; ++i) {
    ids.push_back(ID('g', i));
    tree.AddMember(1000 + i, "0::/../docker-" + ids.back() + ".scope\n");
  }
  ProviderFixture f(tree, [&](const std::string& id) {
    return id == real ? 42 : 1000 + std::stoi(id.substr(id.find_last_not_of("0123456789") + 1));
  });
  FolderOpens opens(tree.root() / "cg");
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_FALSE(f.provider().PrefetchListed(ids));
    const long n = opens.Opens();
    EXPECT_GE(n, 0) << "more openings than the kernel queues";
    EXPECT_LE(n, folders + 10);
    auto m = f.provider().GetContainerMetrics(real);
    ASSERT_TRUE(m.has_value() && *m && (*m)->CPU) << "the container that is there";
    EXPECT_FALSE((*f.provider().GetContainerMetrics(ids[1]))->CPU);
  }

  // A search stopped by the run's bound: counted, remembered as a miss for
  // the rest of the run, searched for again in the next.
  HostReader r(tree.roots(), {.searchFolders = 100});
  const auto ghost = ParseProcCgroup("0::/../docker-" + ids[1] + ".scope\n");
  for (int run = 0; run < 2; ++run) {
    r.NewRun();
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(r.ReadStats(ghost).hasCPU);
    EXPECT_EQ(r.counts().searchFolders, 100u);
    EXPECT_EQ(r.counts().searchesMissed, 1u);
    EXPECT_EQ(r.counts().cut, 1u);
  }
}

// Containers that name one cgroup (the pods of a shared one, a test's
// fixture of thirty containers in one slice) share its processes: each
// process's descriptors are counted once a run, not once per container.
TEST(WalkBoundsTest, ProcessesSharedByContainersAreCountedOnceARun) {
  FixtureTree tree("shared");
  const std::string id = ID('s', 0);
  auto files = SampleUnifiedFiles();
  files["cgroup.procs"] = "0\n";
  const auto placed = tree.AddUnified(Layout::DockerSystemd, id, 42, files);
  tree.ForeignPIDNamespace();
  constexpr int kProcesses = 256, kContainers = 30;
  for (int pid = 1000; pid < 1000 + kProcesses - 1; ++pid) tree.AddMember(pid, placed.procCgroup);
  const auto paths = ParseProcCgroup(placed.procCgroup);
  HostReader r(tree.roots());
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    r.NewRun();
    for (int c = 0; c < kContainers; ++c) {
      const auto pids = r.Pids(paths, 42);
      ASSERT_EQ(pids.size(), size_t{kProcesses});
      EXPECT_EQ(r.OpenFiles(pids), std::optional<uint64_t>(2 * kProcesses)) << "container " << c;
    }
    EXPECT_EQ(r.counts().fdFolders, size_t{kProcesses}) << "one descriptor pass a run";
    EXPECT_EQ(r.counts().fdEntries, size_t{2 * kProcesses});
    EXPECT_EQ(r.counts().cut, 0u);
  }

  // The bound stops the count: no figure for the containers it stopped,
  // counted and logged once a run; the processes counted before it keep
  // theirs.
  log::logtest::ResetForTest();
  auto rec = std::make_shared<log::logtest::Recorder>();
  log::SetupLogger(rec, "info");
  HostReader bounded(tree.roots(), {.fdEntries = 3});
  for (int run = 0; run < 2; ++run) {
    bounded.NewRun();
    EXPECT_EQ(bounded.OpenFiles({42}), std::optional<uint64_t>(2));
    for (int c = 0; c < 3; ++c) EXPECT_FALSE(bounded.OpenFiles(r.Pids(paths, 42)).has_value());
    EXPECT_EQ(bounded.OpenFiles({42}), std::optional<uint64_t>(2));
    EXPECT_EQ(bounded.counts().fdEntries, 3u);
  }
  int warned = 0;
  for (const auto& m : rec->Messages()) warned += m.find("counting the containers' open files") != std::string::npos;
  EXPECT_EQ(warned, 2) << "once a run";
  log::logtest::ResetForTest();
}

// A search for a cgroup folder over a deep tree of long names keeps what
// it listed within the run's bytes: past them it stops, counted and logged
// once a run, and what it has not kept is not found; within them a folder
// deep in the tree is found through the names kept.
TEST(WalkBoundsTest, ADeepLongNamedTreeIsKeptWithinItsBytes) {
  FixtureTree tree("deep");
  constexpr int kDepth = 7, kSiblings = 20;
  std::filesystem::path spine = tree.root() / "cg";
  size_t kept = 0;  // what the whole tree takes in the search's terms
  for (int level = 0; level < kDepth; ++level) {
    for (int s = 0; s < kSiblings; ++s) {
      const std::string name = std::string(200, static_cast<char>('a' + s)) + std::to_string(level);
      std::filesystem::create_directories(spine / name);
      kept += name.size() + kSearchEntryBytes;
    }
    spine /= std::string(200, 'a') + std::to_string(level);
  }
  const std::string real = ID('d', 0);
  const std::string scope = "docker-" + real + ".scope";
  for (const auto& [name, text] : SampleUnifiedFiles()) FixtureTree::Write(spine / scope / name, text);
  const auto paths = ParseProcCgroup("0::/../" + scope + "\n");

  HostReader whole(tree.roots());
  EXPECT_TRUE(whole.ReadStats(paths).hasCPU) << "found under " << kDepth << " long names";
  EXPECT_GE(whole.counts().searchBytes, kept / 2);
  EXPECT_EQ(whole.counts().cut, 0u);

  log::logtest::ResetForTest();
  auto rec = std::make_shared<log::logtest::Recorder>();
  log::SetupLogger(rec, "info");
  const WalkBounds bounds{.searchBytes = 16 << 10};
  ASSERT_LT(bounds.searchBytes, kept / 2);
  HostReader r(tree.roots(), bounds);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    r.NewRun();
    EXPECT_FALSE(r.ReadStats(paths).hasCPU) << "past the bytes kept";
    for (int ghost = 1; ghost <= 3; ++ghost) {
      EXPECT_FALSE(r.ReadStats(ParseProcCgroup("0::/../docker-" + ID('g', ghost) + ".scope\n")).hasCPU);
    }
    EXPECT_LE(r.counts().searchBytes, bounds.searchBytes);
    EXPECT_GT(r.counts().searchBytes, bounds.searchBytes - 2 * (210 + kSearchEntryBytes));
    EXPECT_EQ(r.counts().searchesMissed, 4u);
    EXPECT_EQ(r.counts().cut, 4u) << "each search it stopped";
  }
  int warned = 0;
  for (const auto& m : rec->Messages()) warned += m.find("(bytes kept)") != std::string::npos;
  EXPECT_EQ(warned, 2) << "once a run";
  log::logtest::ResetForTest();
}

}  // namespace
}  // namespace kelvane::containers::cgroups
