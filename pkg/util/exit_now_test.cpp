#include "pkg/util/exit_now.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace kelvane::util {
namespace {

TEST(ExitNowTest, EndsWithTheStatusGiven) {
  EXPECT_EXIT(ExitNow(7), ::testing::ExitedWithCode(7), "");
  EXPECT_EXIT(ExitNow(0), ::testing::ExitedWithCode(0), "");
}

#if defined(__SANITIZE_ADDRESS__)
void* volatile gBlock = nullptr;

// Drops the only pointer to a block, in a frame of its own: no copy of it
// stays on the stack the leak check scans.
[[gnu::noinline]] void Leak() {
  gBlock = std::malloc(48);
  gBlock = nullptr;
}

// The leak check runs at this end too, which skips the one at a normal exit.
TEST(ExitNowTest, ALeakFailsTheEndInALeakCheckedBuild) {
  EXPECT_EXIT(
      {
        Leak();
        ExitNow(0);
      },
      ::testing::ExitedWithCode(kLeakExitStatus), "LeakSanitizer: detected memory leaks");
}
#endif

}  // namespace
}  // namespace kelvane::util
