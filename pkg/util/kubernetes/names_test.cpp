/*
 * Runs one table of names through both checks, covering empty input, misplaced hyphens, upper
 * case, path-like text and the length limit.
 */
#include "pkg/util/kubernetes/names.h"

#include <string>

#include <gtest/gtest.h>

namespace kelvane::kubernetes {
namespace {

TEST(NamesTest, LabelsAndSubdomains) {
  struct Case {
    std::string name;
    bool label, subdomain;
  } cases[] = {
      {"default", true, true},         {"db-creds", true, true},     {"db.creds", false, true},
      {"", false, false},              {"-db", false, false},        {"db-", false, false},
      {"Db", false, false},            {"a..b", false, false},       {"../x", false, false},
      {"x%2Fy", false, false},         {std::string(63, 'a'), true, true},
      {std::string(64, 'a'), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsDNS1123Label(c.name), c.label) << c.name;
    EXPECT_EQ(IsDNS1123Subdomain(c.name), c.subdomain) << c.name;
  }
}

}  // namespace
}  // namespace kelvane::kubernetes
