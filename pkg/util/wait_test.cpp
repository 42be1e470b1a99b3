#include "pkg/util/wait.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kelvane::util {
namespace {

TEST(Wait, SleepsForDurationsOfAMicrosecondOrMore) {
  auto start = std::chrono::steady_clock::now();
  Wait(std::chrono::milliseconds(2));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2));
  // Zero and sub-microsecond waits return at once (no lower bound to check).
  Wait(Duration(0));
  Wait(Duration(500));
}

TEST(UIntToFloatPtr, HoldsTheNumber) {
  EXPECT_EQ(UIntToFloatPtr(42).value(), 42.0);
  EXPECT_EQ(UIntToFloatPtr(uint64_t{1} << 53).value(), 9007199254740992.0);
}

}  // namespace
}  // namespace kelvane::util
