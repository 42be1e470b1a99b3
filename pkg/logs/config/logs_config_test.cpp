/*
 * Checks validation, compilation and parsing of log configurations with GoogleTest. Hand-built
 * records go through Validate and the rule functions first, then literal YAML and JSON go through
 * the parsers, and a fixture feeds GlobalProcessingRules from a file, the environment or a direct
 * setting. Errors are compared by their full message, or by prefix where the rest comes from a
 * decoder. The fixture's environment variable is shared by the whole process, so it is removed
 * after each of its tests.
 */
#include "pkg/logs/config/logs_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>

#include "pkg/config/config.h"

namespace kelvane::logs::config {
namespace {

// Leaves the rule as decoding would: Regex is null and no template exists until a validate or
// compile call.
ProcessingRule Rule(std::string type, std::string name, std::string pattern, std::string placeholder = "") {
  ProcessingRule r;
  r.Type = std::move(type);
  r.Name = std::move(name);
  r.Pattern = std::move(pattern);
  r.ReplacePlaceholder = std::move(placeholder);
  return r;
}

// An empty `want` stands for success, as an error that is not set has an empty message.
TEST(LogsConfigTest, ValidateSources) {
  struct Case {
    std::string type, path, start;
    int64_t port;
    std::string want;
  };
  // "Beginning" with a capital fails for a file but passes for tcp, because the start position is
  // checked for file sources only. A wildcard path is refused with both beginning modes and
  // accepted with "forceEnd", "end" or no mode.
  const Case cases[] = {
      {"", "", "", 0, "a config must have a type"},
      {"file", "", "", 0, "file source must have a path"},
      {"file", "/var/log/*.log", "beginning", 0,
       "tailing from the beginning is not supported for wildcard path /var/log/*.log"},
      {"file", "/var/log/a?.log", "forceBeginning", 0,
       "tailing from the beginning is not supported for wildcard path /var/log/a?.log"},
      {"file", "/var/log/[ab].log", "end", 0, ""},
      {"file", "/var/log/*.log", "forceEnd", 0, ""},
      {"file", "/var/log/*.log", "", 0, ""},
      {"file", "/var/log/a.log", "beginning", 0, ""},
      {"file", "/var/log/a.log", "Beginning", 0, "invalid tailing mode 'Beginning' for /var/log/a.log"},
      {"tcp", "", "Beginning", 10514, ""},
      {"tcp", "", "", 0, "tcp source must have a port"},
      {"udp", "", "", 0, "udp source must have a port"},
      {"docker", "", "", 0, ""},
      {"journald", "", "", 0, ""},
  };
  for (const auto& c : cases) {
    LogsConfig lc;
    lc.Type = c.type;
    lc.Path = c.path;
    lc.TailingMode = c.start;
    lc.Port = c.port;
    EXPECT_EQ(lc.Validate().message(), c.want) << c.type << " " << c.path << " " << c.start;
  }
}

TEST(LogsConfigTest, ValidateRulesInOrder) {
  struct Case {
    ProcessingRule rule;
    std::string want;
  };
  std::string huge;
  // Each repetition is valid by itself; 500 of them in a row are meant to exceed the memory budget
  // of Regex, so the failure comes from size and not from syntax.
  for (int i = 0; i < 500; i++) huge += "\\w{1000}";
  // The rows follow the order of the checks: the second lacks both a name and a pattern, and the
  // name is what gets reported. The backreference and the two lookarounds are syntax that RE2 does
  // not support.
  const Case cases[] = {
      {Rule("", "", ""), "all processing rules must have a name"},
      {Rule("mask_sequences", "", ""), "all processing rules must have a name"},
      {Rule("", "r1", "x"), "type must be set for processing rule `r1`"},
      {Rule("drop_it", "r1", "x"), "type drop_it is not supported for processing rule `r1`"},
      {Rule("mask_sequences", "r1", ""), "no pattern provided for processing rule: r1"},
      {Rule("exclude_at_match", "r1", "(a)\\1"), "invalid pattern (a)\\1 for processing rule: r1"},
      {Rule("include_at_match", "r1", "foo(?=bar)"), "invalid pattern foo(?=bar) for processing rule: r1"},
      {Rule("include_at_match", "r1", "(?<!a)b"), "invalid pattern (?<!a)b for processing rule: r1"},
      {Rule("exclude_at_match", "r1", "[unclosed"), "invalid pattern [unclosed for processing rule: r1"},
      {Rule("exclude_at_match", "big", huge), "invalid pattern " + huge + " for processing rule: big"},
      {Rule("multi_line", "ml", "\\d{4}-"), ""},
      {Rule("mask_sequences", "m", "\\d+", "X"), ""},
  };
  for (const auto& c : cases) {
    // Validation stores the compiled expression in the rule, so it works on a copy of the constant
    // case.
    ProcessingRules rules{c.rule};
    // The label is cut to 40 characters because the huge pattern has 500 * 8 = 4000.
    EXPECT_EQ(ValidateProcessingRules(rules).message(), c.want) << c.rule.Pattern.substr(0, 40);
  }
  ProcessingRules none;
  // An error converts to false when there is none, so EXPECT_FALSE means success here and in the
  // tests below.
  EXPECT_FALSE(ValidateProcessingRules(none));
  // The first failing rule of a list is the one reported.
  ProcessingRules two{Rule("exclude_at_match", "ok", "a"), Rule("exclude_at_match", "bad", "")};
  EXPECT_EQ(ValidateProcessingRules(two).message(), "no pattern provided for processing rule: bad");
}

// "xb" is the telling case: an expression built as "^a|b" would match it, while "^(?:a|b)" does
// not.
TEST(LogsConfigTest, MultiLineAnchorsEveryAlternative) {
  ProcessingRules rules{Rule("multi_line", "ml", "a|b")};
  // ASSERT rather than EXPECT, since Regex is dereferenced below and would be null after a
  // failure.
  ASSERT_FALSE(ValidateProcessingRules(rules));
  ASSERT_FALSE(CompileProcessingRules(rules));
  const auto& re = *rules[0].Regex;
  EXPECT_TRUE(re.Match("a line"));
  EXPECT_TRUE(re.Match("b line"));
  EXPECT_FALSE(re.Match("xb"));
  EXPECT_FALSE(re.Match("xa"));
  EXPECT_FALSE(re.Match(" a"));
}

TEST(LogsConfigTest, CompileSetsPlaceholderAndKeepsCompiledRules) {
  LogsConfig lc;
  lc.Type = "docker";
  lc.ProcessingRules = {Rule("mask_sequences", "m", "(\\d{4})-\\d{4}", "$1-XXXX"),
                        Rule("exclude_at_match", "e", "debug")};
  ASSERT_FALSE(lc.Validate());
  const auto& mask = lc.ProcessingRules[0];
  // Validation alone never fills Placeholder, so this shows that Validate also ran the compile
  // pass.
  EXPECT_EQ(mask.Placeholder, "$1-XXXX");
  ASSERT_TRUE(mask.Regex);
  // Comparing addresses shows whether a new expression was built, which comparing match results
  // could not.
  const Regex* first = mask.Regex.get();
  const Regex* second = lc.ProcessingRules[1].Regex.get();
  // Validating again (scheduler, then registry) compiles nothing anew.
  ASSERT_FALSE(lc.Validate());
  EXPECT_EQ(lc.ProcessingRules[0].Regex.get(), first);
  EXPECT_EQ(lc.ProcessingRules[1].Regex.get(), second);
  // A changed pattern is compiled again.
  lc.ProcessingRules[1].Pattern = "info";
  ASSERT_FALSE(lc.Validate());
  // The new expression is created while the rule still owns the old one, so the two addresses must
  // differ.
  EXPECT_NE(lc.ProcessingRules[1].Regex.get(), second);
  EXPECT_TRUE(lc.ProcessingRules[1].Regex->Match("an info line"));
}

TEST(LogsConfigTest, TailingModes) {
  struct Case {
    std::string name;
    TailingMode mode;
    bool found;
  };
  const Case cases[] = {
      {"forceBeginning", TailingMode::ForceBeginning, true},
      {"forceEnd", TailingMode::ForceEnd, true},
      {"beginning", TailingMode::Beginning, true},
      {"end", TailingMode::End, true},
      {"Beginning", TailingMode::End, false},
      {"", TailingMode::End, false},
  };
  for (const auto& c : cases) {
    auto [mode, found] = TailingModeFromString(c.name);
    EXPECT_EQ(mode, c.mode) << c.name;
    EXPECT_EQ(found, c.found) << c.name;
    // Only a found name survives the round trip: "Beginning" falls back to End, whose name is
    // "end".
    if (found) {
      EXPECT_EQ(String(mode), c.name);
    }
  }
  // 7 lies past the four names of the table.
  EXPECT_EQ(String(static_cast<TailingMode>(7)), "");
  EXPECT_TRUE(ContainsWildcard("/a/*.log"));
  EXPECT_TRUE(ContainsWildcard("/a/[x].log"));
  EXPECT_TRUE(ContainsWildcard("/a/?.log"));
  EXPECT_FALSE(ContainsWildcard("/a/b.log"));
}

TEST(LogsConfigTest, ParseYAML) {
  auto one = ParseYAML("logs:\n  - type: file\n    path: /var/log/app.log\n");
  ASSERT_TRUE(one) << one.error().message();
  ASSERT_EQ(one->size(), 1u);
  // The reference points into a record owned by `one`, which therefore has to stay alive for the
  // checks below.
  const LogsConfig& c = *(*one)[0];
  EXPECT_EQ(c.Type, "file");
  EXPECT_EQ(c.Path, "/var/log/app.log");
  EXPECT_EQ(c.Service, "");
  EXPECT_EQ(c.Port, 0);
  EXPECT_TRUE(c.Tags.empty());
  EXPECT_TRUE(c.ProcessingRules.empty());

  // The key "SourceCategory" still reaches the field declared as "sourcecategory", so letter case
  // in keys does not matter on this path. The placeholder is quoted because a bare [X] would be a
  // YAML list, while the unquoted pattern keeps its backslash.
  auto full = ParseYAML(
      "init_config:\nlogs:\n  - type: tcp\n    port: 10514\n    service: web\n    SourceCategory: http\n"
      "    start_position: end\n    tags: [\"a:1\", \"b:2\"]\n    log_processing_rules:\n"
      "      - type: mask_sequences\n        name: cards\n        replace_placeholder: \"[X]\"\n"
      "        pattern: \\d{16}\n");
  ASSERT_TRUE(full) << full.error().message();
  ASSERT_EQ(full->size(), 1u);
  const LogsConfig& f = *(*full)[0];
  EXPECT_EQ(f.Port, 10514);
  EXPECT_EQ(f.Service, "web");
  EXPECT_EQ(f.SourceCategory, "http");
  EXPECT_EQ(f.TailingMode, "end");
  EXPECT_EQ(f.Tags, (std::vector<std::string>{"a:1", "b:2"}));
  ASSERT_EQ(f.ProcessingRules.size(), 1u);
  EXPECT_EQ(f.ProcessingRules[0].ReplacePlaceholder, "[X]");
  EXPECT_EQ(f.ProcessingRules[0].Pattern, "\\d{16}");

  // A check file without a `logs` section is valid and gives no records.
  auto none = ParseYAML("init_config:\ninstances: []\n");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Broken syntax fails in ReadConfig with "could not decode"; a well-formed document whose value
  // does not fit its field, such as a port of "many", fails in UnmarshalKey with "could not
  // parse".
  auto bad = ParseYAML("logs: [\n  - : :\n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("could not decode YAML logs config: ")) << bad.error().message();
  auto wrong = ParseYAML("logs:\n  - type: tcp\n    port: many\n");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().message().starts_with("could not parse YAML logs config: ")) << wrong.error().message();
}

TEST(LogsConfigTest, ParseJSON) {
  auto got = ParseJSON(R"([{"type":"docker","service":"web","source":"nginx","tags":["env:prod"],)"
                       R"("log_processing_rules":[{"type":"exclude_at_match","name":"e","pattern":"health"}]}])");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0]->Service, "web");
  EXPECT_EQ((*got)[0]->Source, "nginx");
  ASSERT_EQ((*got)[0]->ProcessingRules.size(), 1u);
  EXPECT_EQ((*got)[0]->ProcessingRules[0].Name, "e");
  // Parsing does not check the record, so validation is a separate call.
  EXPECT_FALSE((*got)[0]->Validate());

  // 100000 levels are far beyond the limit of 64, so the text is refused by the depth check and
  // not by the parser.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // In order: a truncated text, an object in place of a list, an empty text, a port of the wrong
  // type, and the deep nesting.
  for (std::string_view bad : {std::string_view("[{"), std::string_view("{\"type\":\"file\"}"), std::string_view(""),
                               std::string_view("[{\"port\":\"x\"}]"), std::string_view(deep)}) {
    auto r = ParseJSON(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message().starts_with("could not parse JSON logs config: ")) << r.error().message();
  }
}

class GlobalRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The prefix and the replacement of "." by "_" turn logs_config.processing_rules into
    // KEL_LOGS_CONFIG_PROCESSING_RULES, the variable the tests set.
    cfg_ = ::kelvane::config::NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
    cfg_->BindEnv("logs_config.processing_rules");
  }
  void TearDown() override { ::unsetenv("KEL_LOGS_CONFIG_PROCESSING_RULES"); }
  // A failed ASSERT returns from this helper only; the calling test goes on.
  void ReadYAML(const std::string& yaml) {
    cfg_->SetConfigType("yaml");
    std::istringstream in(yaml);
    ASSERT_FALSE(cfg_->ReadConfig(in));
  }
  std::shared_ptr<::kelvane::config::Config> cfg_;
};

// An unset key gives an empty list and not a null pointer, so callers can loop over the result
// directly.
TEST_F(GlobalRulesTest, NoneIsEmpty) {
  auto rules = GlobalProcessingRules(*cfg_);
  ASSERT_TRUE(rules);
  EXPECT_TRUE((*rules)->empty());
}

TEST_F(GlobalRulesTest, FromFileList) {
  // The rules arrive as a structured list here, which takes the DecodeValue branch without passing
  // through JSON text.
  ReadYAML(
      "logs_config:\n  processing_rules:\n    - type: exclude_at_match\n      name: no_debug\n"
      "      pattern: debug\n    - type: multi_line\n      name: ml\n      pattern: \\d{4}\n");
  auto rules = GlobalProcessingRules(*cfg_);
  ASSERT_TRUE(rules) << rules.error().message();
  ASSERT_EQ((*rules)->size(), 2u);
  // The first dereference opens the expected, the second the shared pointer to the list.
  EXPECT_EQ((**rules)[0].Name, "no_debug");
  EXPECT_TRUE((**rules)[0].Regex->Match("a debug line"));
  EXPECT_TRUE((**rules)[1].Regex);
}

TEST_F(GlobalRulesTest, FromEnvironmentJSON) {
  ::setenv("KEL_LOGS_CONFIG_PROCESSING_RULES",
           R"([{"type":"mask_sequences","name":"m","replace_placeholder":"[N]","pattern":"\\d+"}])", 1);
  auto rules = GlobalProcessingRules(*cfg_);
  ASSERT_TRUE(rules) << rules.error().message();
  ASSERT_EQ((*rules)->size(), 1u);
  // Placeholder is set by compilation, so the returned rules are ready for use without another
  // call.
  EXPECT_EQ((**rules)[0].Placeholder, "[N]");
}

TEST_F(GlobalRulesTest, InvalidRuleFailsWholeList) {
  ::setenv(
      "KEL_LOGS_CONFIG_PROCESSING_RULES",
      R"j([{"type":"exclude_at_match","name":"ok","pattern":"a"},{"type":"exclude_at_match","name":"bad","pattern":"(?=x)"}])j",
      1);
  auto rules = GlobalProcessingRules(*cfg_);
  ASSERT_FALSE(rules);
  // The valid first rule does not rescue the list, and the message comes through without a prefix.
  EXPECT_EQ(rules.error().message(), "invalid pattern (?=x) for processing rule: bad");
  ::setenv("KEL_LOGS_CONFIG_PROCESSING_RULES", "[not json", 1);
  EXPECT_FALSE(GlobalProcessingRules(*cfg_));
}

TEST_F(GlobalRulesTest, EmptyTextIsEmpty) {
  // Unlike an unset key, this is a string value; it returns early because the JSON decoder would
  // reject empty text.
  cfg_->Set("logs_config.processing_rules", "");
  auto rules = GlobalProcessingRules(*cfg_);
  ASSERT_TRUE(rules);
  EXPECT_TRUE((*rules)->empty());
}

}  // namespace
}  // namespace kelvane::logs::config
