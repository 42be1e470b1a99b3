/*
 * Drives the logger with a clock the tests advance by hand and a function that collects lines, so
 * window edges are exact and nothing sleeps.
 */
#include "pkg/trace/logutil/throttled.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvane::trace::logutil {
namespace {

TEST(ThrottledLoggerTest, LetsLimitThroughThenOnePauseNoticePerWindow) {
  std::vector<std::string> lines;
  ThrottledLogger::Clock::time_point now{};
  ThrottledLogger t(
      5, std::chrono::seconds(10), [&](std::string_view s) { lines.emplace_back(s); }, [&] { return now; });
  // The clock runs from 0 to 7 s, all inside one window: e5 is replaced by the notice, e6 and e7
  // vanish.
  for (int i = 0; i < 8; i++) {
    t.Write("e" + std::to_string(i));
    now += std::chrono::seconds(1);
  }
  const std::vector<std::string> firstWindow = {"e0", "e1", "e2",
                                                "e3", "e4", "Too many similar messages, pausing up to 10s..."};
  EXPECT_EQ(lines, firstWindow);
  // 10 s after the window's first message, a new window begins.
  lines.clear();
  // Exactly 10 s counts as ended, since the window test is >=.
  now = ThrottledLogger::Clock::time_point{} + std::chrono::seconds(10);
  t.Write("%s%d not a format");
  EXPECT_EQ(lines, std::vector<std::string>{"%s%d not a format"});
}

TEST(ThrottledLoggerTest, WarningsShareTheWindow) {
  std::vector<std::string> lines;
  ThrottledLogger::Clock::time_point now{};
  ThrottledLogger t(
      2, std::chrono::seconds(10), [&](std::string_view s) { lines.emplace_back(s); }, [&] { return now; });
  t.Warn("w1");
  t.Write("e1");
  t.Warn("w2");
  t.Warn("w3");
  // w2 is the third message, so it becomes the notice.
  EXPECT_EQ(lines, (std::vector<std::string>{"w1", "e1", "Too many similar messages, pausing up to 10s..."}));
}

}  // namespace
}  // namespace kelvane::trace::logutil
