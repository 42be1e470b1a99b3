#include "pkg/util/containers/v2/metrics/containerd/containerd.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kelvane::containers::metrics::containerd
