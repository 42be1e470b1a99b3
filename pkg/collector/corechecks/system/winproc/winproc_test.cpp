/*
 * Runs the check against scripted PDH counters and compares the gauges it sends. The cases that
 * fail let Configure open both counters first and only then make their reads fail, which ends in
 * zero gauges and a successful run. A counter that cannot be opened at all is the other path, and
 * there Configure itself reports the error.
 */
#include "pkg/collector/corechecks/system/winproc/winproc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/collector/corechecks/hostcheck_testutil.h"
#include "pkg/collector/corechecks/system/winproc/winproc_impl.h"

namespace kelvane::collector::corechecks::system::winproc {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

class WinprocTest : public testutil::HostCheckTest {};

TEST_F(WinprocTest, QueueLengthThenCount) {
  struct Case {
    const char* name;
    bool queueFails, countFails;
    std::vector<std::string> want;
  } cases[] = {
      {"both", false, false, {"system.proc.queue_length=3", "system.proc.count=321"}},
      {"queue fails", true, false, {"system.proc.queue_length=0", "system.proc.count=321"}},
      {"both fail", true, true, {"system.proc.queue_length=0", "system.proc.count=0"}},
  };
  for (const auto& c : cases) {
    Fresh();
    Declare("System", {"Processes", "Processor Queue Length"}, {});
    pdh().SetValue("System", "", "Processes", 321);
    pdh().SetValue("System", "", "Processor Queue Length", 3);
    auto sender = SenderFor("winproc");
    processChk chk;
    ASSERT_FALSE(chk.Configure("", "service: ignored\n", "file")) << c.name;
    const auto fail = [&](const char* counter) {
      pdh().SetValueStatus("System", "", counter, platform::pdh::PDH_INVALID_DATA,
                           platform::pdh::PDH_CSTATUS_INVALID_DATA);
    };
    // The order matters: set after Configure, the bad status hits only the read in Run. With the
    // queue counter failing, 3 becomes 0 while the count stays 321.
    if (c.queueFails) fail("Processor Queue Length");
    if (c.countFails) fail("Processes");
    ASSERT_FALSE(chk.Run()) << c.name;
    EXPECT_THAT(Gauges(*sender), ElementsAreArray(c.want)) << c.name;
    EXPECT_EQ(sender->Commits(), 1);
    // The service named in the configuration text must not reach the sender.
    EXPECT_EQ(sender->Service(), "");
  }
}

TEST_F(WinprocTest, ACounterThatCannotOpenFailsConfigure) {
  Declare("System", {"Processes"}, {});
  processChk chk;
  EXPECT_TRUE(chk.Configure("", "", "file"));
}

}  // namespace
}  // namespace kelvane::collector::corechecks::system::winproc
