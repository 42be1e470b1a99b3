#include "pkg/collector/corechecks/system/cpu/cpu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/collector/corechecks/hostcheck_testutil.h"
#include "pkg/collector/corechecks/system/cpu/cpu_impl.h"

namespace kelvane::collector::corechecks::system::cpu {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

const std::vector<std::string> kCounters = {"% Interrupt Time", "% Idle Time", "% User Time", "% Privileged Time"};

class CpuTest : public testutil::HostCheckTest {
 protected:
  // The processor object with the four values of the counters in order.
  void Processors(const std::string& object, std::vector<double> v) {
    Declare(object, kCounters, {"0", "_Total"});
    for (size_t i = 0; i < kCounters.size(); ++i) pdh().SetValue(object, "_Total", kCounters[i], v[i]);
  }
  static CpuInfoFunc Info(std::map<std::string, std::string> m) {
    return [m] { return std::expected<std::map<std::string, std::string>, util::Error>(m); };
  }
};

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
    EXPECT_THAT(Gauges(*sender), ElementsAreArray(c.want)) << c.name;
    EXPECT_EQ(sender->Commits(), 1);
  }
}

TEST_F(CpuTest, AFailedReadDropsOnlyItsMetric) {
  Processors("Processor Information", {1, 70, 20, 9});
  auto sender = SenderFor("cpu");
  Check chk;
  chk.SetCpuInfoForTest(Info({{"cpu_logical_processors", "4"}}));
  ASSERT_FALSE(chk.Configure("", "", "file"));
  pdh().SetValueStatus("Processor Information", "_Total", "% User Time", platform::pdh::PDH_INVALID_DATA,
                       platform::pdh::PDH_CSTATUS_INVALID_DATA);
  ASSERT_FALSE(chk.Run());
  EXPECT_THAT(Gauges(*sender),
              ElementsAre("system.cpu.num_cores=4", "system.cpu.interrupt=1", "system.cpu.idle=70",
                          "system.cpu.system=9", "system.cpu.iowait=0", "system.cpu.stolen=0", "system.cpu.guest=0"));
  EXPECT_EQ(sender->Commits(), 1);
}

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
      for (const char* obj : {"Processor Information", "Processor"}) {
        pdh().SetAddStatus(std::string("\\") + obj + "(_Total)\\" + c.failingCounter,
                           platform::pdh::PDH_CSTATUS_NO_COUNTER);
      }
    }
    {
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
      EXPECT_TRUE(err.message().starts_with(c.want)) << c.name << ": " << err.message();
    }
    EXPECT_EQ(pdh().OpenQueries(), 0u) << c.name << ": a dropped check leaves no query open";
  }
}

TEST_F(CpuTest, QueriesCloseWithTheCheck) {
  Processors("Processor Information", {1, 2, 3, 4});
  {
    auto chk = New();
    std::static_pointer_cast<Check>(chk)->SetCpuInfoForTest(Info({{"cpu_logical_processors", "1"}}));
    ASSERT_FALSE(chk->Configure("", "", "file"));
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
  EXPECT_EQ(a->Interval(), std::chrono::seconds(40));
  Processors("Processor Information", {1, 2, 3, 4});
  std::static_pointer_cast<Check>(b)->SetCpuInfoForTest(Info({{"cpu_logical_processors", "1"}}));
  ASSERT_FALSE(b->Configure("name: second\nmin_collection_interval: 20\n", "", "file"));
  EXPECT_EQ(b->ID(), a->ID()) << "a second instance has the same ID, which the collector refuses";
  EXPECT_EQ(b->Interval(), std::chrono::seconds(20));
}

}  // namespace
}  // namespace kelvane::collector::corechecks::system::cpu
