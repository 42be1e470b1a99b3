/*
 * Tests the memory check with scripted counters and, in most cases, a statistics source put in
 * place of the host's. The tests cover which gauges survive when one part fails, how overcommitted
 * memory is reported, and what a failed counter does in Run as opposed to Configure. One test
 * feeds a written meminfo file through the real parser, and another reads the actual host.
 */
#include "pkg/collector/corechecks/system/memory/memory.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/collector/corechecks/hostcheck_testutil.h"
#include "pkg/collector/corechecks/system/memory/memory_impl.h"

namespace kelvane::collector::corechecks::system::memory {
namespace {

using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

constexpr uint64_t kMiB = 1048576;

// The type has to be named at the call, as in Fails<winutil::SwapMemoryStat>("b"), because it
// cannot be deduced from the message.
template <class T>
std::expected<T, util::Error> Fails(const char* why) {
  return std::unexpected(util::Error(why));
}
template <class T>
std::expected<T, util::Error> Gives(T v) {
  return v;
}

// The percentages are given, not computed, so they must be changed along with the byte figures:
// 6144 of 8192 is 75. The check turns each into a free share, here 0.25, 0.5 and 0.25.
const winutil::VirtualMemoryStat kVirtual{8192 * kMiB, 2048 * kMiB, 6144 * kMiB, 75};
const winutil::SwapMemoryStat kSwap{1000 * kMiB, 500 * kMiB, 500 * kMiB, 50};
const winutil::PagefileStat kPagefile{4000 * kMiB, 1000 * kMiB, 3000 * kMiB, 75};

class MemoryTest : public testutil::HostCheckTest {
 protected:
  // Has to run before Configure, which opens all four counters and fails if one is missing. The
  // half mebibyte shows that fractions are kept: it is expected as 0.5.
  void Counters() {
    Declare("Memory", {"Cache Bytes", "Committed Bytes", "Pool Paged Bytes", "Pool Nonpaged Bytes"}, {});
    pdh().SetValue("Memory", "", "Cache Bytes", 100 * kMiB);
    pdh().SetValue("Memory", "", "Committed Bytes", 200 * kMiB);
    pdh().SetValue("Memory", "", "Pool Paged Bytes", 3 * kMiB);
    pdh().SetValue("Memory", "", "Pool Nonpaged Bytes", kMiB / 2);
  }
};

// These lists are in the order in which Run sends the gauges, and the tests compare them in order,
// so reordering the Gauge calls means reordering them here too.
const std::vector<std::string> kCounterGauges = {"system.mem.cached=100", "system.mem.committed=200",
                                                 "system.mem.paged=3", "system.mem.nonpaged=0.5"};
const std::vector<std::string> kVirtualGauges = {"system.mem.total=8192", "system.mem.free=2048",
                                                 "system.mem.usable=2048", "system.mem.used=6144",
                                                 "system.mem.pct_usable=0.25"};
const std::vector<std::string> kSwapGauges = {"system.swap.total=1000", "system.swap.free=500", "system.swap.used=500",
                                              "system.swap.pct_free=0.5"};
const std::vector<std::string> kPagefileGauges = {"system.mem.pagefile.pct_free=0.25", "system.mem.pagefile.total=4000",
                                                  "system.mem.pagefile.free=1000", "system.mem.pagefile.used=3000"};

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(MemoryTest, Runs) {
  struct Case {
    const char* name;
    winutil::MemoryStats stats;
    std::vector<std::string> want;
    bool fails;
    const char* logged;  // a log line that must be there
  } cases[] = {
      {"all",
       {Gives(kVirtual), Gives(kSwap), Gives(kPagefile)},
       Join({kCounterGauges, kVirtualGauges, kSwapGauges, kPagefileGauges}),
       false,
       nullptr},
      {"swap statistics fail",
       {Gives(kVirtual), Fails<winutil::SwapMemoryStat>("no swap figures"), Gives(kPagefile)},
       Join({kCounterGauges, kVirtualGauges, kPagefileGauges}),
       false,
       "memory.Check: could not retrieve swap memory stats: no swap figures"},
      {"page file fails",
       {Gives(kVirtual), Gives(kSwap), Fails<winutil::PagefileStat>("no page file")},
       Join({kCounterGauges, kVirtualGauges, kSwapGauges}),
       false,
       "no page file"},
      {"physical memory fails",
       {Fails<winutil::VirtualMemoryStat>("no memory"), Gives(kSwap), Gives(kPagefile)},
       Join({kCounterGauges, kSwapGauges, kPagefileGauges}),
       false,
       "memory.Check: could not retrieve virtual memory stats: no memory"},
      {"both physical and commit fail",
       {Fails<winutil::VirtualMemoryStat>("a"), Fails<winutil::SwapMemoryStat>("b"), Gives(kPagefile)},
       Join({kCounterGauges, kPagefileGauges}),
       true,
       nullptr},
      // Linux overcommits: the commit charge passes the limit.
      {"overcommitted",
       {Gives(kVirtual), Gives(kSwap), Gives(winutil::PagefileStat{1000 * kMiB, 0, 1500 * kMiB, 150})},
       Join({kCounterGauges,
             kVirtualGauges,
             kSwapGauges,
             {"system.mem.pagefile.pct_free=0", "system.mem.pagefile.total=1000", "system.mem.pagefile.free=0",
              "system.mem.pagefile.used=1500"}}),
       false,
       nullptr},
  };
  for (const auto& c : cases) {
    Fresh();
    Counters();
    auto sender = SenderFor("memory");
    Check chk;
    // Set before Configure, which installs the host's source only when none is present. The lambda
    // refers to c, which outlives the check within this iteration.
    chk.SetStatsForTest([&] { return c.stats; });
    ASSERT_FALSE(chk.Configure("", "", "file")) << c.name;
    auto err = chk.Run();
    EXPECT_EQ(static_cast<bool>(err), c.fails) << c.name;
    if (c.fails) {
      EXPECT_EQ(err.message(), "failed to gather any memory information");
    }
    EXPECT_EQ(sender->Commits(), c.fails ? 0 : 1) << c.name;
    // Compared for failing cases as well: the sender has received the counter and page file gauges
    // even though the run returned an error and committed nothing.
    EXPECT_THAT(Gauges(*sender), ElementsAreArray(c.want)) << c.name;
    if (c.logged) {
      EXPECT_THAT(Logged(), Contains(HasSubstr(c.logged))) << c.name;
    }
  }
}

// The swap and page-file figures of a /proc/meminfo: the swap space's own,
// and the commit charge against its limit, with or without swap.
TEST_F(MemoryTest, SwapAndCommitFromMeminfo) {
  // The files give kB and the gauges are in MiB, so values are divided by 1024: Committed_AS
  // 23892992 becomes 23333. That is well past the limit of 8192, so the free share is held at 0.
  // In the second case 2621440 of 10485760 is 25 percent used, giving 0.75. With SwapTotal at 0,
  // the free share of swap is expected to be 1.
  struct Case {
    const char* name;
    const char* meminfo;
    std::vector<std::string> want;
  } cases[] = {
      // A swapless host during a build: its commit charge is far past the
      // limit, and it has no swap to be out of.
      {"no swap, overcommitted",
       "MemTotal: 16777216 kB\nMemAvailable: 8388608 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n"
       "CommitLimit: 8388608 kB\nCommitted_AS: 23892992 kB\n",
       {"system.swap.total=0", "system.swap.free=0", "system.swap.used=0", "system.swap.pct_free=1",
        "system.mem.pagefile.pct_free=0", "system.mem.pagefile.total=8192", "system.mem.pagefile.free=0",
        "system.mem.pagefile.used=23333"}},
      {"swap in use",
       "MemTotal: 16777216 kB\nMemAvailable: 8388608 kB\nSwapTotal: 2097152 kB\nSwapFree: 1572864 kB\n"
       "CommitLimit: 10485760 kB\nCommitted_AS: 2621440 kB\n",
       {"system.swap.total=2048", "system.swap.free=1536", "system.swap.used=512", "system.swap.pct_free=0.75",
        "system.mem.pagefile.pct_free=0.75", "system.mem.pagefile.total=10240", "system.mem.pagefile.free=7680",
        "system.mem.pagefile.used=2560"}},
  };
  // The process id keeps test processes running at the same time out of each other's directory.
  const auto root = std::filesystem::temp_directory_path() / ("kelvane-meminfo-" + std::to_string(::getpid()));
  for (const auto& c : cases) {
    Fresh();
    Counters();
    std::filesystem::create_directories(root);
    // The stream is a temporary, destroyed at the end of this statement, so the text is flushed
    // and the file closed before Run reads it.
    std::ofstream(root / "meminfo", std::ios::trunc) << c.meminfo;
    platform::sysinfo::Roots roots;
    roots.proc = root.string();
    auto sender = SenderFor("memory");
    Check chk;
    chk.SetStatsForTest([roots] { return winutil::AllMemory(roots); });
    ASSERT_FALSE(chk.Configure("", "", "file")) << c.name;
    ASSERT_FALSE(chk.Run()) << c.name;
    std::vector<std::string> got;
    for (const auto& g : Gauges(*sender)) {
      // Keeps just the two groups that this test is about; the counter gauges and the physical
      // memory gauges are left out of the comparison.
      if (g.starts_with("system.swap.") || g.starts_with("system.mem.pagefile.")) got.push_back(g);
    }
    EXPECT_THAT(got, ElementsAreArray(c.want)) << c.name;
    std::filesystem::remove_all(root);
  }
}

TEST_F(MemoryTest, AFailedCounterReadIsSkipped) {
  Counters();
  auto sender = SenderFor("memory");
  Check chk;
  chk.SetStatsForTest([] { return winutil::MemoryStats{Gives(kVirtual), Gives(kSwap), Gives(kPagefile)}; });
  ASSERT_FALSE(chk.Configure("", "", "file"));
  // Set after Configure, so the counter opens normally and only its later read fails. Run must
  // still succeed, leaving out this gauge and sending those on either side of it.
  pdh().SetValueStatus("Memory", "", "Committed Bytes", platform::pdh::PDH_INVALID_DATA,
                       platform::pdh::PDH_CSTATUS_INVALID_DATA);
  ASSERT_FALSE(chk.Run());
  auto values = Values(*sender);
  EXPECT_FALSE(values.contains("system.mem.committed"));
  EXPECT_EQ(values["system.mem.cached"], 100);
  EXPECT_EQ(values["system.mem.nonpaged"], 0.5);
  EXPECT_THAT(Logged(), Contains(HasSubstr("Could not retrieve value for system.mem.committed ")));
}

TEST_F(MemoryTest, ACounterThatCannotOpenFailsConfigure) {
  Counters();
  // This is the third counter that Configure opens, so two are already open when it fails.
  pdh().SetAddStatus("\\Memory\\Pool Paged Bytes", platform::pdh::PDH_CSTATUS_NO_COUNTER);
  {
    Check chk;
    EXPECT_TRUE(chk.Configure("", "", "file"));
  }
  // The inner block has destroyed the check by now, so this shows that the counters opened before
  // the failure were released with it.
  EXPECT_EQ(pdh().OpenQueries(), 0u);
}

TEST_F(MemoryTest, RealHostFigures) {
  // Against this host's /proc: every group is there and the shares are fractions.
  auto sender = SenderFor("memory");
  // No statistics source is set here, so Configure installs the one that reads the host. The
  // counters are still scripted, and the bounds are loose because the real figures vary.
  Check chk;
  Counters();
  ASSERT_FALSE(chk.Configure("", "", "file"));
  ASSERT_FALSE(chk.Run());
  auto values = Values(*sender);
  EXPECT_GT(values["system.mem.total"], 0);
  for (const char* share : {"system.mem.pct_usable", "system.swap.pct_free", "system.mem.pagefile.pct_free"}) {
    EXPECT_GE(values[share], 0) << share;
    EXPECT_LE(values[share], 1) << share;
  }
  EXPECT_GE(values["system.swap.free"], 0);
}

}  // namespace
}  // namespace kelvane::collector::corechecks::system::memory
