/*
 * Builds the table from a test setting and compares the tags for exact names, a glob, a role label
 * and labels that must give none.
 */
#include "pkg/util/kubernetes/hostinfo/hostinfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/config/keys.h"

namespace kelvane::hostinfo {
namespace {

using ::testing::UnorderedElementsAre;

TEST(ExtractTags, LabelsToHostTags) {
  auto str = [](const char* s) { return cascara::Value(std::string(s)); };
  config::Global().Set("kubernetes_node_labels_as_tags",
                       cascara::Map{{"Team", str("team")}, {"viz*", str("%%label%%")}, {"cost", str("+cost")}});
  auto table = getLabelsToTags();
  EXPECT_EQ(table["kubernetes.io/role"], "kube_node_role");
  EXPECT_EQ(table["team"], "team");
  // The last case yields nothing: "team" has an empty value, "cost" is mapped with a leading plus
  // and "other" is not in the table.
  struct Case {
    std::map<std::string, std::string> labels;
    std::vector<std::string> want;
  } cases[] = {
      {{{"kubernetes.io/role", "worker"}}, {"kube_node_role:worker"}},
      {{{"node-role.kubernetes.io/master", ""}}, {"kube_node_role:master"}},
      {{{"team", "checkout"}, {"viz_name", "x"}}, {"team:checkout", "viz_name:x"}},
      {{{"team", ""}, {"cost", "high"}, {"other", "y"}}, {}},
  };
  for (const auto& c : cases) {
    auto got = extractTags(c.labels, table);
    // Both sides are sorted, so the order of the tags is not part of the check.
    std::sort(got.begin(), got.end());
    auto want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
  // The configuration is global, so the setting is emptied for whatever runs next.
  config::Global().Set("kubernetes_node_labels_as_tags", cascara::Map{});
}

}  // namespace
}  // namespace kelvane::hostinfo
