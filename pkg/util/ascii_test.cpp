#include "pkg/util/ascii.h"

#include <gtest/gtest.h>

namespace kelvane::util {
namespace {

TEST(ParseBoolText, TheTwelveTextsAndNothingElse) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBoolText(t), true) << t;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBoolText(f), false) << f;
  for (std::string_view bad : {"", "yes", "on", "tRUE", "true ", " 1", "01", "2", "-1", "nil"}) {
    EXPECT_EQ(ParseBoolText(bad), std::nullopt) << "'" << bad << "'";
  }
}

}  // namespace
}  // namespace kelvane::util
