#include "pkg/taskwatch/checks/scrubber.h"

#include <gtest/gtest.h>

namespace kelvane::taskwatch::checks {
namespace {

using Args = std::vector<std::string>;

TEST(Scrubber, DefaultWords) {
  DataScrubber s;
  struct Case {
    Args in, out;
  } cases[] = {
      {{"app", "--password=hunter2"}, {"app", "--password=********"}},
      {{"app", "-PASSWORD:x"}, {"app", "-PASSWORD:********"}},
      {{"app", "--api_key", "abc", "--x"}, {"app", "--api_key", "********", "--x"}},
      {{"password", "x"}, {"password", "x"}},  // the program itself
      {{"app --secret=1 -v"}, {"app", "--secret=********", "-v"}},  // one element with blanks comes back split
      {{"app", "--verbose"}, {"app", "--verbose"}},
  };
  for (const auto& c : cases) EXPECT_EQ(s.ScrubCommand(c.in).first, c.out) << c.in.back();
}

TEST(Scrubber, CustomWords) {
  DataScrubber s;
  const size_t before = s.patternCount();
  s.AddCustomSensitiveWords({"to*en", "db*", "a**b", "*", "bad-word", ""});
  EXPECT_EQ(s.patternCount(), before + 3);  // to*en, db*, and the empty word
  EXPECT_EQ(s.ScrubCommand({"x", "--tok/en=1"}).first, (Args{"x", "--tok/en=1"}));
  EXPECT_EQ(s.ScrubCommand({"x", "--tozzen=1"}).first, (Args{"x", "--tozzen=********"}));
  EXPECT_EQ(s.ScrubCommand({"x", "--dbpass=1"}).first, (Args{"x", "--dbpass=********"}));
}

TEST(Scrubber, ProcessCacheAndRewrittenArguments) {
  DataScrubber s;
  sysinfo::process::FilledProcess p;
  p.Pid = 7;
  p.CreateTime = 100;
  p.Cmdline = {"app", "--flag"};
  EXPECT_EQ(s.ScrubProcessCommand(p), (Args{"app", "--flag"}));
  // The process rewrites its argument vector after a clean first line.
  p.Cmdline = {"app", "--password=hunter2"};
  EXPECT_EQ(s.ScrubProcessCommand(p), (Args{"app", "--password=********"}));
  // A reused pid with another creation time is a process of its own.
  sysinfo::process::FilledProcess q = p;
  q.CreateTime = 200;
  q.Cmdline = {"other", "--passwd", "x"};
  EXPECT_EQ(s.ScrubProcessCommand(q), (Args{"other", "--passwd", "********"}));
  for (int i = 0; i < 30; i++) s.IncrementCacheAge();
  EXPECT_EQ(s.ScrubProcessCommand(p), (Args{"app", "--password=********"}));
}

TEST(Scrubber, StripAndDisabled) {
  config::ScrubberSettings strip;
  strip.StripAllArguments = true;
  DataScrubber s(strip);
  sysinfo::process::FilledProcess p;
  p.Cmdline = {"/opt/my app --x", "--password=1"};
  EXPECT_EQ(s.ScrubProcessCommand(p), (Args{"/opt/my"}));
  config::ScrubberSettings off;
  off.Enabled = false;
  DataScrubber o(off);
  p.Cmdline = {"app", "--password=1"};
  EXPECT_EQ(o.ScrubProcessCommand(p), p.Cmdline);
}

TEST(Blacklist, Patterns) {
  auto def = CompileBlacklist(DefaultBlacklist());
  EXPECT_EQ(def.size(), DefaultBlacklist().size());
  EXPECT_TRUE(IsBlacklisted({"/usr/bin/sshdXexe"}, def));  // "." is any character
  EXPECT_FALSE(IsBlacklisted({"explorer.exe"}, def));      // case matters
  EXPECT_TRUE(IsBlacklisted({"app", "--mode", "stress"}, def));
  auto custom = CompileBlacklist({"(", "^python3 .*pair"});
  ASSERT_EQ(custom.size(), 1u);  // the broken one is left out
  EXPECT_TRUE(IsBlacklisted({"python3", "pair.py"}, custom));
  EXPECT_FALSE(IsBlacklisted({}, custom));
  // An empty list is a configured empty blacklist, not the built-in one.
  EXPECT_TRUE(CompileBlacklist({}).empty());
  EXPECT_FALSE(IsBlacklisted({"stress"}, CompileBlacklist({})));
}

}  // namespace
}  // namespace kelvane::taskwatch::checks
