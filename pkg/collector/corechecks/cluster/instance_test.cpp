#include "pkg/collector/corechecks/cluster/instance.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kelvane::collector::corechecks::cluster {
namespace {

// true/yes/on and false/no/off in any case, and no other word: an error
// leaves the field as it was.
TEST(ReadBoolTest, TheSixWordsInAnyCase) {
  struct Case {
    std::string text;
    std::optional<bool> want;  // none: an error
  } cases[] = {{"true", true}, {"TRUE", true}, {"yEs", true}, {"On", true},  {"false", false},
               {"No", false},  {"OFF", false}, {"1", {}},     {"0", {}},     {"t", {}},
               {"y", {}},      {"n", {}},      {"", {}},      {"enable", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    auto doc = util::ParseYaml("k: \"" + c.text + "\"\n");
    ASSERT_TRUE(doc) << doc.error().message();
    const util::YamlNode* n = doc->Find("k");
    ASSERT_NE(n, nullptr);
    for (bool before : {false, true}) {
      bool out = before;
      util::Error err = ReadBool(*n, "k", out);
      if (c.want) {
        EXPECT_FALSE(err) << err.message();
        EXPECT_EQ(out, *c.want);
      } else {
        EXPECT_EQ(err.message(), "yaml: cannot read k as a boolean");
        EXPECT_EQ(out, before);
      }
    }
  }
}

}  // namespace
}  // namespace kelvane::collector::corechecks::cluster
