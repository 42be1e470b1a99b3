/*
 * Checks that TimeFactor uses a positive finite number from the environment and otherwise falls
 * back to the build's own factor, and that Scaled multiplies by it. The variable is shared by the
 * whole process, so its earlier value is saved first and put back at the end.
 */
#include "pkg/util/time_factor_testutil.h"

#include <stdlib.h>

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kelvane::testutil {
namespace {

// The build's own factor when the suite sets none (or one that is no
// positive number).
double Default() {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  return 4;
#else
  return 1;
#endif
}

TEST(TimeFactor, ARealNumberOfTheSuiteOrTheBuildsOwn) {
  const char* saved = std::getenv("KELVANE_TIME_FACTOR");
  // Copied into a string, since the pointer from getenv may not survive the setenv calls below.
  const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
  struct Case {
    const char* value;
    double want;  // 0: the build's own
  } cases[] = {{"1.5", 1.5}, {"3", 3}, {"0.25", 0.25}, {"", 0}, {"0", 0}, {"-2", 0}, {"x", 0}, {"2x", 0}, {"inf", 0}};
  for (const Case& c : cases) {
    ASSERT_EQ(::setenv("KELVANE_TIME_FACTOR", c.value, 1), 0);
    const double want = c.want > 0 ? c.want : Default();
    EXPECT_DOUBLE_EQ(TimeFactor(), want) << c.value;
  }
  ASSERT_EQ(::setenv("KELVANE_TIME_FACTOR", "1.5", 1), 0);
  EXPECT_EQ(Scaled(std::chrono::milliseconds(200)), std::chrono::milliseconds(300));
  if (before) {
    ::setenv("KELVANE_TIME_FACTOR", before->c_str(), 1);
  } else {
    ::unsetenv("KELVANE_TIME_FACTOR");
  }
}

}  // namespace
}  // namespace kelvane::testutil
