/*
 * Checks that one registration call puts the container checks in the catalog and that their
 * factories build checks with the expected name, ID and interval.
 */
#include "pkg/collector/corechecks/containers/containers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/collector/corechecks/checkbase.h"

namespace kelvane::collector::corechecks::containers {
namespace {

TEST(ContainerChecksTest, TheThreeAreInTheCatalog) {
  RegisterContainerChecks();
  // A superset match tolerates other checks in the catalog.
  EXPECT_THAT(GetRegisteredFactoryKeys(), ::testing::IsSupersetOf({"docker", "containerd", "container"}));
  for (const char* name : {"docker", "containerd", "container"}) {
    auto factory = GetCheckFactory(name);
    // Stops the test before an empty factory is called.
    ASSERT_TRUE(factory) << name;
    auto c = factory();
    EXPECT_EQ(c->String(), name);
    EXPECT_EQ(c->ID(), name);
    EXPECT_EQ(c->Interval(), std::chrono::seconds(40));
  }
}

}  // namespace
}  // namespace kelvane::collector::corechecks::containers
