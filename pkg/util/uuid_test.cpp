#include "pkg/util/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace kelvane::util {
namespace {

TEST(UUID, VersionFourTextFormAndNoRepeats) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; i++) {
    const std::string id = NewRandomUUID();
    ASSERT_TRUE(IsRandomUUID(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(UUID, RecognisesOnlyTheVersionFourForm) {
  struct Case {
    const char* text;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {"3f2b8c1e-9a4d-4f6e-b1c2-7d8e9f0a1b2c", true},
           {"3f2b8c1e-9a4d-1f6e-b1c2-7d8e9f0a1b2c", false},  // version 1
           {"3f2b8c1e-9a4d-4f6e-c1c2-7d8e9f0a1b2c", false},  // other variant
           {"3F2B8C1E-9A4D-4F6E-B1C2-7D8E9F0A1B2C", false},  // upper case
           {"3f2b8c1e9a4d4f6eb1c27d8e9f0a1b2c", false},
           {"", false},
       }) {
    EXPECT_EQ(IsRandomUUID(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace kelvane::util
