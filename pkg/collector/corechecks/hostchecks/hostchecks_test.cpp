/*
 * Confirms that one registration call makes the built-in host checks available by name, and that
 * each factory builds a check carrying that name.
 */
#include "pkg/collector/corechecks/hostchecks/hostchecks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/collector/corechecks/checkbase.h"

namespace kelvane::collector::corechecks::hostchecks {
namespace {

using ::testing::IsSupersetOf;

TEST(HostChecksTest, AllSevenAreInTheCatalog) {
  RegisterHostChecks();
  // A superset match, because the catalog is shared by the process and may hold other checks.
  EXPECT_THAT(GetRegisteredFactoryKeys(),
              IsSupersetOf({"cpu", "memory", "io", "file_handle", "uptime", "winproc", "ntp"}));
  for (const char* name : {"cpu", "memory", "io", "file_handle", "uptime", "winproc", "ntp"}) {
    auto factory = GetCheckFactory(name);
    ASSERT_TRUE(factory) << name;
    auto c = factory();
    EXPECT_EQ(c->String(), name);
    EXPECT_EQ(c->ID(), name) << "the ID is the name until Configure";
  }
}

}  // namespace
}  // namespace kelvane::collector::corechecks::hostchecks
