/*
 * Exercises the process-wide logging facade through its public calls, checking written lines,
 * returned errors and what reaches standard error. Log state is global, so the fixture resets it
 * around each test, and a test begins in the not-set-up state where calls are buffered. Setting up
 * a logger with a recording back-end replays that buffer, after which the recorder holds the
 * scrubbed lines, their context and their call sites. Where a call is made relative to set-up
 * therefore decides its result: a call that writes no line puts its context into the error text,
 * and error or critical calls are echoed as well.
 */
#include "pkg/util/log/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <thread>

#include "pkg/util/heapcount/heapcount_testutil.h"
#include "pkg/util/log/logtest.h"

namespace kelvane::log {
namespace {

using logtest::Recorder;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Captures what is written to standard error (fd 2) while it lives.
class StderrCapture {
 public:
  // mkstemp replaces the X's in place, so the template must be a writable array and the path is
  // copied only afterwards. The original descriptor is duplicated before dup2 overwrites fd 2;
  // otherwise there would be nothing to go back to.
  StderrCapture() {
    char tmpl[] = "/tmp/log-stderr-XXXXXX";
    fd_ = mkstemp(tmpl);
    path_ = tmpl;
    saved_ = dup(STDERR_FILENO);
    dup2(fd_, STDERR_FILENO);
  }
  // Puts fd 2 back before closing and unlinking the file. Restoring does nothing when Text() has
  // already done it.
  ~StderrCapture() {
    Restore();
    close(fd_);
    unlink(path_.c_str());
  }
  // Ends the capture and returns what was collected: anything written to standard error after this
  // call goes to the real descriptor. A second call reads the same file again.
  std::string Text() {
    Restore();
    std::ifstream f(path_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

 private:
  // Runs at most once per capture, with -1 in saved_ marking it done, so Text() followed by the
  // destructor neither redirects twice nor closes a descriptor number that may have been reused.
  void Restore() {
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
      saved_ = -1;
    }
  }
  int fd_;
  int saved_;
  std::string path_;
};

class LogTest : public ::testing::Test {
 protected:
  // Resetting before as well as after keeps a logger, level or buffered call from elsewhere out of
  // the test.
  void SetUp() override { logtest::ResetForTest(); }
  void TearDown() override { logtest::ResetForTest(); }
  // Installs a fresh recorder as the main back-end and returns it. The first call in a test also
  // replays whatever the test logged earlier, so those lines come first in the recorder. The
  // shared pointer keeps a recorder readable after a later set-up has replaced it.
  std::shared_ptr<Recorder> Setup(std::string_view level) {
    auto rec = std::make_shared<Recorder>();
    SetupLogger(rec, level);
    return rec;
  }
};

TEST_F(LogTest, ValuesAreJoinedForLinesAndSprintForErrors) {
  // Nothing is written yet, so the error text follows Sprint: a blank goes only between 1 and 2,
  // the one pair of neighbours without a text, giving "a1 2b".
  util::Error before = Warn("a", 1, 2, "b");
  EXPECT_EQ(before.message(), "a1 2b");

  auto rec = Setup("info");
  Info("a", 1, 2, "b");
  util::Error after = Warn("a", 1, 2, "b");
  EXPECT_EQ(after.message(), "a 1 2 b");
  // The three lines are the replayed early Warn, the Info and the second Warn. The replay joins
  // with blanks too, although the early error's text did not.
  EXPECT_THAT(rec->Messages(), ElementsAre("a 1 2 b", "a 1 2 b", "a 1 2 b"));
}

TEST_F(LogTest, FilteredErrorIsReturnedAndEchoedWarnIsNot) {
  auto rec = Setup("critical");
  StderrCapture cap;
  util::Error e = Errorf("cannot open %s: api_key=%s", "/etc/x", "abcdefghij12345");
  util::Error w = Warnf("just a %s", "warning");
  util::Error c = Critical("going down");
  // The mask is 27 stars plus the key's last five characters, so a 15-character key comes out as
  // 32 characters and its length does not show.
  const std::string masked = "cannot open /etc/x: api_key=" + std::string(27, '*') + "12345";
  EXPECT_EQ(e.message(), masked);
  EXPECT_EQ(w.message(), "just a warning");
  // Only the filtered Errorf is echoed: the warning is below error level, and the critical message
  // was written to the back-end.
  EXPECT_EQ(cap.Text(), "error: " + masked + "\n");
  EXPECT_THAT(rec->Messages(), ElementsAre("going down"));
}

TEST_F(LogTest, EarlyCallsReplayInOrderAtSetup) {
  StderrCapture cap;
  Debug("d1");
  Info("i1");
  Warn("w1");
  Error("e1");
  Debugf("d%d", 2);
  Infof("i%d", 2);
  Warnf("w%d", 2);
  Errorf("e%d", 2);
  Infoc("i3", "k", "v");
  Criticalc("c1", "k", 1);
  // Read before set-up, so this holds just the echoes made at call time. The echo has no separate
  // context, hence "(k:1)" inside the text.
  EXPECT_EQ(cap.Text(), "error: e1\nerror: e2\ncritical: c1 (k:1)\n");

  auto rec = Setup("info");
  // The level is applied at replay, not when buffering: all ten calls were kept, and d1 and d2
  // drop out because the logger is set up at info.
  EXPECT_THAT(rec->Messages(), ElementsAre("i1", "w1", "e1", "i2", "w2", "e2", "i3", "c1"));
  auto records = rec->Records();
  ASSERT_EQ(records[6].context.size(), 1u);
  EXPECT_EQ(records[6].context[0].key, "k");
  EXPECT_EQ(records[6].context[0].value, "v");
  EXPECT_EQ(records[0].level, LogLevel::Info);
  EXPECT_EQ(records[7].level, LogLevel::Critical);
}

TEST_F(LogTest, CallsAfterSetupAreNeverBuffered) {
  auto rec = Setup("error");
  Info("filtered");
  // An Error tests true when it holds a failure, so ASSERT_FALSE means the change succeeded.
  // Lowering the level must not bring back the message filtered above.
  ASSERT_FALSE(ChangeLogLevel(nullptr, "info"));
  auto second = Setup("info");  // a later set-up replays nothing
  Info("written");
  EXPECT_TRUE(rec->Messages().empty());
  EXPECT_THAT(second->Messages(), ElementsAre("written"));
}

TEST_F(LogTest, EarlyBufferKeepsTheNewestCalls) {
  const size_t extra = 5;
  // Logs "call 0" to "call 2004" against a limit of 2000, so the five oldest are pushed out. The
  // replay then starts with one warning that counts them, followed by "call 5", which makes 2001
  // messages.
  for (size_t i = 0; i < kEarlyCallLimit + extra; i++) Info("call", i);
  auto rec = Setup("info");
  auto msgs = rec->Messages();
  ASSERT_EQ(msgs.size(), kEarlyCallLimit + 1);
  EXPECT_THAT(msgs[0], HasSubstr("5 log messages"));
  EXPECT_EQ(rec->Records()[0].level, LogLevel::Warn);
  EXPECT_EQ(msgs[1], "call 5");
  EXPECT_EQ(msgs.back(), "call " + std::to_string(kEarlyCallLimit + extra - 1));
}

TEST_F(LogTest, EarlyBufferIsBoundedInBytes) {
  // Built from 1001-byte lines until it reaches a third of the byte limit: 350 lines, 350350
  // bytes. Three such texts exceed 1048576, so at most two calls can stay buffered. The line
  // breaks matter, because one very long unbroken line would be replaced by the scrubber's failure
  // text.
  std::string big;
  while (big.size() < kEarlyCallBytes / 3) big.append(1000, 'x').append("\n");
  Info("first", big);
  Info("second", big);
  Info("third", big);
  Info("fourth", big);
  auto rec = Setup("info");
  auto msgs = rec->Messages();
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_THAT(msgs[0], HasSubstr("log messages from before the logger was set up were dropped"));
  EXPECT_EQ(msgs.back().substr(0, 6), "fourth");
  size_t total = 0;
  // Starts at 1 to leave out the dropped-messages notice, which is not part of the buffered text.
  for (size_t i = 1; i < msgs.size(); i++) total += msgs[i].size();
  EXPECT_LE(total, kEarlyCallBytes);
}

// Several tasks log numbered messages while the logger is set up: every
// message arrives once, and each task's messages arrive in the order they
// were made, replayed ones first.
TEST_F(LogTest, ReplayIsOrderedWithConcurrentLoggers) {
  // The 1200 calls in total stay below kEarlyCallLimit. With more, a dropped-messages notice could
  // appear, and it would fail the number parsing below.
  constexpr int kThreads = 4;
  constexpr int kPerThread = 300;
  std::atomic<int> made{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t, &made] {
      for (int i = 0; i < kPerThread; i++) {
        Info(t, i);
        // Counted after Info returns, so when the main thread sees 300, at least that many calls
        // are already buffered and the replay has work to do while the other calls continue.
        made.fetch_add(1);
      }
    });
  }
  while (made.load() < kThreads * kPerThread / 4) std::this_thread::yield();
  auto rec = Setup("info");
  for (auto& th : threads) th.join();

  std::vector<int> next(kThreads, 0);
  for (const auto& m : rec->Messages()) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(m.c_str(), "%d %d", &t, &i), 2) << m;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    // Each task's numbers must run 0, 1, 2 and so on, so a lost, repeated or overtaken message
    // shows up as a mismatch. The check after the loop catches messages missing at the end.
    EXPECT_EQ(i, next[t]) << "task " << t << " out of order";
    next[t] = i + 1;
  }
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(next[t], kPerThread) << "task " << t;
}

TEST_F(LogTest, SecretsAreScrubbedInLinesErrorsAndContext) {
  auto rec = Setup("info");
  util::Error err = Error("login with password: hunter2");
  // Covers the ways a context value is handled: masked because of its key, masked inside a URL,
  // masked except for the last five characters, and left alone.
  Infoc("connecting", "password", "hunter2", "url", "http://bob:pw@db", "api_key", "abcdefghij12345", "n", 3);
  auto records = rec->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "login with password: ********");
  EXPECT_EQ(err.message(), "login with password: ********");
  const auto& ctx = records[1].context;
  ASSERT_EQ(ctx.size(), 4u);
  EXPECT_EQ(ctx[0].key, "password");
  EXPECT_EQ(ctx[0].value, "********");
  EXPECT_EQ(ctx[1].value, "http://bob:********@db");
  EXPECT_EQ(ctx[2].value, std::string(27, '*').append("12345"));
  EXPECT_EQ(ctx[3].value, "3");

  // Not written: the context goes into the error text, scrubbed as well.
  ASSERT_FALSE(ChangeLogLevel(nullptr, "critical"));
  util::Error w = Warnc("retrying", "token", "t0ps3cret");
  EXPECT_EQ(w.message(), "retrying (token:********)");
}

TEST_F(LogTest, ContextErrorText) {
  struct {
    const char* name;
    util::Error got;
    const char* want;
  } cases[] = {
      {"pairs, percent kept", Warnc("disk 50% full", "path", "/data", "free", 3), "disk 50% full (path:/data, free:3)"},
      {"odd context", Warnc("odd", "path"), "odd"},
      {"no context", Warnc("plain"), "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.message(), c.want) << c.name;
}

TEST_F(LogTest, ContextWithNonTextKeysAndOddCounts) {
  auto rec = Setup("debug");
  // Only the pair with the key 1 is left out here, while the three entries of the next call lose
  // their whole context. Both lines are still written.
  Debugc("mixed", 1, "one", "k", "v");
  Infoc("odd", "k", "v", "dangling");
  auto records = rec->Records();
  ASSERT_EQ(records.size(), 2u);
  ASSERT_EQ(records[0].context.size(), 1u);
  EXPECT_EQ(records[0].context[0].key, "k");
  EXPECT_TRUE(records[1].context.empty());
}

TEST_F(LogTest, CommentLinesAndBlankMessages) {
  auto rec = Setup("info");
  Info("first line\n# a comment\nthird line");
  Info("   ");
  EXPECT_THAT(rec->Messages(), ElementsAre("first line\nthird line", ""));
}

TEST_F(LogTest, FailedScrubNeverLetsTheTextThrough) {
  auto rec = Setup("info");
  // One unbroken line of 70000 characters makes the scrubber fail. The fixed text must then
  // replace the message in both the error and the line.
  const std::string huge(70000, 'a');
  util::Error e = Error(huge);
  EXPECT_EQ(e.message(), "[REDACTED] - failure to clean the message");
  EXPECT_THAT(rec->Messages(), ElementsAre("[REDACTED] - failure to clean the message"));
}

// The default argument is evaluated where Helper is called, so `at` names Helper's caller, and
// passing it on makes the line name that place.
void Helper(std::source_location at = std::source_location::current()) { ErrorStackDepth({1, at}, "from helper"); }

TEST_F(LogTest, LinesNameTheirCaller) {
  auto rec = Setup("info");
  // The expected numbers are relative to __LINE__, so the first two calls must directly follow
  // this line, and helper_line must directly follow the Helper() call.
  const uint32_t here = __LINE__ + 1;
  Info("x");
  Infof("y");
  Helper();
  const uint32_t helper_line = __LINE__ - 1;
  InfoStackDepth(DepthAt(2, Caller{"other.cpp", 7, "void ns::Other()"}), "z");
  auto records = rec->Records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].file, __FILE__);
  EXPECT_EQ(records[0].line, here);
  EXPECT_THAT(records[0].function, HasSubstr("LinesNameTheirCaller"));
  EXPECT_EQ(records[1].line, here + 1);
  EXPECT_EQ(records[2].line, helper_line);
  EXPECT_THAT(records[2].function, HasSubstr("LinesNameTheirCaller"));
  EXPECT_EQ(records[3].file, "other.cpp");
  EXPECT_EQ(records[3].line, 7u);
}

TEST_F(LogTest, ReplayedLinesKeepTheirCallSite) {
  // The Info call must stay on the very next line, since its number is computed here.
  const uint32_t here = __LINE__ + 1;
  Info("early");
  auto rec = Setup("info");
  auto records = rec->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].file, __FILE__);
  EXPECT_EQ(records[0].line, here);
}

TEST_F(LogTest, LevelControl) {
  auto level = GetLogLevel();
  ASSERT_FALSE(level.has_value());
  EXPECT_EQ(level.error().message(), "cannot get loglevel: logger not initialized");
  EXPECT_EQ(ChangeLogLevel(nullptr, "debug").message(), "cannot change loglevel: logger not initialized");

  auto rec = Setup("nonsense");  // no level name: info
  EXPECT_EQ(GetLogLevel().value(), LogLevel::Info);
  EXPECT_EQ(ChangeLogLevel(nullptr, "verbose").message(), "bad log level");
  EXPECT_EQ(GetLogLevel().value(), LogLevel::Info);

  auto next = std::make_shared<Recorder>();
  ASSERT_FALSE(ChangeLogLevel(next, "DEBUG"));
  EXPECT_EQ(GetLogLevel().value(), LogLevel::Debug);
  Debug("now visible");
  EXPECT_TRUE(rec->Messages().empty());
  EXPECT_THAT(next->Messages(), ElementsAre("now visible"));

  ASSERT_FALSE(ChangeLogLevel(nullptr, "off"));
  // At off even a critical message is not written, so it falls back to the echo on standard error.
  StderrCapture cap;
  Critical("dropped");
  EXPECT_EQ(cap.Text(), "critical: dropped\n");
  EXPECT_THAT(next->Messages(), ElementsAre("now visible"));
}

TEST_F(LogTest, AdditionalLoggers) {
  auto extra = std::make_shared<Recorder>();
  EXPECT_EQ(RegisterAdditionalLogger("diag", extra).message(), "cannot register: logger not initialized");
  EXPECT_EQ(UnregisterAdditionalLogger("diag").message(), "cannot unregister: logger not initialized");

  auto rec = Setup("info");
  ASSERT_FALSE(RegisterAdditionalLogger("diag", extra));
  EXPECT_EQ(RegisterAdditionalLogger("diag", extra).message(), "logger already registered with that name");
  Infoc("with context", "k", "v");
  ASSERT_FALSE(UnregisterAdditionalLogger("diag"));
  // Removing a name that was never registered is not an error, unlike registering a name twice.
  EXPECT_FALSE(UnregisterAdditionalLogger("never-registered"));
  Info("after");
  auto records = extra->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "with context");
  EXPECT_TRUE(records[0].context.empty());
  EXPECT_EQ(rec->Records()[0].context.size(), 1u);
}

TEST_F(LogTest, JavaFetcherLines) {
  StderrCapture cap;
  JMXInfo("early jmx");
  auto main = Setup("warn");
  auto jmx = std::make_shared<Recorder>();
  SetupJMXLogger(jmx, "trace");
  // The fetcher's own logger accepts trace, but the test against the main level (warn) comes first
  // and stops this call.
  JMXInfo("filtered by the main level");
  util::Error e = JMXError("jmx failed");
  EXPECT_EQ(e.message(), "jmx failed");
  EXPECT_THAT(jmx->Messages(), ElementsAre("jmx failed"));
  EXPECT_TRUE(main->Messages().empty());
  // The early call was only info and the JMXError was written, so neither is echoed.
  EXPECT_EQ(cap.Text(), "");
}

TEST_F(LogTest, JavaFetcherLinesFallBackToTheMainLogger) {
  auto main = Setup("info");
  JMXInfo("no fetcher logger yet");
  EXPECT_THAT(main->Messages(), ElementsAre("no fetcher logger yet"));
}

TEST_F(LogTest, FlushReachesBothBackends) {
  auto main = Setup("info");
  auto jmx = std::make_shared<Recorder>();
  SetupJMXLogger(jmx, "info");
  Flush();
  EXPECT_EQ(main->Flushes(), 1);
  EXPECT_EQ(jmx->Flushes(), 1);
}

TEST_F(LogTest, RunTimeArguments) {
  auto rec = Setup("info");
  const util::FmtArg values[] = {util::FmtArg("grpc says"), util::FmtArg(42)};
  // The plain 7 converts to a DepthAt naming this call. Info gives an empty error even though its
  // line is written; Debug and Off below give one and write nothing.
  EXPECT_FALSE(LogStackDepth(LogLevel::Info, 7, values));
  EXPECT_EQ(LogStackDepth(LogLevel::Warn, 7, values).message(), "grpc says 42");
  EXPECT_FALSE(LogStackDepth(LogLevel::Debug, 7, values));
  EXPECT_FALSE(LogStackDepth(LogLevel::Off, 7, values));
  const util::FmtArg ctx[] = {util::FmtArg("k"), util::FmtArg(true)};
  // The line is written with its context attached, so the error text is the message alone, without
  // "(k:true)".
  EXPECT_EQ(LogcStackDepth(LogLevel::Error, "entry", 3, ctx).message(), "entry");
  EXPECT_THAT(rec->Messages(), ElementsAre("grpc says 42", "grpc says 42", "entry"));
  EXPECT_EQ(rec->Records()[2].context[0].value, "true");
}

TEST_F(LogTest, ErrorValuesPrintTheirMessage) {
  auto rec = Setup("info");
  util::Error first = Warn("first");
  util::Error second = Error("wrapped:", first);
  EXPECT_EQ(second.message(), "wrapped: first");
  EXPECT_THAT(rec->Messages(), ElementsAre("first", "wrapped: first"));
}

TEST_F(LogTest, FilteredCallsAllocateNothing) {
  auto rec = Setup("info");
  const std::string text = "some text";
  // The recorder and the string are created before the first count, so their allocations are not
  // included. The loop uses only calls that return no error, because warn and above build their
  // text even when filtered.
  const long before = kelvane::testutil::HeapAllocations();
  for (int i = 0; i < 100; i++) {
    Debug("value", i, text);
    Trace(text);
    Debugf("value %d %s", i, text);
    Tracef("value");
    Debugc("message", "key", i, "text", text);
    DebugcStackDepth("message", 1, "key", i);
    TraceStackDepth(2, "value", i);
  }
  const long after = kelvane::testutil::HeapAllocations();
  EXPECT_EQ(after - before, 0);
  EXPECT_TRUE(rec->Messages().empty());
}

}  // namespace
}  // namespace kelvane::log
