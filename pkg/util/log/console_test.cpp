/*
 * Checks the text of console lines and the set-up of the main logger, including what a rejected
 * level name leaves behind.
 */
#include "pkg/util/log/console.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "pkg/util/log/logtest.h"

namespace kelvane::log {
namespace {

TEST(ConsoleFormat, ShortFunctionName) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"void kelvane::x::Runner::Run(int) const", "Run"},
      {"int main()", "main"},
      {"kelvane::x::Thing<int, std::map<int, int> >::Get(std::pair<int, int>)", "Get"},
      {"void kelvane::x::Runner::Start()::<lambda()>", "Start"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortFunctionName(c.in), c.out) << c.in;
}

TEST(ConsoleFormat, ShortFilePath) {
  // __FILE__ is the path given to the compiler, so this passes when one of the build's source
  // roots is the start of it.
  EXPECT_EQ(ShortFilePath(__FILE__), "pkg/util/log/console_test.cpp");
  EXPECT_EQ(ShortFilePath("/usr/include/x.h"), "/usr/include/x.h");
}

TEST(ConsoleFormat, TextLine) {
  const ContextPair ctx[] = {{"check", "cpu"}, {"interval", "15"}};
  Line line{.level = LogLevel::Warn,
            .time = util::Now(),
            .caller = Caller{__FILE__, 12, "void kelvane::log::Run()"},
            .message = "disk full",
            .context = ctx};
  const std::string text = FormatTextLine("CORE", line);
  EXPECT_TRUE(RE2::FullMatch(text, R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \S+ \| CORE \| WARN \| )"
                                    R"(\(pkg/util/log/console_test\.cpp:12 in Run\) \| check:cpu,interval:15 \| disk full)"))
      << text;
  // text is a finished string of its own, so clearing the context affects just the next rendering,
  // where the context and its separator disappear.
  line.context = {};
  EXPECT_TRUE(text.ends_with("| disk full"));
  EXPECT_TRUE(FormatTextLine("CORE", line).ends_with("in Run) | disk full"));
}

TEST(ConsoleSetup, RejectsUnknownLevels) {
  // The main logger is global to the process; resetting it before and after keeps this test and
  // others apart.
  logtest::ResetForTest();
  EXPECT_EQ(SetupDefaultLogger("verbose").message(), "unknown log level: verbose");
  // No level means that the rejected name installed no logger.
  EXPECT_FALSE(GetLogLevel().has_value());
  ASSERT_FALSE(SetupDefaultLogger("WARNING", "CORE", ConsoleStream::Stderr));
  EXPECT_EQ(GetLogLevel().value(), LogLevel::Warn);
  logtest::ResetForTest();
}

}  // namespace
}  // namespace kelvane::log
