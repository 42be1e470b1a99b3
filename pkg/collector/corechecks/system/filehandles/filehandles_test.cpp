/*
 * Drives the check through Configure and Run against scripted counter values, then compares the
 * gauges, commits and log lines it produced. One table covers a normal read, a total that
 * disappears and a read that fails.
 */
#include "pkg/collector/corechecks/system/filehandles/filehandles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/collector/corechecks/hostcheck_testutil.h"
#include "pkg/collector/corechecks/system/filehandles/filehandles_impl.h"

namespace kelvane::collector::corechecks::system::filehandles {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class FileHandleTest : public testutil::HostCheckTest {};

TEST_F(FileHandleTest, Runs) {
  struct Case {
    const char* name;
    std::vector<std::string> instances;
    bool readFails;
    std::vector<std::string> want;
  } cases[] = {
      {"total", {"svc", "_Total"}, false, {"system.fs.file_handles.in_use=1234"}},
      {"the total went away", {"svc"}, false, {"system.fs.file_handles.in_use=0"}},
      {"a failed read", {"svc", "_Total"}, true, {}},
  };
  for (const auto& c : cases) {
    Fresh();
    Declare("Process", {"Handle Count"}, {"svc", "_Total"});
    // The two values differ so that a wrong pick shows: the wanted 1234 is the total alone, while
    // adding svc would give 1241.
    pdh().SetValue("Process", "_Total", "Handle Count", 1234);
    pdh().SetValue("Process", "svc", "Handle Count", 7);
    auto sender = SenderFor("file_handle");
    fhCheck chk;
    ASSERT_FALSE(chk.Configure("", "service: ignored\n", "file")) << c.name;
    EXPECT_THAT(pdh().LivePaths(), ElementsAre("\\Process(_Total)\\Handle Count")) << "only the total is asked";
    // Instances and read status change only after Configure, so the counter has opened normally
    // and the case exercises Run alone.
    pdh().SetInstances("Process", c.instances);
    if (c.readFails) {
      pdh().SetValueStatus("Process", "_Total", "Handle Count", platform::pdh::PDH_INVALID_DATA,
                           platform::pdh::PDH_CSTATUS_INVALID_DATA);
    }
    auto err = chk.Run();
    EXPECT_EQ(static_cast<bool>(err), c.readFails) << c.name;
    EXPECT_EQ(Gauges(*sender), c.want) << c.name;
    // A failed read returns before the commit, hence no commits and an empty gauge list.
    EXPECT_EQ(sender->Commits(), c.readFails ? 0 : 1) << c.name;
    EXPECT_EQ(sender->Service(), "") << "init_config's service is not read";
    if (c.readFails) {
      EXPECT_THAT(Logged(), Contains(HasSubstr("Error getting handle value "))) << c.name;
    }
  }
}

}  // namespace
}  // namespace kelvane::collector::corechecks::system::filehandles
