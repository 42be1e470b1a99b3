#include <gtest/gtest.h>

#include "pkg/collector/python/callbacks.h"
#include "pkg/collector/python/python_impl.h"
#include "pkg/config/keys.h"
#include "pkg/trace/obfuscate/obfuscate.h"

namespace kelvane::collector::python {
namespace {

// The callbacks take char* although these tests pass literals, which must not be written to; the
// cast is valid only while the callbacks just read their arguments.
char* Arg(const char* s) { return const_cast<char*>(s); }

// A text handed back by a callback, freed here.
std::optional<std::string> TakeCText(char* text) {
  // Keeps a null result apart from an empty text, so a case can expect "no result" as nullopt.
  if (text == nullptr) return std::nullopt;
  std::string s = text;
  _free(text);
  return s;
}

TEST(ObfuscateSQLCallbackTest, QueriesAndOptions) {
  struct Case {
    const char* query;
    const char* options;
    std::optional<std::string> want;
    std::string wantError;
  };
  // The options "null" and a null replace_digits both act as the default, and unknown keys are
  // ignored. The failing cases cover bad JSON, text after the JSON object, an unclosed string and
  // an empty query.
  const std::vector<Case> cases = {
      {"SELECT * FROM users WHERE id = 42 AND name = 'bob'", nullptr, "SELECT * FROM users WHERE id = ? AND name = ?",
       ""},
      {"SELECT * FROM t1 WHERE a1 = 1", R"({"replace_digits":true})", "SELECT * FROM t? WHERE a? = ?", ""},
      {"SELECT * FROM t1 WHERE a1 = 1", R"({"replace_digits":false})", "SELECT * FROM t1 WHERE a1 = ?", ""},
      {"SELECT * FROM t1 WHERE a1 = 1", "null", "SELECT * FROM t1 WHERE a1 = ?", ""},
      {"SELECT * FROM t1 WHERE a1 = 1", R"({"replace_digits":null,"other":{"x":[1]}})", "SELECT * FROM t1 WHERE a1 = ?",
       ""},
      {"SELECT 1", "not json", std::nullopt, "[json.exception.parse_error.101]"},
      {"SELECT 1", R"({"replace_digits":true} trailing)", std::nullopt, "[json.exception.parse_error.101]"},
      {"SELECT 'x", nullptr, std::nullopt, "at position 10: unexpected EOF in string"},
      {"", nullptr, std::nullopt, "result is empty"},
  };
  for (const auto& c : cases) {
    // Must start as null, since a successful call does not write to it.
    char* error = nullptr;
    auto got = TakeCText(ObfuscateSQL(Arg(c.query), Arg(c.options), &error));
    // Taken in successful cases too, so that an unexpected error text is freed and can be printed.
    auto err = TakeCText(error);
    EXPECT_EQ(got, c.want) << c.query;
    if (c.wantError.empty()) {
      EXPECT_FALSE(err) << c.query << ": " << *err;
    } else {
      ASSERT_TRUE(err) << c.query;
      // Looks for a part of the message only, because the JSON library's errors go on with details
      // that the table leaves out.
      EXPECT_NE(err->find(c.wantError), std::string::npos) << *err;
    }
  }
}

TEST(ObfuscateSQLCallbackTest, ExecPlansWithBuiltInSettings) {
  const char* plan =
      R"j({"Plan":{"Node Type":"Seq Scan","Total Cost":12.5,"Filter":"(name = 'bob'::text)","Plan Rows":3}})j";
  char* error = nullptr;
  EXPECT_EQ(TakeCText(ObfuscateSQLExecPlan(Arg(plan), 0, &error)),
            R"j({"Plan":{"Node Type":"Seq Scan","Total Cost":12.5,"Filter":"( name = ? :: text )","Plan Rows":3}})j");
  EXPECT_EQ(error, nullptr);
  // The same plan normalized: both estimates, 12.5 and 3, become "?", while "Node Type" stays and
  // the filter is treated as SQL in both modes.
  EXPECT_EQ(TakeCText(ObfuscateSQLExecPlan(Arg(plan), 1, &error)),
            R"j({"Plan":{"Node Type":"Seq Scan","Total Cost":"?","Filter":"( name = ? :: text )","Plan Rows":"?"}})j");
  EXPECT_EQ(error, nullptr);
  // The plan breaks off after the colon, so the call must return null and set the error.
  EXPECT_EQ(TakeCText(ObfuscateSQLExecPlan(Arg(R"({"Plan":)"), 0, &error)), std::nullopt);
  EXPECT_EQ(TakeCText(error), "unexpected end of JSON input");
}

TEST(ObfuscateSQLCallbackTest, BuiltInListsAndConfiguredOnes) {
  const auto plain = BuiltInExecPlanSettings(false);
  const auto normalize = BuiltInExecPlanSettings(true);
  // The two sizes differ by the 9 cost and row estimates, 131 - 122. A key added to or removed
  // from a built-in list changes these numbers.
  EXPECT_EQ(plain.KeepValues.size(), 131u);
  EXPECT_EQ(normalize.KeepValues.size(), 122u);
  EXPECT_EQ(plain.ObfuscateSQLValues.size(), 14u);
  EXPECT_EQ(plain.KeepValues.front(), "cost_info");
  EXPECT_EQ(normalize.KeepValues.front(), "access_type");

  struct Case {
    bool enabled;
    std::vector<std::string> keep;
    std::string want;
  };
  const std::vector<Case> cases = {
      // Enabled with its own list: used as configured.
      {true, {"a"}, R"({"a":1,"Total Cost":"?"})"},
      // Keep values given but not enabled: the built-in lists replace them.
      {false, {"a"}, R"({"a":"?","Total Cost":2})"},
  };
  for (const auto& c : cases) {
    // A new configuration for each case, so that no setting carries over from the case before.
    auto cfg = config::NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
    config::InitConfig(*cfg);
    cfg->Set("apm_config.obfuscation.sql_exec_plan.enabled", c.enabled);
    cfg->Set("apm_config.obfuscation.sql_exec_plan.keep_values", cascara::Value(cascara::StringList(c.keep)));
    auto o = MakeCallbackObfuscator(*cfg);
    auto got = o->ObfuscateSQLExecPlan(R"({"a":1,"Total Cost":2})", false);
    ASSERT_TRUE(got) << got.error().message();
    // In the first case the configured list keeps "a", and "Total Cost" is hidden because that
    // list lacks it. In the second the built-in list applies, so the outcome is the reverse.
    EXPECT_EQ(*got, c.want) << c.enabled;
    o->Stop();
  }
}

}  // namespace
}  // namespace kelvane::collector::python
