/*
 * Feeds label maps to extractTemplatesFromMap and checks the configurations and error texts that
 * come back. A table covers the accepted and rejected shapes; two further tests check how errors
 * are nested and how the kept JSON is written out again. Wording that comes from the JSON parser
 * is not compared, only the prefixes in front of it.
 */
#include "pkg/autodiscovery/providers/templates.h"

#include <gtest/gtest.h>

namespace kelvane::providers {
namespace {

// Ends in a dot because keys are built by plain joining: the log key becomes
// "com.kelvane.ad.logs".
const std::string p = "com.kelvane.ad.";

std::vector<std::string> Messages(const std::vector<util::Error>& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e.message());
  return out;
}

// The cases the kubelet provider's table leaves out, and the values as Go's
// %v prints them inside the nested errors.
TEST(ContainerLabelTemplates, EdgeCases) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> labels;
    size_t checks;
    bool logs;
    // An empty list here means the errors are not compared, not that none are expected: "both
    // parts broken" yields two.
    std::vector<std::string> errors;
  };
  // The first two cases fail inside buildTemplates, which logs and returns nothing: "[[]]" decodes
  // to no lists against one name, and "[[{},{}]]" has the right length but holds two init objects
  // for one check.
  const Case cases[] = {
      {"empty instance list adds nothing",
       {{p + "check_names", R"(["a"])"}, {p + "init_configs", "[{}]"}, {p + "instances", "[[]]"}},
       0,
       false,
       {}},
      {"init config of two objects",
       {{p + "check_names", R"(["a"])"}, {p + "init_configs", "[[{},{}]]"}, {p + "instances", "[{}]"}},
       0,
       false,
       {}},
      {"check names not JSON, logs still read",
       {{p + "check_names", "[nope"}, {p + "logs", R"([{"service":"s"}])"}},
       0,
       true,
       {}},
      {"instance is a number",
       {{p + "check_names", R"(["a"])"}, {p + "init_configs", "[{}]"}, {p + "instances", "[1000000]"}},
       0,
       false,
       {"could not extract checks config: in instances: failed to decode JSON Object '1e+06' to integration.Data "
        "struct: found non JSON object type, value is: '1e+06'"}},
      {"logs object printed as a map",
       {{p + "logs", R"({"b":[1,"x"],"a":null})"}},
       0,
       false,
       {"could not extract logs config: invalid format, expected an array, got: 'map[a:<nil> b:[1 x]]'"}},
      {"instances not JSON",
       {{p + "check_names", R"(["a"])"}, {p + "init_configs", "[{}]"}, {p + "instances", "{"}},
       0,
       false,
       {}},
      {"instances missing",
       {{p + "check_names", R"(["a"])"}, {p + "init_configs", "[{}]"}},
       0,
       false,
       {"could not extract checks config: missing instances key"}},
      {"both parts broken", {{p + "check_names", ""}, {p + "logs", "[x"}}, 0, false, {}},
  };
  for (const auto& c : cases) {
    auto [configs, errs] = extractTemplatesFromMap("docker://abc", c.labels, p);
    size_t checks = 0;
    bool logs = false;
    for (const auto& cfg : configs) {
      EXPECT_EQ(cfg.ADIdentifiers, std::vector<std::string>{"docker://abc"}) << c.name;
      // A configuration with a logs value counts as the log template, any other as a check.
      if (cfg.LogsConfig) {
        logs = true;
      } else {
        ++checks;
      }
    }
    EXPECT_EQ(checks, c.checks) << c.name;
    EXPECT_EQ(logs, c.logs) << c.name;
    if (!c.errors.empty()) {
      EXPECT_EQ(Messages(errs), c.errors) << c.name;
    }
  }
}

TEST(ContainerLabelTemplates, NestedErrorsOfUndecodableValues) {
  // "[]" is a valid logs value, so the single error expected must come from check_names.
  auto names = extractTemplatesFromMap("x", {{p + "check_names", "[nope"}, {p + "logs", "[]"}}, p);
  ASSERT_EQ(names.errors.size(), 1u);
  EXPECT_TRUE(names.errors[0].message().starts_with("could not extract checks config: in check_names: "))
      << names.errors[0].message();
  auto inst = extractTemplatesFromMap(
      "x", {{p + "check_names", R"(["a"])"}, {p + "init_configs", "[{}]"}, {p + "instances", "{"}}, p);
  ASSERT_EQ(inst.errors.size(), 1u);
  EXPECT_TRUE(
      inst.errors[0].message().starts_with("could not extract checks config: in instances: failed to unmarshal JSON: "))
      << inst.errors[0].message();
  auto both = extractTemplatesFromMap("x", {{p + "check_names", ""}, {p + "logs", "[x"}}, p);
  // The check error comes first. Its text is compared in full because the empty value is refused
  // before parsing, while the logs error ends in the parser's own words.
  ASSERT_EQ(both.errors.size(), 2u);
  EXPECT_EQ(both.errors[0].message(), "could not extract checks config: in check_names: check_names is empty");
  EXPECT_TRUE(both.errors[1].message().starts_with("could not extract logs config: in logs: "));
}

TEST(ContainerLabelTemplates, DataReencodedWithSortedKeys) {
  auto [configs, errs] = extractTemplatesFromMap("x",
                                                 {{p + "check_names", R"(["a"])"},
                                                  {p + "init_configs", R"([{ "z" : 1 , "a" : {"y":2,"b":3} }])"},
                                                  {p + "instances", R"([{"url":"http://h:%%port%%/","tags":["t:1"]}])"},
                                                  {p + "logs", R"([ {"source":"s", "service":"v"} ])"}},
                                                 p);
  ASSERT_TRUE(errs.empty());
  // One check and one log template, in that order, so index 1 below is the log template.
  ASSERT_EQ(configs.size(), 2u);
  // Spaces are gone and keys are sorted at both levels, because the data is dumped from the parsed
  // value.
  EXPECT_EQ(configs[0].InitConfig.str(), R"({"a":{"b":3,"y":2},"z":1})");
  // The %%port%% variable passes through unchanged; extraction does not resolve it.
  EXPECT_EQ(configs[0].Instances[0].str(), R"({"tags":["t:1"],"url":"http://h:%%port%%/"})");
  EXPECT_EQ(configs[1].LogsConfig->str(), R"([{"service":"v","source":"s"}])");
}

}  // namespace
}  // namespace kelvane::providers
