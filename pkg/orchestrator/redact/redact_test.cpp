/*
 * Pins down which command-line parts and environment values are masked, and the exact shape of the
 * list that comes back. The tables run against a scrubber with the default words; custom words get
 * a scrubber of their own, because adding them changes it.
 */
#include "pkg/orchestrator/redact/redact.h"

#include <gtest/gtest.h>

#include "pkg/util/nlohmann/json.h"

namespace kelvane::redact {
namespace {

using Strings = std::vector<std::string>;

// The order is part of the check: on a command line the first listed word that occurs decides, so
// moving a word can change what is masked.
TEST(DataScrubber, DefaultWordsInOrder) {
  DataScrubber s = NewDefaultDataScrubber();
  EXPECT_TRUE(s.Enabled);
  EXPECT_TRUE(s.RegexSensitivePatterns.empty());
  EXPECT_EQ(s.LiteralSensitivePatterns, (Strings{"password", "passwd", "mysql_pwd", "access_token", "auth_token",
                                                 "api_key", "apikey", "pwd", "secret", "credentials", "stripetoken"}));
}

// The outputs show when the line is split again. "app x" comes back as two elements because a bare
// key counts as a change even with no value after it, while {"a b", "c  d"} stays as given because
// nothing matched. In "--user=password" the "=" at 6 precedes the word at 7, so the part is left
// alone.
TEST(DataScrubber, ScrubSimpleCommand) {
  struct Case {
    std::string name;
    Strings in;
    Strings out;
    bool changed;
  };
  const std::vector<Case> cases = {
      {"bare key then value",
       {"mysql", "-u", "root", "--password", "hunter2"},
       {"mysql", "-u", "root", "--password", "********"},
       true},
      {"two spaces: the empty part is skipped, the value masked",
       {"app", "--password  hunter2"},
       {"app", "--password", "", "********"},
       true},
      {"word inside a path", {"app", "/etc/password.txt"}, {"app", "/etc/password.txt"}, false},
      {"key and colon", {"app", "API_KEY:y"}, {"app", "API_KEY:********"}, true},
      {"key and equals", {"app", "--db_pwd=abc"}, {"app", "--db_pwd=********"}, true},
      {"value after '=' is not examined", {"app", "--user=password"}, {"app", "--user=password"}, false},
      {"variable", {"app", "$SECRET"}, {"app", "$SECRET"}, false},
      {"the program is never examined", {"password-tool", "run"}, {"password-tool", "run"}, false},
      {"bare key last: changed, re-split", {"app x", "--secret"}, {"app", "x", "--secret"}, true},
      {"nothing sensitive: the same list", {"a b", "c  d"}, {"a b", "c  d"}, false},
      {"empty", {}, {}, false},
      // "password" comes first in the list: found after a "/", the part is
      // left alone and "secret" is not tried.
      {"the first word found decides", {"app", "--secret/password"}, {"app", "--secret/password"}, false},
  };
  // One scrubber serves the whole table, as scrubbing is const and leaves nothing behind.
  DataScrubber s = NewDefaultDataScrubber();
  for (const auto& c : cases) {
    auto [out, changed] = s.ScrubSimpleCommand(c.in);
    EXPECT_EQ(out, c.out) << c.name;
    EXPECT_EQ(changed, c.changed) << c.name;
  }
}

TEST(DataScrubber, CustomWordsAreLowerCased) {
  DataScrubber s = NewDefaultDataScrubber();
  s.AddCustomSensitiveWords({"DB_Pass", "token2"});
  // The 11 default words plus 2 make 13, and the custom ones follow the defaults, so the first of
  // them sits at index 11.
  EXPECT_EQ(s.LiteralSensitivePatterns.size(), 13u);
  EXPECT_EQ(s.LiteralSensitivePatterns[11], "db_pass");
  // Matches through the custom word alone: "my_db_pass" contains none of the defaults.
  EXPECT_TRUE(s.ContainsSensitiveWord("MY_DB_PASS"));
  auto [out, changed] = s.ScrubSimpleCommand({"app", "--DB_Pass=v"});
  EXPECT_TRUE(changed);
  // The key keeps its own capitals; only the copy used for comparing is lower-cased.
  EXPECT_EQ(out, (Strings{"app", "--DB_Pass=********"}));
}

// In the sh -c case the three elements become five, since the last one splits into "run", "--pwd"
// and the value. In the case with both lists the command fills two parts, so the args are cut from
// index 2 on. API_TOKEN_SECRET matches through "secret" and gains a "value" beside its valueFrom.
TEST(ScrubContainer, Cases) {
  struct Case {
    std::string name;
    nlohmann::json in;
    nlohmann::json want;
  };
  const std::vector<Case> cases = {
      {"env by name, valueFrom kept",
       {{"env",
         {{{"name", "DB_PASSWORD"}, {"value", "x"}},
          {{"name", "HOME"}, {"value", "/root"}},
          {{"name", "API_TOKEN_SECRET"}, {"valueFrom", {{"secretKeyRef", {{"name", "s"}, {"key", "k"}}}}}}}}},
       {{"env",
         {{{"name", "DB_PASSWORD"}, {"value", "********"}},
          {{"name", "HOME"}, {"value", "/root"}},
          {{"name", "API_TOKEN_SECRET"},
           {"valueFrom", {{"secretKeyRef", {{"name", "s"}, {"key", "k"}}}}},
           {"value", "********"}}}}}},
      {"sh -c with a bare key",
       {{"command", {"sh", "-c", "run --pwd hunter2"}}},
       {{"command", {"sh", "-c", "run", "--pwd", "********"}}}},
      {"command and args split at the command's part count",
       {{"command", {"app serve"}}, {"args", {"--password", "x", "--port=1"}}},
       {{"command", {"app", "serve"}}, {"args", {"--password", "********", "--port=1"}}}},
      {"args only: every argument examined",
       {{"args", {"--password", "x", "API_KEY:y"}}},
       {{"args", {"--password", "********", "API_KEY:********"}}}},
      {"nothing masked: unchanged even with spaces",
       {{"command", {"a b"}}, {"args", {"c d"}}},
       {{"command", {"a b"}}, {"args", {"c d"}}}},
      {"no command, no args", {{"name", "c"}}, {{"name", "c"}}},
  };
  DataScrubber s = NewDefaultDataScrubber();
  // Taken by value because ScrubContainer edits its argument, and the table is const.
  for (auto c : cases) {
    ScrubContainer(c.in, s);
    EXPECT_EQ(c.in, c.want) << c.name << "\n" << c.in.dump();
  }
}

}  // namespace
}  // namespace kelvane::redact
