#include "pkg/diagnose/diagnose.h"

#include <gtest/gtest.h>

#include <charconv>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/diagnose/color.h"
#include "pkg/diagnose/diagnosis/diagnosis.h"
#include "pkg/util/clock.h"
#include "pkg/util/log/log.h"
#include "pkg/util/log/logtest.h"

namespace kelvane::diagnose {
namespace {

using diagnosis::GlobalCatalog;
using diagnosis::Register;

class RunAllTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GlobalCatalog().clear();
    log::logtest::ResetForTest();
    log::SetupLogger(main_, "debug");
    SetColorEnabled(true);
  }
  void TearDown() override {
    GlobalCatalog().clear();
    log::logtest::ResetForTest();
  }

  std::shared_ptr<log::logtest::Recorder> main_ = std::make_shared<log::logtest::Recorder>();
};

// Replaces the nanosecond stamp at the end of each log line with "<ns>",
// checking that it lies within [from, to].
std::string StripStamps(const std::string& text, util::Time from, util::Time to) {
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line)) {
    const auto dash = line.rfind(" - ");
    if (line.starts_with("[") && dash != std::string::npos) {
      const std::string digits = line.substr(dash + 3);
      int64_t ns = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ns);
      EXPECT_TRUE(ec == std::errc() && p == digits.data() + digits.size()) << line;
      EXPECT_GE(ns, from.time_since_epoch().count()) << line;
      EXPECT_LE(ns, to.time_since_epoch().count()) << line;
      line = line.substr(0, dash + 3) + "<ns>";
    }
    out += line + "\n";
  }
  return out;
}

TEST_F(RunAllTest, EmptyCatalogWritesNothing) {
  std::ostringstream out;
  EXPECT_FALSE(RunAll(out));
  EXPECT_EQ(out.str(), "");
}

TEST_F(RunAllTest, RunsInByteOrderOfNamesWhateverTheRegistrationOrder) {
  std::vector<std::string> ran;
  for (const char* name : {"b", "a b", "B", "a", "\xc3\xa9"}) {
    Register(name, [&ran, name] {
      ran.push_back(name);
      return util::Error{};
    });
  }
  std::ostringstream out;
  ASSERT_FALSE(RunAll(out));
  EXPECT_EQ(ran, (std::vector<std::string>{"B", "a", "a b", "b", "\xc3\xa9"}));
  EXPECT_EQ(out.str(),
            "=== Running B diagnosis ===\n===> PASS\n\n"
            "=== Running a diagnosis ===\n===> PASS\n\n"
            "=== Running a b diagnosis ===\n===> PASS\n\n"
            "=== Running b diagnosis ===\n===> PASS\n\n"
            "=== Running \xc3\xa9 diagnosis ===\n===> PASS\n\n");
}

util::Error ProbeService() {
  log::Debugf("dialing %s", "/run/svc.sock");
  log::Tracef("not shown: the main logger is at debug");
  log::Infof("probe failed after %d attempts", 3);
  return util::MakeError("connection refused");
}

TEST_F(RunAllTest, LinesLoggedByATestAppearBeforeItsVerdict) {
  Register("Service availability", ProbeService);
  Register("Other availability", [] { return util::Error{}; });

  std::ostringstream out;
  const util::Time from = util::Now();
  ASSERT_FALSE(RunAll(out));
  const util::Time to = util::Now();

  EXPECT_EQ(StripStamps(out.str(), from, to),
            "=== Running Other availability diagnosis ===\n"
            "===> PASS\n"
            "\n"
            "=== Running Service availability diagnosis ===\n"
            "[DEBUG] ProbeService: dialing /run/svc.sock - <ns>\n"
            "[INFO] ProbeService: probe failed after 3 attempts - <ns>\n"
            "[INFO] RunAll: diagnosis error for Service availability: connection refused - <ns>\n"
            "===> FAIL\n"
            "\n");
  // The main logger still gets every line.
  EXPECT_EQ(main_->Messages().back(), "diagnosis error for Service availability: connection refused");
}

TEST_F(RunAllTest, LoggerIsRemovedAfterTheRun) {
  Register("A availability", [] {
    log::Info("probing");
    return util::Error{};
  });
  auto out = std::make_unique<std::ostringstream>();
  ASSERT_FALSE(RunAll(*out));
  const std::string written = out->str();
  out.reset();  // the caller's writer may go away once RunAll returns
  log::Info("logged after the run");
  EXPECT_EQ(main_->Messages().back(), "logged after the run");
  EXPECT_EQ(written.find("logged after the run"), std::string::npos);
  // The name is free again: the next run gets the log lines of its tests.
  std::ostringstream second;
  ASSERT_FALSE(RunAll(second));
  EXPECT_NE(second.str().find(": probing - "), std::string::npos) << second.str();
}

TEST_F(RunAllTest, ThrowingTestFailsAndTheRunGoesOn) {
  Register("A availability", []() -> util::Error { throw std::runtime_error("no route to host"); });
  Register("B availability", [] { return util::Error{}; });
  std::ostringstream out;
  ASSERT_FALSE(RunAll(out));
  const std::string text = out.str();
  EXPECT_NE(text.find("diagnosis error for A availability: no route to host"), std::string::npos) << text;
  EXPECT_NE(text.find("=== Running A availability diagnosis ===\n"), std::string::npos);
  EXPECT_NE(text.find("===> FAIL\n\n=== Running B availability diagnosis ===\n===> PASS\n\n"), std::string::npos)
      << text;
}

TEST_F(RunAllTest, TestsRunWithoutASetUpLogger) {
  log::logtest::ResetForTest();
  Register("A availability", [] { return util::MakeError("down"); });
  std::ostringstream out;
  ASSERT_FALSE(RunAll(out));
  EXPECT_EQ(out.str(), "=== Running A availability diagnosis ===\n===> FAIL\n\n");
}

TEST_F(RunAllTest, UnusableWriterIsAnErrorAndNoTestRuns) {
  bool ran = false;
  Register("A availability", [&] {
    ran = true;
    return util::Error{};
  });
  std::ostringstream out;
  out.setstate(std::ios::badbit);
  EXPECT_TRUE(RunAll(out));
  EXPECT_FALSE(ran);
}

TEST_F(RunAllTest, OutputOtherThanTheConsoleIsPlainAndTurnsColourOff) {
  Register("A availability", [] { return util::MakeError("down"); });
  Register("B availability", [] { return util::Error{}; });
  ASSERT_TRUE(ColorEnabled());
  std::ostringstream out;
  ASSERT_FALSE(RunAll(out));
  EXPECT_EQ(out.str().find('\x1b'), std::string::npos) << out.str();
  EXPECT_FALSE(ColorEnabled());
}

TEST_F(RunAllTest, ConsoleWithColourShowsNameInBlueAndVerdictInGreenOrRed) {
  Register("A availability", [] { return util::MakeError("down"); });
  Register("B availability", [] { return util::Error{}; });
  std::ostringstream captured;
  std::streambuf* saved = std::cout.rdbuf(captured.rdbuf());
  const util::Error err = RunAll(ConsoleOutput());
  std::cout.rdbuf(saved);
  ASSERT_FALSE(err);
  const std::string text = captured.str();
  EXPECT_NE(text.find("=== Running \x1b[34mA availability\x1b[0m diagnosis ===\n"), std::string::npos) << text;
  EXPECT_NE(text.find("===> \x1b[31mFAIL\x1b[0m\n\n"), std::string::npos) << text;
  EXPECT_NE(text.find("=== Running \x1b[34mB availability\x1b[0m diagnosis ===\n===> \x1b[32mPASS\x1b[0m\n\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(ColorEnabled());
}

TEST(ColorDefault, OnOnlyForATerminalWithoutNoColorOrDumbTerm) {
  struct Case {
    bool tty;
    const char* noColor;
    const char* term;
    bool want;
  };
  const Case cases[] = {
      {true, nullptr, "xterm-256color", true},
      {true, nullptr, nullptr, true},
      {false, nullptr, "xterm", false},
      {true, "", "xterm", false},  // NO_COLOR counts when it exists, even empty
      {true, "1", "xterm", false},
      {true, nullptr, "dumb", false},
      {true, nullptr, "dumb-ish", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::ColorDefault(c.tty, c.noColor, c.term), c.want)
        << c.tty << " " << (c.noColor ? c.noColor : "<unset>") << " " << (c.term ? c.term : "<unset>");
  }
}

TEST(Colors, WrapInSgrSequencesOnlyWhileOn) {
  SetColorEnabled(true);
  EXPECT_EQ(Blue("x"), "\x1b[34mx\x1b[0m");
  EXPECT_EQ(Green("x"), "\x1b[32mx\x1b[0m");
  EXPECT_EQ(Red("x"), "\x1b[31mx\x1b[0m");
  SetColorEnabled(false);
  EXPECT_EQ(Blue("x"), "x");
}

}  // namespace
}  // namespace kelvane::diagnose
