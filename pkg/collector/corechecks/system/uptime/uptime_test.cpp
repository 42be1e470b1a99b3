/*
 * Checks the conversion from milliseconds to seconds with a substituted tick count, the tags that
 * Configure sets, and the real tick source against /proc/uptime.
 */
#include "pkg/collector/corechecks/system/uptime/uptime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "pkg/collector/corechecks/hostcheck_testutil.h"
#include "pkg/collector/corechecks/system/uptime/uptime_impl.h"

namespace kelvane::collector::corechecks::system::uptime {
namespace {

using ::testing::ElementsAre;

class UptimeTest : public testutil::HostCheckTest {};

TEST_F(UptimeTest, WholeSecondsOfTheTickCount) {
  // The last case is 400 days plus 1999 ms, too large for 32 bits: 34560001999 ms must come out as
  // 34560001 seconds.
  struct Case {
    uint64_t ms;
    const char* want;
  } cases[] = {{1234567, "system.uptime=1234"},
               {999, "system.uptime=0"},
               {0, "system.uptime=0"},
               {86400000ull * 400 + 1999, "system.uptime=34560001"}};
  for (const auto& c : cases) {
    auto sender = SenderFor("uptime");
    Check chk;
    chk.SetTickCountForTest([&] { return c.ms; });
    ASSERT_FALSE(chk.Configure("", "", "file"));
    ASSERT_FALSE(chk.Run());
    EXPECT_THAT(Gauges(*sender), ElementsAre(c.want)) << c.ms;
    EXPECT_EQ(sender->Commits(), 1);
  }
}

TEST_F(UptimeTest, ServiceFromInitConfig) {
  auto sender = SenderFor("uptime");
  Check chk;
  // Configure alone sets the tags, without a run; the instance's tag comes before the service from
  // init_config.
  ASSERT_FALSE(chk.Configure("tags: [a]\n", "service: web\n", "file"));
  EXPECT_EQ(sender->CustomTags(), (std::vector<std::string>{"a", "service:web"}));
}

TEST_F(UptimeTest, NearProcUptime) {
  auto sender = SenderFor("uptime");
  Check chk;
  ASSERT_FALSE(chk.Configure("", "", "file"));
  double procUptime = 0;
  std::ifstream("/proc/uptime") >> procUptime;
  ASSERT_FALSE(chk.Run());
  const double got = Values(*sender)["system.uptime"];
  // The tolerance allows for the dropped fraction of a second and the time between the two reads.
  EXPECT_NEAR(got, procUptime, 2);
}

}  // namespace
}  // namespace kelvane::collector::corechecks::system::uptime
