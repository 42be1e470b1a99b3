/*
 * Checks how version texts are read, refused and printed, and that the build's stamped texts can
 * be read. Accepted texts go through New, then the whole record and its printed forms are
 * compared; refused ones must give one fixed message.
 */
#include "pkg/version/version.h"

#include <gtest/gtest.h>

#include <limits>

namespace kelvane::version {
namespace {

TEST(New, Accepted) {
  struct Case {
    const char* text;
    const char* commit;
    Version want;
    const char* numberAndPre;
    const char* full;
  };
  // Printing need not return the text that was read: numbers are held as integers, so leading
  // zeros vanish and an oversized number prints as the 64-bit maximum.
  const Case cases[] = {
      {"7.1.0", "", {7, 1, 0, "", "", ""}, "7.1.0", "7.1.0"},
      {"7.1.0", "abc12", {7, 1, 0, "", "", "abc12"}, "7.1.0", "7.1.0+commit.abc12"},
      {"7.1.0-rc.1-fix", "", {7, 1, 0, "rc.1-fix", "", ""}, "7.1.0-rc.1-fix", "7.1.0-rc.1-fix"},
      {"7.1.0+a+b", "", {7, 1, 0, "", "a+b", ""}, "7.1.0", "7.1.0+a+b"},
      {"7.1.0-rc.1+b", "", {7, 1, 0, "rc.1", "b", ""}, "7.1.0-rc.1", "7.1.0-rc.1+b"},
      {"7.1.0-rc.1+git.5", "abc12", {7, 1, 0, "rc.1", "git.5", "abc12"}, "7.1.0-rc.1",
       "7.1.0-rc.1+git.5.commit.abc12"},
      {"7.1.0-a+b-c", "", {7, 1, 0, "a", "b-c", ""}, "7.1.0-a", "7.1.0-a+b-c"},
      {"0010.02.3", "", {10, 2, 3, "", "", ""}, "10.2.3", "10.2.3"},
      {"99999999999999999999.0.1", "", {std::numeric_limits<int64_t>::max(), 0, 1, "", "", ""},
       "9223372036854775807.0.1", "9223372036854775807.0.1"},
  };
  for (const auto& c : cases) {
    auto v = New(c.text, c.commit);
    // Stops the test before the dereference below, which needs a value.
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().message();
    EXPECT_EQ(*v, c.want) << c.text;
    EXPECT_EQ(v->GetNumberAndPre(), c.numberAndPre) << c.text;
    EXPECT_EQ(v->String(), c.full) << c.text;
  }
  EXPECT_EQ(New("7.1.0-rc.1+b", "")->GetNumber(), "7.1.0");
}

TEST(New, Refused) {
  // Near misses: a sign with no label after it, characters around a valid version, a number too
  // few or too many. In "7.1.0-rc+" the match ends before the "+", so it does not cover the text.
  for (const char* text : {"", "7.1.0-", "7.1.0+", "v7.1.0", " 7.1.0", "7.1.0 ", "7.1.0\n", "1.2.3.4", "1.2",
                           "1.2.x", "-1.2.3", "7.1.0-rc+", "1.2.3 garbage", "\xff.1.2"}) {
    auto v = New(text, "abc");
    ASSERT_FALSE(v.has_value()) << text;
    EXPECT_EQ(v.error().message(), "Version string has wrong format") << text;
  }
}

TEST(BuildStamp, EmptyVersionBecomesDefault) {
  EXPECT_EQ(StampedVersionOrDefault(""), "6.0.0");
  EXPECT_EQ(StampedVersionOrDefault("2.19.1"), "2.19.1");
  EXPECT_EQ(New(StampedVersionOrDefault(""), "")->String(), "6.0.0");
}

TEST(BuildStamp, AgentReadsTheStampedTexts) {
  ASSERT_FALSE(BuildVersion.empty());
  auto v = Agent();
  ASSERT_TRUE(v.has_value()) << v.error().message();
  // Holds only for a stamp without metadata or leading zeros, as GetNumberAndPre prints neither.
  EXPECT_EQ(v->GetNumberAndPre(), BuildVersion);
  EXPECT_EQ(v->Commit, BuildCommit);
}

}  // namespace
}  // namespace kelvane::version
