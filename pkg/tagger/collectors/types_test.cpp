/*
 * Runs a table of texts through the cardinality parser, covering mixed case, the short form and
 * rejected input, then checks the name given to an out-of-range value.
 */
#include "pkg/tagger/collectors/types.h"

#include <gtest/gtest.h>

namespace kelvane::tagger::collectors {
namespace {

TEST(StringToTagCardinality, Cases) {
  struct Case {
    std::string in;
    TagCardinality want;
    // Empty means the parse must succeed; otherwise the exact message is compared and `want` is
    // not looked at.
    std::string err;
  };
  const std::vector<Case> cases{
      {"HIGH", HighCardinality, ""},
      {"Orch", OrchestratorCardinality, ""},
      {"orchestrator", OrchestratorCardinality, ""},
      {"low", LowCardinality, ""},
      {"medium", LowCardinality, "unsupported value medium received for tag cardinality"},
      {"", LowCardinality, "unsupported value  received for tag cardinality"},
  };
  for (const auto& c : cases) {
    auto r = StringToTagCardinality(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
  EXPECT_EQ(TagCardinalityToString(7), "unknown");
}

}  // namespace
}  // namespace kelvane::tagger::collectors
