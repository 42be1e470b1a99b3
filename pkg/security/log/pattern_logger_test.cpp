/*
 * Checks the signature splitter, the pattern matching and the whole path from a logging call to
 * the recorded message. The first two tests are tables run on plain values. The fixture tests go
 * through the process-wide logger and a Recorder installed with SetupLogger, so they reset both
 * the log facade and the patterns around each test.
 */
#include "pkg/security/log/pattern_logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/util/log/logtest.h"

namespace kelvane::containers {

// A method of a type in a package, to log from.
struct Filter {
  // The caller's name comes from this method's own signature, so renaming the namespace, the
  // struct or the method breaks the patterns used below.
  void IsExcluded(const std::string& name) const { securitylog::Tracef("excluded %s", name); }
  void Other() const { securitylog::Tracef("other"); }
};

}  // namespace kelvane::containers

namespace kelvane::securitylog {
namespace {

using log::logtest::Recorder;

TEST(SplitFunctionName, Parts) {
  struct {
    const char* sig;
    bool ok;
    const char* package;
    const char* type;
    const char* function;
  } cases[] = {
      {"void kelvane::containers::Filter::IsExcluded(const string&) const", true, "containers", "Filter", "IsExcluded"},
      {"bool kelvane::containers::Filter::IsExcluded(int)::<lambda()>", true, "containers", "Filter", "IsExcluded"},
      {"int kelvane::x::Cache<std::map<int, int> >::Get(int)", true, "x", "Cache", "Get"},
      {"std::vector<int> ns::Type::Make()", true, "ns", "Type", "Make"},
      {"int main()", false, "", "", ""},
      {"void pkg::Function()", false, "", "", ""},
  };
  // The table covers a lambda suffix cut off at the first '(', spaces and "::" inside template
  // arguments, a return type with its own "::", and names of one or two parts that must fail.
  for (const auto& c : cases) {
    FunctionParts p;
    ASSERT_EQ(SplitFunctionName(c.sig, &p), c.ok) << c.sig;
    // The parts carry no meaning after a failed split, so they are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(p.package, c.package) << c.sig;
    EXPECT_EQ(p.type, c.type) << c.sig;
    EXPECT_EQ(p.function, c.function) << c.sig;
  }
}

// Without patterns nothing matches, a field must be equal in full ("Filt" does not match
// "Filter"), and one fitting pattern in the list is enough.
TEST(PatternLogger, Matching) {
  const FunctionParts parts{"containers", "Filter", "IsExcluded"};
  struct {
    std::vector<std::string> patterns;
    bool want;
  } cases[] = {
      {{}, false},
      {{"containers.Filter.IsExcluded"}, true},
      {{"containers.*.IsExcluded"}, true},
      {{"*.*.*"}, true},
      {{"containers"}, true},
      {{"containers.Filter"}, true},
      {{"containers.Filter.IsExcluded.extra"}, true},
      {{"containers.Filter.Other"}, false},
      {{"docker.*", "containers.Filt"}, false},
      {{"docker.*", "*.Filter"}, true},
  };
  for (const auto& c : cases) {
    PatternLogger l;
    l.SetPatterns(c.patterns);
    EXPECT_EQ(l.Matches(parts), c.want) << ::testing::PrintToString(c.patterns);
  }
}

class PatternLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { log::logtest::ResetForTest(); }
  void TearDown() override {
    // Default() outlives the test, so patterns left here would turn on tracing in the next one.
    Default().SetPatterns({});
    log::logtest::ResetForTest();
  }
};

TEST_F(PatternLoggerTest, TraceOnlyForMatchingCallersAtTraceLevel) {
  auto rec = std::make_shared<Recorder>();
  log::SetupLogger(rec, "trace");
  containers::Filter f;
  f.IsExcluded("none yet");  // no pattern: nothing
  Default().SetPatterns({"containers.Filter.IsExcluded"});
  f.IsExcluded("web");
  f.Other();
  // A false error means the level change worked; from here the level check stops the message
  // although the pattern still matches.
  ASSERT_FALSE(log::ChangeLogLevel(nullptr, "debug"));
  f.IsExcluded("at debug");
  EXPECT_THAT(rec->Messages(), ::testing::ElementsAre("excluded web"));
  auto records = rec->Records();
  EXPECT_EQ(records[0].level, log::LogLevel::Trace);
  EXPECT_EQ(records[0].file, __FILE__);
}

TEST_F(PatternLoggerTest, NothingBeforeSetupAndOtherLevelsPassThrough) {
  Default().SetPatterns({"*"});
  // Runs before SetupLogger on purpose: the pattern matches, yet the message must not turn up in
  // the recorder installed afterwards.
  containers::Filter().IsExcluded("early");
  auto rec = std::make_shared<Recorder>();
  log::SetupLogger(rec, "info");
  Debugf("debug %d", 1);
  Infof("info %d", 2);
  EXPECT_EQ(Warnf("warn %d", 3).message(), "warn 3");
  EXPECT_EQ(Errorf("error %d", 4).message(), "error 4");
  EXPECT_THAT(rec->Messages(), ::testing::ElementsAre("info 2", "warn 3", "error 4"));
}

}  // namespace
}  // namespace kelvane::securitylog
