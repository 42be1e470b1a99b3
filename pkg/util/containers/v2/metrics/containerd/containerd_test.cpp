#include "pkg/util/containers/v2/metrics/containerd/containerd.h"

#include <gtest/gtest.h>

#include "pkg/util/containers/providers/cgroups/cgroups_testutil.h"

namespace kelvane::containers::metrics::containerd {
namespace {

namespace cd = kelvane::containerd;

TEST(ConvertLinuxTest, LimitsAndIO) {
  cd::CgroupV1Metrics m;
  m.cpu = cd::CgroupCPU{true, 100, 30, 70, true, 9, 2, 500};
  m.memory = cd::CgroupMemory{4096, 8192, cd::CgroupMemoryEntry{1 << 20, 12288, 0, 0}, std::nullopt, std::nullopt};
  m.hasBlkio = true;
  m.ioServiceBytes = {{"Read", "", 8, 0, 100}, {"Write", "", 8, 0, 50}, {"Total", "", 8, 16, 999}};
  m.ioServiced = {{"Read", "", 8, 0, 4}};
  auto s = ConvertLinux(m, std::chrono::seconds(10), 50000, 100000, 4);
  EXPECT_EQ(s.CPU->Total, 100);
  EXPECT_EQ(s.CPU->ThrottledPeriods, 2);
  EXPECT_FALSE(s.CPU->ElapsedPeriods);  // not taken
  EXPECT_DOUBLE_EQ(*s.CPU->Limit, 5e9);  // half a CPU over 10 s
  EXPECT_EQ(s.Memory->UsageTotal, 12288);
  EXPECT_EQ(s.Memory->Limit, 1 << 20);
  EXPECT_FALSE(s.Memory->Swap);
  EXPECT_EQ(s.IO->ReadBytes, 100);
  EXPECT_EQ(s.IO->WriteBytes, 50);
  EXPECT_TRUE(s.IO->Devices.contains("8:16"));  // recorded, counts for nothing
  EXPECT_EQ(s.IO->ReadOperations, 4);
  EXPECT_DOUBLE_EQ(*ConvertLinux(m, std::chrono::seconds(10), 0, 0, 4).CPU->Limit, 4e10);  // host CPUs
  EXPECT_FALSE(ConvertLinux(m, std::chrono::seconds(-5), 0, 0, 4).CPU->Limit);        // created in the future
}

// A task on a v2-only host under containerd's layouts: its unified files
// give the figures, the CPU limit as for v1 metrics.
TEST(ConvertUnifiedTest, FromTheTasksFiles) {
  for (auto layout : {cgroups::Layout::ContainerdSystemd, cgroups::Layout::ContainerdCgroupfs}) {
    SCOPED_TRACE(cgroups::LayoutName(layout));
    cgroups::FixtureTree tree(std::string("cd-v2-") + cgroups::LayoutName(layout));
    auto placed = tree.AddUnified(layout, std::string(64, 'c'), 42, cgroups::SampleUnifiedFiles());
    docker::RawStats raw;
    const auto paths = cgroups::ParseProcCgroup(placed.procCgroup);
    raw.cgroup = cgroups::ReadCgroupStats(tree.roots(), paths);
    raw.pids = cgroups::ReadCgroupPids(tree.roots(), paths);
    auto s = ConvertUnified(raw, 1 << 30, std::chrono::seconds(10), 50000, 100000, 4);
    ASSERT_TRUE(s.CPU && s.Memory && s.IO && s.PID);
    EXPECT_EQ(s.CPU->Total, 3123456000.0);
    EXPECT_EQ(s.CPU->Limit, 0.5 * 10e9);
    EXPECT_EQ(s.Memory->UsageTotal, 12288);
    EXPECT_EQ(s.Memory->Limit, 67108864);
    EXPECT_EQ(s.IO->ReadBytes, 101);
    EXPECT_EQ(s.PID->ThreadCount, 2);
    EXPECT_FALSE(s.Memory->KernelMemory);
  }
}

}  // namespace
}  // namespace kelvane::containers::metrics::containerd
