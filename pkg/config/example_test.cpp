// dist/kelvane.yaml.example shows each setting it names with its default:
// every key it names is a key of the table, and reading the example's
// settings (uncommented) into a fresh configuration changes no value.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/config/keys.h"

namespace kelvane::config {
namespace {

struct Example {
  std::string settings;           // the "# " lines, uncommented
  std::vector<std::string> keys;  // the dotted keys they give a value
};

// Settings are the lines "# <yaml>"; "##" lines (at any depth) explain.
Example ReadExample(std::istream& in) {
  static const std::regex kSetting(R"(^( *)([A-Za-z_][A-Za-z0-9_]*):(.*)$)");
  Example ex;
  std::vector<std::pair<size_t, std::string>> parents;  // indentation, name
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("# ")) continue;
    const std::string yaml = line.substr(2);
    if (yaml.find_first_not_of(' ') == std::string::npos || yaml.substr(yaml.find_first_not_of(' ')).starts_with("##")) {
      continue;
    }
    ex.settings += yaml + "\n";
    std::smatch m;
    if (!std::regex_match(yaml, m, kSetting)) continue;  // list items and the like
    const size_t indent = m[1].length();
    while (!parents.empty() && parents.back().first >= indent) parents.pop_back();
    std::string key;
    for (const auto& [_, name] : parents) key += name + ".";
    key += m[2].str();
    if (m[3].str().find_first_not_of(' ') == std::string::npos) {
      parents.emplace_back(indent, m[2].str());
    } else {
      ex.keys.push_back(key);
    }
  }
  return ex;
}

TEST(ExampleConfigTest, EveryNamedKeyIsKnownWithItsDefault) {
  const char* src = std::getenv("KELVANE_SOURCE");
  ASSERT_NE(src, nullptr) << "KELVANE_SOURCE names the checkout (ctest sets it)";
  std::ifstream in(std::string(src) + "/dist/kelvane.yaml.example");
  ASSERT_TRUE(in) << "dist/kelvane.yaml.example is missing";
  const Example ex = ReadExample(in);
  ASSERT_GE(ex.keys.size(), 20u) << "the example's settings were not found";

  std::set<std::string> known;
  for (const auto& e : CoreKeyEntries()) known.insert(e.key);

  auto defaults = NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
  InitConfig(*defaults);
  auto example = NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
  InitConfig(*example);
  example->SetConfigType("yaml");
  std::istringstream settings(ex.settings);
  ASSERT_FALSE(example->ReadConfig(settings)) << ex.settings;

  for (const auto& key : ex.keys) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(known.contains(key)) << "not a configuration key";
    const Value want = defaults->Get(key);
    const Value got = example->Get(key);
    if (want.IsNone()) {
      // A key with no default reads as empty.
      EXPECT_EQ(got.String(), "");
    } else {
      EXPECT_EQ(got, want) << "example: " << got.String() << ", default: " << want.String();
    }
  }
}

TEST(ExampleConfigTest, ReadsNestedSettingsAndSkipsProse) {
  std::istringstream in(
      "## prose\n# top: 1\n# apm_config:\n#   ## prose inside\n#   enabled: true\n#   sub:\n#     deep: x\n"
      "# tags: []\n#   - item\nplain: 2\n");
  const Example ex = ReadExample(in);
  EXPECT_EQ(ex.keys, (std::vector<std::string>{"top", "apm_config.enabled", "apm_config.sub.deep", "tags"}));
  EXPECT_EQ(ex.settings, "top: 1\napm_config:\n  enabled: true\n  sub:\n    deep: x\ntags: []\n  - item\n");
}

}  // namespace
}  // namespace kelvane::config
