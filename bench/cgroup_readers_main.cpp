// The cost per container of reading its figures from the cgroup files: the
// docker metrics collector over 20 containers laid out as on a v1 host and
// as on a v2-only host (each driver's layout), each with its main process
// and an exec'd one, among 200 other processes of the host; every read
// going to the files (no cache). The Foreign ones read from another PID
// namespace than the proc root's (cgroup.procs all 0s). Run by
// bench/container_checks.sh --fixtures.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "pkg/util/containers/providers/cgroups/cgroups_testutil.h"
#include "pkg/util/containers/v2/metrics/docker/docker.h"

namespace {

using namespace kelvane;
using containers::cgroups::FixtureTree;
using containers::cgroups::Layout;

constexpr int kContainers = 20;
constexpr int kHostProcesses = 200;

std::string ID(int i) {
  std::string id = std::to_string(i);
  return std::string(64 - id.size(), 'a') + id;
}

void Run(benchmark::State& state, bool unified, bool foreign = false) {
  const auto layout = static_cast<Layout>(state.range(0));
  FixtureTree tree(std::string(unified ? "bench-v2-" : "bench-v1-") + containers::cgroups::LayoutName(layout));
  for (int i = 0; i < kContainers; i++) {
    const int main = 1000 + i, exec = 3000 + i;
    const std::string procs = foreign ? "0\n0\n" : std::to_string(main) + "\n" + std::to_string(exec) + "\n";
    const std::string path = containers::cgroups::ContainerCgroupPath(layout, ID(i));
    const auto placed = unified ? tree.AddUnified(layout, ID(i), main, containers::cgroups::SampleUnifiedFiles())
                                : tree.AddV1(layout, ID(i), main);
    FixtureTree::Write(tree.root() / ("cg" + std::string(unified ? "" : "/pids") + path + "/cgroup.procs"), procs);
    tree.AddMember(exec, placed.procCgroup);
    FixtureTree::Write(tree.root() / ("proc/" + std::to_string(main) + "/task/" + std::to_string(main) + "/children"),
                       "");
  }
  if (foreign) tree.ForeignPIDNamespace();
  for (int i = 0; i < kHostProcesses; i++) {
    const std::string service = "/system.slice/service" + std::to_string(i) + ".service";
    tree.AddMember(5000 + i, unified ? "0::" + service + "\n"
                                     : "12:pids:" + service + "\n4:memory:" + service + "\n3:cpu,cpuacct:" + service +
                                           "\n2:blkio:" + service + "\n0::/\n");
  }
  containers::metrics::docker::Collector c(
      [](const std::string& id) -> std::expected<int64_t, util::Error> {
        return 1000 + std::stoi(id.substr(id.find_last_not_of("0123456789") + 1));
      },
      tree.roots());
  for (auto _ : state) {
    for (int i = 0; i < kContainers; i++) {
      auto s = c.GetContainerStats(ID(i), util::Duration::zero());
      benchmark::DoNotOptimize(s);
    }
  }
  state.SetItemsProcessed(state.iterations() * kContainers);
  state.SetLabel(containers::cgroups::LayoutName(layout));
}

void BM_CgroupReaders_SharedCgroup(benchmark::State& state) {
  constexpr int kShared = 30, kProcesses = 65536;
  static FixtureTree* tree = [] {
    auto* t = new FixtureTree("bench-shared");
    auto files = containers::cgroups::SampleUnifiedFiles();
    files["cgroup.procs"] = "0\n";
    const auto placed = t->AddUnified(Layout::DockerSystemd, ID(0), 1000, files);
    for (int pid = 1001; pid < 1000 + kProcesses; pid++) t->AddMember(pid, placed.procCgroup);
    t->ForeignPIDNamespace();
    return t;
  }();
  containers::metrics::docker::Collector c(
      [](const std::string& id) -> std::expected<int64_t, util::Error> {
        return 1000 + std::stoi(id.substr(id.find_last_not_of("0123456789") + 1)) % kProcesses;
      },
      tree->roots());
  for (auto _ : state) {
    for (int i = 0; i < kShared; i++) {
      auto s = c.GetContainerStats(ID(i), util::Duration::zero());
      benchmark::DoNotOptimize(s);
    }
  }
  const auto counts = c.counts();
  state.counters["fd_folders_a_round"] = static_cast<double>(counts.fdFolders);
  state.counters["cut"] = static_cast<double>(counts.cut);
  state.SetItemsProcessed(state.iterations() * kShared);
}

void BM_CgroupReaders_V1(benchmark::State& state) { Run(state, false); }
void BM_CgroupReaders_V2(benchmark::State& state) { Run(state, true); }
void BM_CgroupReaders_V1Foreign(benchmark::State& state) { Run(state, false, true); }
void BM_CgroupReaders_V2Foreign(benchmark::State& state) { Run(state, true, true); }

BENCHMARK(BM_CgroupReaders_V1)->DenseRange(0, 3);
BENCHMARK(BM_CgroupReaders_V2)->DenseRange(0, 3);
BENCHMARK(BM_CgroupReaders_V1Foreign)->Arg(0);
BENCHMARK(BM_CgroupReaders_V2Foreign)->Arg(0);
BENCHMARK(BM_CgroupReaders_SharedCgroup)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
