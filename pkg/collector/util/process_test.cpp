/*
 * Checks the start time computed from a made-up process folder with known figures, then from the
 * running system for the test's own process.
 */
#include "pkg/collector/util/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace kelvane::collector::collectorutil {
namespace {

TEST(ProcessCreateTime, FromProcFiles) {
  // The pid in the folder name keeps test processes running at once apart.
  auto root = std::filesystem::temp_directory_path() / ("proc-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "42");
  std::ofstream(root / "stat") << "cpu  1 2 3\nbtime 1\nprocesses 9\n";
  // A command name with spaces and parentheses; start time 0 ticks after boot.
  std::ofstream(root / "42" / "stat") << "42 (my (odd) cmd) S 1 42 42 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 0 1 2\n";
  auto t = GetProcessCreateTimeFrom(root.string(), 42);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(*t, 1'000'000'000);  // 1970-01-01 00:00:01 UTC

  // There is no folder for pid 7, so opening its stat file fails.
  EXPECT_FALSE(GetProcessCreateTimeFrom(root.string(), 7).has_value());
  std::filesystem::remove_all(root);

  auto self = GetProcessCreateTime(::getpid());
  ASSERT_TRUE(self.has_value());
  // Holds only if the boot time was added: time since boot alone would be far smaller.
  EXPECT_GT(*self, int64_t{1'600'000'000} * 1'000'000'000);
}

}  // namespace
}  // namespace kelvane::collector::collectorutil
