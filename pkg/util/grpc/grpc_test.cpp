/*
 * Checks the path from gRPC log calls to the logger facade, and the three ways DoWithTimeout can
 * end. The logging tests share a fixture that puts a Recorder behind the facade and compare what
 * arrives there; some go through a Logger, one feeds raw lines straight to redirectLogger. The
 * timeout tests need no fixture and use promises instead of sleeps to control when the function
 * finishes.
 */
#include "pkg/util/grpc/grpc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "pkg/util/log/logtest.h"

namespace kelvane::grpc {
namespace {

using log::LogLevel;
using log::logtest::Recorder;

// Gives each logging test a fresh Recorder and resets the facade before and after, so that records
// and settings do not leak from one test into the next.
class GrpcLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::logtest::ResetForTest();
    rec_ = std::make_shared<Recorder>();
    log::SetupLogger(rec_, "trace");
  }
  void TearDown() override { log::logtest::ResetForTest(); }
  std::vector<std::pair<LogLevel, std::string>> Logged() const {
    std::vector<std::pair<LogLevel, std::string>> out;
    for (const auto& r : rec_->Records()) out.emplace_back(r.level, r.message);
    return out;
  }
  std::shared_ptr<Recorder> rec_;
};

// The cast gives null for a DiscardWriter, which is how a silenced severity is told from a
// forwarded one.
bool Redirects(const Logger& l, Severity s) { return dynamic_cast<redirectLogger*>(l.writer(s).get()) != nullptr; }

TEST_F(GrpcLogTest, SeverityThresholdFromTheSetting) {
  struct {
    const char* setting;
    int redirected;  // severity index, -1 for none
  } cases[] = {
      {"", 2}, {"error", 2}, {"ERROR", 2}, {"warning", 1}, {"WARNING", 1}, {"info", 0}, {"debug", -1}, {"fatal", -1},
  };
  for (const auto& c : cases) {
    auto l = NewLoggerWith(c.setting, "");
    // Exactly the one expected slot may redirect; with -1 no index matches, so all three must
    // discard.
    for (int s = 0; s < 3; s++) {
      EXPECT_EQ(Redirects(*l, static_cast<Severity>(s)), s == c.redirected) << c.setting << " severity " << s;
    }
  }
}

TEST_F(GrpcLogTest, Verbosity) {
  struct {
    const char* text;
    int want;
  } cases[] = {{"2", 2}, {"+3", 3}, {"-1", -1}, {"", 0}, {"two", 0}, {"2x", 0}};
  // "-1" is kept as a negative verbosity, under which V(0) is false; text that is not wholly a
  // number falls back to 0.
  for (const auto& c : cases) EXPECT_EQ(NewLoggerWith("", c.text)->verbosity(), c.want) << c.text;
  auto l = NewLoggerWith("", "2");
  EXPECT_TRUE(l->V(2));
  EXPECT_FALSE(l->V(3));
}

TEST_F(GrpcLogTest, ReadsTheEnvironment) {
  setenv("GRPC_GO_LOG_SEVERITY_LEVEL", "Warning", 1);
  setenv("GRPC_GO_LOG_VERBOSITY_LEVEL", "5", 1);
  auto l = NewLogger();
  // The variables are cleared before the checks, since NewLogger has already read them and later
  // tests must not see them.
  unsetenv("GRPC_GO_LOG_SEVERITY_LEVEL");
  unsetenv("GRPC_GO_LOG_VERBOSITY_LEVEL");
  EXPECT_TRUE(Redirects(*l, Severity::Warning));
  EXPECT_EQ(l->verbosity(), 5);
}

// Error and Fatal lines also pass through the warning slot, the only one that redirects here, so
// each message must appear once and with its own level, not the slot's.
TEST_F(GrpcLogTest, MessagesAtAndAboveTheThresholdReachTheFacadeOnce) {
  auto l = NewLoggerWith("warning", "0");
  l->Info("chatty");
  l->Warning("slow peer");
  l->Error("stream broken");
  l->Fatal("cannot listen");
  using P = std::pair<LogLevel, std::string>;
  EXPECT_THAT(Logged(), ::testing::ElementsAre(P{LogLevel::Warn, "slow peer"}, P{LogLevel::Error, "stream broken"},
                                               P{LogLevel::Critical, "cannot listen"}));
}

// Covers the full layout, a colon inside the message, lines too short for a date, and lines with
// nothing left to log. "E: short" has 8 characters, fewer than 1 + 22, so the text after the colon
// is used with its blank removed.
TEST_F(GrpcLogTest, RedirectedLines) {
  struct {
    const char* line;
    LogLevel level;
    const char* message;  // nullptr: nothing logged
  } cases[] = {
      {"WARNING: 2024/01/02 15:04:05 slow peer", LogLevel::Warn, "slow peer"},
      {"ERROR: 2024/01/02 15:04:05 boom\n", LogLevel::Error, "boom"},
      {"FATAL: 2024/01/02 15:04:05 bye", LogLevel::Critical, "bye"},
      {"INFO: 2024/01/02 15:04:05 hello: world", LogLevel::Info, "hello: world"},
      {"no colon here", LogLevel::Info, "no colon here"},
      {"E: short", LogLevel::Error, "short"},
      {"INFO: 2024/01/02 15:04:05 ", LogLevel::Info, nullptr},
      {"", LogLevel::Info, nullptr},
  };
  redirectLogger w;
  for (const auto& c : cases) {
    const size_t before = rec_->Records().size();
    w.Write(c.line, {});
    auto records = rec_->Records();
    if (c.message == nullptr) {
      EXPECT_EQ(records.size(), before) << c.line;
      continue;
    }
    // Stops the test on a mismatch, so that back() below is not called on an empty list.
    ASSERT_EQ(records.size(), before + 1) << c.line;
    EXPECT_EQ(records.back().level, c.level) << c.line;
    EXPECT_EQ(records.back().message, c.message) << c.line;
  }
}

TEST_F(GrpcLogTest, LinesNameTheGrpcCaller) {
  auto l = NewLoggerWith("info", "");
  l->Info("from grpc", log::Caller{"src/core/lib/surface/server.cc", 1234, "Start"});
  auto records = rec_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].file, "src/core/lib/surface/server.cc");
  EXPECT_EQ(records[0].line, 1234u);
}

TEST(DoWithTimeout, ReturnsTheFunctionsError) {
  // The 30 seconds are only an upper bound: the call returns as soon as the function does.
  util::Error err = DoWithTimeout([] { return util::MakeError("own error"); }, std::chrono::seconds(30));
  EXPECT_EQ(err.message(), "own error");
  EXPECT_FALSE(DoWithTimeout([] { return util::Error(); }, std::chrono::seconds(30)));
}

TEST(DoWithTimeout, TimesOutWhileTheFunctionRunsOn) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> finished;
  auto done = finished.get_future();
  util::Error err = DoWithTimeout(
      [released, &finished] {
        released.wait();
        finished.set_value();
        return util::MakeError("too late");
      },
      std::chrono::milliseconds(20));
  auto* status = util::As<StatusError>(err);
  ASSERT_NE(status, nullptr) << err.message();
  EXPECT_EQ(status->code(), Code::DeadlineExceeded);
  EXPECT_EQ(err.message(), "rpc error: code = DeadlineExceeded desc = timed out waiting for operation");
  release.set_value();
  // Shows that the function ran to its end after the caller had already received the timeout
  // error.
  EXPECT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST(DoWithTimeout, ExceptionsBecomeErrors) {
  util::Error err = DoWithTimeout([]() -> util::Error { throw std::runtime_error("bad input"); },
                                  std::chrono::seconds(30));
  EXPECT_EQ(err.message(), "operation failed: bad input");
}

}  // namespace
}  // namespace kelvane::grpc
