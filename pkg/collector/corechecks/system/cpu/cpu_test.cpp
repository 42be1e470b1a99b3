/*
 * Tests the check against a fake counter backend and against the Linux backend fed with written
 * stat files. The fixture declares processor objects and supplies the processor information, so
 * the results do not depend on the host. Most tests configure a check, run it and compare the
 * gauges the sender received; others look at failing configurations, at the queries left open and
 * at the catalog entry. The processor information has to be set before Configure, which is where
 * the check asks for it.
 */
#include "pkg/collector/corechecks/system/cpu/cpu.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/collector/corechecks/hostcheck_testutil.h"
#include "pkg/collector/corechecks/system/cpu/cpu_impl.h"

namespace kelvane::collector::corechecks::system::cpu {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Only the required counters are declared on the fake objects, so iowait, stolen and guest stay
// unset and are expected as 0. The order is that of the values passed to Processors.
const std::vector<std::string> kCounters = {"% Interrupt Time", "% Idle Time", "% User Time", "% Privileged Time"};

class CpuTest : public testutil::HostCheckTest {
 protected:
  // The processor object with the four values of the counters in order.
  void Processors(const std::string& object, std::vector<double> v) {
    // Only "_Total" gets values, because it is the one instance the check opens. With {1, 70, 20,
    // 9} interrupt time is 1, idle 70, user 20 and privileged 9, and v needs a value for each
    // entry of kCounters.
    Declare(object, kCounters, {"0", "_Total"});
    for (size_t i = 0; i < kCounters.size(); ++i) pdh().SetValue(object, "_Total", kCounters[i], v[i]);
  }
  static CpuInfoFunc Info(std::map<std::string, std::string> m) {
    // The map is captured by value, so the returned function stays valid after the caller's
    // temporary map is gone.
    return [m] { return std::expected<std::map<std::string, std::string>, util::Error>(m); };
  }
};

// The same four values are served by one object or the other, so the expected times are equal and
// only the processor count differs. A missing count and the text "four" both end as num_cores=0
// without an error from Configure.
TEST_F(CpuTest, ReportsTheCountersOfEitherObject) {
  struct Case {
    const char* name;
    bool information, processor;
    std::map<std::string, std::string> info;
    std::vector<std::string> want;
  } cases[] = {
      {"Processor Information",
       true,
       false,
       {{"cpu_logical_processors", "8"}},
       {"system.cpu.num_cores=8", "system.cpu.interrupt=1", "system.cpu.idle=70", "system.cpu.user=20",
        "system.cpu.system=9", "system.cpu.iowait=0", "system.cpu.stolen=0", "system.cpu.guest=0"}},
      {"only Processor",
       false,
       true,
       {{"cpu_logical_processors", "2"}},
       {"system.cpu.num_cores=2", "system.cpu.interrupt=1", "system.cpu.idle=70", "system.cpu.user=20",
        "system.cpu.system=9", "system.cpu.iowait=0", "system.cpu.stolen=0", "system.cpu.guest=0"}},
      {"no processor count",
       true,
       false,
       {{"vendor_id", "x"}},
       {"system.cpu.num_cores=0", "system.cpu.interrupt=1", "system.cpu.idle=70", "system.cpu.user=20",
        "system.cpu.system=9", "system.cpu.iowait=0", "system.cpu.stolen=0", "system.cpu.guest=0"}},
      {"a count that is no number",
       true,
       false,
       {{"cpu_logical_processors", "four"}},
       {"system.cpu.num_cores=0", "system.cpu.interrupt=1", "system.cpu.idle=70", "system.cpu.user=20",
        "system.cpu.system=9", "system.cpu.iowait=0", "system.cpu.stolen=0", "system.cpu.guest=0"}},
  };
  for (const auto& c : cases) {
    // Each case needs a clean start: if "Processor Information" remained from the first case, the
    // second would not reach the fallback to "Processor".
    Fresh();
    if (c.information) Processors("Processor Information", {1, 70, 20, 9});
    if (c.processor) Processors("Processor", {1, 70, 20, 9});
    auto sender = SenderFor("cpu");
    Check chk;
    chk.SetCpuInfoForTest(Info(c.info));
    ASSERT_FALSE(chk.Configure("", "", "file")) << c.name;
    // The values are those of the first sample: the counters were sampled
    // when they were added, so the first run covers the time since then.
    ASSERT_FALSE(chk.Run()) << c.name;
    // The comparison is ordered, so it also fixes the sequence in which Run sends its gauges.
    EXPECT_THAT(Gauges(*sender), ElementsAreArray(c.want)) << c.name;
    EXPECT_EQ(sender->Commits(), 1);
  }
}

// The processor times of the host's own counters between two /proc/stat
// readings: every share the kernel counts is reported, apart, and they make
// the whole.
TEST_F(CpuTest, FiguresOfTheKernelsProcessorTimes) {
  // The expected figures are shares of the ticks that passed between the two lines, in percent. In
  // the first case interrupt is irq plus softirq, (5 + 10) / 5,000 = 0.3, and iowait is 495 /
  // 5,000 = 9.9. In the last case user takes in nice, (20 + 5) / 100 = 25, and the fields the line
  // lacks count as 0.
  struct Case {
    const char* name;
    const char* before;  // the aggregate "cpu" line of /proc/stat
    const char* after;
    double user, system, idle, iowait, interrupt, stolen, guest;
  } cases[] = {
      // 5,000 ticks: user 500, system 100, idle 3,870, iowait 495, irq 5,
      // softirq 10, steal 20, as under synchronous writes on a VM.
      {"I/O wait, interrupts and steal", "cpu  1000 0 200 8000 100 10 20 5 0 0",
       "cpu  1500 0 300 11870 595 15 30 25 0 0", 10, 2, 77.4, 9.9, 0.3, 0.4, 0},
      // Guest time is inside user (and guest_nice inside nice): 1,000 ticks,
      // user 300 + nice 100 of which guest 150.
      {"guest time inside user", "cpu  0 0 0 0 0 0 0 0 0 0", "cpu  300 100 100 480 0 10 10 0 100 50", 40, 10, 48, 0, 2,
       0, 15},
      // Softirq alone (irq is 0 on many hosts) is interrupt time.
      {"softirq only", "cpu  0 0 0 0 0 0 0 0 0 0", "cpu  100 0 100 750 0 0 50 0 0 0", 10, 10, 75, 0, 5, 0, 0},
      // A kernel that gives user, nice, system and idle only.
      {"four fields", "cpu  0 0 0 0", "cpu  20 5 25 50", 25, 25, 50, 0, 0, 0, 0},
  };
  // The process ID in the name keeps test processes that run at the same time out of each other's
  // directory.
  const auto root = std::filesystem::temp_directory_path() / ("kelvane-cpu-" + std::to_string(::getpid()));
  auto writeStat = [&](const char* line) {
    // The file is replaced as a whole, and the stream is a temporary, so the text is flushed and
    // closed before the next statement reads it.
    std::ofstream(root / "stat", std::ios::trunc) << line << "\nprocs_running 1\n";
  };
  for (const auto& c : cases) {
    Fresh();
    std::filesystem::create_directories(root);
    writeStat(c.before);
    auto now = util::Now();
    // The clock is read through a reference to now, so the test can move time forward by changing
    // that variable. The former backend is kept and put back at the end of the case.
    auto previous = pdhutil::SetBackend(platform::pdh::NewLinuxPdh({root.string(), [&] { return now; }}));
    // The name index has to be rebuilt for the new backend, whose objects need not be those of the
    // fake one.
    pdhutil::ResetEnglishNameIndexForTest();
    auto sender = SenderFor("cpu");
    {
      // The inner block ends the check's life before the former backend returns, so its counters
      // are closed while the backend that opened them is still in place.
      Check chk;
      chk.SetCpuInfoForTest(Info({{"cpu_logical_processors", "2"}}));
      ASSERT_FALSE(chk.Configure("", "", "file")) << c.name;
      // The second reading must be written after Configure, which takes the first sample, and
      // before Run, which takes the second. Written earlier, both samples would see the same ticks
      // and there would be no difference to share out.
      writeStat(c.after);
      now += std::chrono::seconds(15);
      ASSERT_FALSE(chk.Run()) << c.name;
    }
    auto v = Values(*sender);
    const std::pair<const char*, double> want[] = {
        {"system.cpu.user", c.user},     {"system.cpu.system", c.system},       {"system.cpu.idle", c.idle},
        {"system.cpu.iowait", c.iowait}, {"system.cpu.interrupt", c.interrupt}, {"system.cpu.stolen", c.stolen},
        {"system.cpu.guest", c.guest},
    };
    double sum = 0;
    for (const auto& [metric, value] : want) {
      // Looked up before the indexing below, because operator[] would add a missing metric as 0
      // and hide it in the cases that expect 0.
      ASSERT_TRUE(v.contains(metric)) << c.name << ": " << metric;
      EXPECT_NEAR(v[metric], value, 1e-9) << c.name << ": " << metric;
      // Guest time is already part of user time. In the second case the shares are 40 + 10 + 48 +
      // 0 + 2 + 0 = 100, and adding the 15 of guest would count those ticks twice.
      if (std::string_view(metric) != "system.cpu.guest") sum += v[metric];
    }
    EXPECT_NEAR(sum, 100, 1e-9) << c.name;
    (void)pdhutil::SetBackend(previous);
    std::filesystem::remove_all(root);
  }
}

TEST_F(CpuTest, AFailedReadDropsOnlyItsMetric) {
  Processors("Processor Information", {1, 70, 20, 9});
  auto sender = SenderFor("cpu");
  Check chk;
  chk.SetCpuInfoForTest(Info({{"cpu_logical_processors", "4"}}));
  ASSERT_FALSE(chk.Configure("", "", "file"));
  // The status is set after Configure, so the counter opens normally and only its read fails. The
  // user gauge is then absent, not 0, and the single commit still carries the other seven.
  pdh().SetValueStatus("Processor Information", "_Total", "% User Time", platform::pdh::PDH_INVALID_DATA,
                       platform::pdh::PDH_CSTATUS_INVALID_DATA);
  ASSERT_FALSE(chk.Run());
  EXPECT_THAT(Gauges(*sender),
              ElementsAre("system.cpu.num_cores=4", "system.cpu.interrupt=1", "system.cpu.idle=70",
                          "system.cpu.system=9", "system.cpu.iowait=0", "system.cpu.stolen=0", "system.cpu.guest=0"));
  EXPECT_EQ(sender->Commits(), 1);
}

// The cases follow the order of the steps in Configure: the common part, the processor
// information, then the four required counters.
TEST_F(CpuTest, ConfigureFailures) {
  struct Case {
    const char* name;
    const char* instance;
    bool cpuInfoFails;
    const char* failingCounter;  // made unopenable on both objects
    const char* want;            // prefix of the error
  } cases[] = {
      {"bad instance", "tags: [a\n", false, nullptr, "invalid instance section for check cpu: "},
      {"no processor information", "", true, nullptr, "cpu.Check: could not query CPU info"},
      {"interrupt", "", false, "% Interrupt Time", "cpu.Check could not establish interrupt time counter "},
      {"idle", "", false, "% Idle Time", "cpu.Check could not establish idle time counter "},
      {"user", "", false, "% User Time", "cpu.Check could not establish user time counter "},
      {"privileged", "", false, "% Privileged Time", "cpu.Check could not establish system time counter "},
  };
  for (const auto& c : cases) {
    Fresh();
    Processors("Processor Information", {1, 2, 3, 4});
    Processors("Processor", {1, 2, 3, 4});
    if (c.failingCounter) {
      // Both objects have to refuse the counter. With only "Processor Information" failing, the
      // check would fall back to "Processor" and Configure would succeed.
      for (const char* obj : {"Processor Information", "Processor"}) {
        // The status is keyed by the full counter path, for example \Processor(_Total)\% Idle
        // Time.
        pdh().SetAddStatus(std::string("\\") + obj + "(_Total)\\" + c.failingCounter,
                           platform::pdh::PDH_CSTATUS_NO_COUNTER);
      }
    }
    {
      // The block destroys the check before the queries are counted. In the "privileged" case
      // three counters were opened before the failure, and they must be closed by then.
      Check chk;
      if (c.cpuInfoFails) {
        chk.SetCpuInfoForTest([] {
          return std::expected<std::map<std::string, std::string>, util::Error>(
              std::unexpected(util::Error("unreadable")));
        });
      } else {
        chk.SetCpuInfoForTest(Info({{"cpu_logical_processors", "1"}}));
      }
      auto err = chk.Configure(c.instance, "", "file");
      ASSERT_TRUE(err) << c.name;
      // Only the start is compared, since the counter messages end with the text of the underlying
      // error.
      EXPECT_TRUE(err.message().starts_with(c.want)) << c.name << ": " << err.message();
    }
    EXPECT_EQ(pdh().OpenQueries(), 0u) << c.name << ": a dropped check leaves no query open";
  }
}

TEST_F(CpuTest, QueriesCloseWithTheCheck) {
  Processors("Processor Information", {1, 2, 3, 4});
  {
    auto chk = New();
    // New returns the general check pointer, so the cast is needed to reach the setter that only
    // the implementation has.
    std::static_pointer_cast<Check>(chk)->SetCpuInfoForTest(Info({{"cpu_logical_processors", "1"}}));
    ASSERT_FALSE(chk->Configure("", "", "file"));
    // One query for each required counter; the three optional ones are not declared here and hold
    // none.
    EXPECT_EQ(pdh().OpenQueries(), 4u);
  }
  EXPECT_EQ(pdh().OpenQueries(), 0u);
}

TEST_F(CpuTest, IdentityAndInterval) {
  Register();
  auto factory = GetCheckFactory("cpu");
  ASSERT_TRUE(factory);
  auto a = factory(), b = factory();
  EXPECT_EQ(a->ID(), "cpu");
  EXPECT_EQ(a->String(), "cpu");
  // Without a configured interval the check reports 40 seconds; min_collection_interval replaces
  // that for the configured instance alone.
  EXPECT_EQ(a->Interval(), std::chrono::seconds(40));
  Processors("Processor Information", {1, 2, 3, 4});
  std::static_pointer_cast<Check>(b)->SetCpuInfoForTest(Info({{"cpu_logical_processors", "1"}}));
  ASSERT_FALSE(b->Configure("name: second\nmin_collection_interval: 20\n", "", "file"));
  EXPECT_EQ(b->ID(), a->ID()) << "a second instance has the same ID, which the collector refuses";
  EXPECT_EQ(b->Interval(), std::chrono::seconds(20));
}

}  // namespace
}  // namespace kelvane::collector::corechecks::system::cpu
