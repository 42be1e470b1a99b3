/*
 * Checks how Set splits and trims names and how Has and All read them back; each case replaces the
 * process-wide set left by the one before.
 */
#include "pkg/trace/features/features.h"

#include <gtest/gtest.h>

namespace kelvane::features {
namespace {

TEST(FeaturesTest, SetTrimsNamesAndComparesExactly) {
  struct Case {
    std::string text;
    std::string name;
    bool want;
  };
  const Case cases[] = {
      {" sql_cache , table_names ", "sql_cache", true},
      {" sql_cache , table_names ", "table_names", true},
      {" sql_cache , table_names ", "keep_sql_alias", false},
      {" sql_cache , table_names ", "sql_cache ", false},
      {"SQL_CACHE", "sql_cache", false},
      {"", "sql_cache", false},
      {"", "", true},
      {"a,,b", "", true},
  };
  for (const auto& c : cases) {
    Set(c.text);
    EXPECT_EQ(Has(c.name), c.want) << "text=\"" << c.text << "\" name=\"" << c.name << "\"";
  }
  // Even an empty text stores one name, because Set adds the piece before it tests for a comma.
  Set("");
  EXPECT_EQ(All(), std::vector<std::string>{""});
}

}  // namespace
}  // namespace kelvane::features
