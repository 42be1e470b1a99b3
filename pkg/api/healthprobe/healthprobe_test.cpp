#include "pkg/api/healthprobe/healthprobe.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/api/healthprobe/healthprobe_impl.h"
#include "pkg/config/keys.h"
#include "pkg/util/eventually.h"
#include "pkg/util/http/http.h"
#include "pkg/util/log/logtest.h"
#include "pkg/util/mutex.h"
#include "pkg/util/stackdump/stackdump_testutil.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"
#include "pkg/util/thread_testutil.h"
#include "pkg/util/time_factor_testutil.h"

namespace kelvane::api::healthprobe {

namespace {

std::expected<health::Status, util::Error> Live() { return health::Status{{"a", "b"}, {}}; }
std::expected<health::Status, util::Error> Ready() { return health::Status{{"a"}, {"c"}}; }
std::expected<health::Status, util::Error> Slow() {
  return std::unexpected(util::Error("timeout when getting health status"));
}

// A client of a probe: requests to 127.0.0.1 at the probe's port.
class ProbeClient {
 public:
  explicit ProbeClient(const Probe& p, std::chrono::seconds timeout = std::chrono::seconds(5))
      : port_(p.Port()), client_(std::make_shared<http::Transport>(http::TransportSettings{}, nullptr), timeout) {}
  std::expected<http::Response, util::Error> Do(const std::string& path, const std::string& method = "GET") {
    http::Request req;
    req.method = method;
    req.url = util::Sprintf("http://127.0.0.1:%d%s", port_, path);
    return client_.Do(req);
  }

 private:
  const int port_;
  http::Client client_;
};

// A plain connection to the probe's port.
int Connect(const Probe& p) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(p.Port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  return fd;
}

TEST(Serve, PortZeroRefused) {
  auto p = Serve(0);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "port should be non-zero");
}

TEST(Serve, AnswersEveryPathAndMethod) {
  auto p = ServeForTest(Options{"127.0.0.1", 0, Live, Ready});
  ASSERT_TRUE(p) << p.error().message();
  ProbeClient client(**p);
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{
           {"GET", "/live", 200, R"({"Healthy":["a","b"],"Unhealthy":[]})"},
           {"POST", "/live", 200, R"({"Healthy":["a","b"],"Unhealthy":[]})"},
           {"GET", "/anything/else", 200, R"({"Healthy":["a","b"],"Unhealthy":[]})"},
           {"GET", "/ready", 500, R"({"Healthy":["a"],"Unhealthy":["c"]})"},
       }) {
    auto r = client.Do(c.path, c.method);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r->body, c.body);
  }
  (*p)->Stop();
}

TEST(Serve, SlowCatalogIs500WithTheError) {
  auto p = ServeForTest(Options{"127.0.0.1", 0, Slow, Slow});
  ASSERT_TRUE(p);
  auto r = ProbeClient(**p).Do("/live");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "timeout when getting health status\n");
}

TEST(Serve, StopFreesThePort) {
  auto p = ServeForTest(Options{"127.0.0.1", 0, Live, Ready});
  ASSERT_TRUE(p);
  const int port = (*p)->Port();
  (*p)->Stop();
  auto again = ServeForTest(Options{"127.0.0.1", port, Live, Ready});
  EXPECT_TRUE(again) << again.error().message();
}

// Silent clients at the connection limit (64) do not shut out a probe: the
// longest-waiting one makes room, and each is closed after its 1 second.
TEST(Serve, SilentClientsDoNotShutOutAProbe) {
  auto p = ServeForTest(Options{"127.0.0.1", 0, Live, Ready});
  ASSERT_TRUE(p);
  std::vector<int> silent;
  for (int i = 0; i < 70; i++) silent.push_back(Connect(**p));
  ProbeClient client(**p);
  for (int i = 0; i < 3; i++) {
    auto r = client.Do("/live");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
  }
  // Every silent one is closed: for room or at its deadline.
  for (int fd : silent) {
    EXPECT_TRUE(util::Eventually([&] {
      char c;
      return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
    }));
    ::close(fd);
  }
}

// A probe that posts a body gets its answer whole and the connection ends
// in order: the body is read before the close (closed with it unread, the
// connection would be reset, and the answer could be lost).
TEST(Serve, APostWithABodyIsAnsweredWithoutAReset) {
  auto p = ServeForTest(Options{"127.0.0.1", 0, Live, Ready});
  ASSERT_TRUE(p);
  const int fd = Connect(**p);
  const std::string body(6000, 'x');
  const std::string request = "POST /live HTTP/1.1\r\nHost: probe\r\nContent-Type: text/plain\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(n, 0) << std::strerror(errno);
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with(R"({"Healthy":["a","b"],"Unhealthy":[]})")) << answer;
}

std::set<long> TaskIDs() {
  std::set<long> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
    out.insert(std::stol(e.path().filename()));
  return out;
}

std::vector<std::string> Dumps(const log::logtest::Recorder& rec) {
  std::vector<std::string> out;
  for (const std::string& m : rec.Messages()) {
    if (m.starts_with("Goroutines stack: \n")) out.push_back(m);
  }
  return out;
}

// An unhealthy answer with "log_all_goroutines_when_unhealthy" on logs
// every thread's stack, bounded; off, or healthy, it asks for none and
// starts no thread for it.
TEST(Serve, StackDumpWhenUnhealthyAndTheSettingIsOn) {
  stackdump::testutil::ParkedThreads parked("probe-parked", 1);
  struct Case {
    bool on;
    std::string path;
    int status;
    bool dump;
  };
  for (const Case& c :
       std::vector<Case>{{true, "/ready", 500, true}, {false, "/ready", 500, false}, {true, "/live", 200, false}}) {
    SCOPED_TRACE(c.path + (c.on ? " on" : " off"));
    auto p = ServeForTest(Options{"127.0.0.1", 0, Live, Ready, LogStacksSetting});
    ASSERT_TRUE(p);
    ProbeClient client(**p);
    auto get = [&](const std::string& path) {
      auto r = client.Do(path);
      return r ? r->status : 0;
    };
    ASSERT_EQ(get("/live"), 200);  // the client's threads, if any, are up
    config::Global().Set("log_all_goroutines_when_unhealthy", c.on);
    auto rec = std::make_shared<log::logtest::Recorder>();
    log::logtest::ResetForTest();
    log::SetupLogger(rec, "info");
    const std::set<long> before = TaskIDs();
    EXPECT_EQ(get(c.path), c.status);
    // The dump is asked for before the answer is written.
    EXPECT_EQ(util::ThreadNames().count("health-dump"), c.dump ? 1u : 0u);
    if (c.dump) {
      EXPECT_TRUE(util::Eventually([&] { return !Dumps(*rec).empty(); }));
    }
    const std::set<long> after = TaskIDs();
    (*p)->Stop();
    log::logtest::ResetForTest();
    const std::vector<std::string> dumps = Dumps(*rec);
    ASSERT_EQ(dumps.size(), c.dump ? 1u : 0u);
    if (!c.dump) continue;
    const std::string& dump = dumps[0];
    EXPECT_TRUE(dump.starts_with("Goroutines stack: \nthread ")) << dump;
    EXPECT_LE(dump.size(), 64u * 1024 + 64);
    // One block per thread: each thread that lived through the request.
    std::multiset<long> listed;
    const std::regex head(R"re(^thread (\d+) "([^"]*)":$)re", std::regex::multiline);
    for (auto it = std::sregex_iterator(dump.begin(), dump.end(), head); it != std::sregex_iterator(); ++it) {
      listed.insert(std::stol((*it)[1]));
    }
    for (long tid : before) {
      if (after.count(tid)) {
        EXPECT_EQ(listed.count(tid), 1u) << tid << "\n" << dump;
      }
    }
    const size_t at = dump.find("\"probe-parked\":\n");
    ASSERT_NE(at, std::string::npos) << dump;
    const std::string block = dump.substr(at, dump.find("\nthread ", at) - at);
    EXPECT_NE(block.find("ParkedForStackTest"), std::string::npos) << block;
  }
  config::Global().Set("log_all_goroutines_when_unhealthy", cascara::Value());
}

// 50 unhealthy probes a second log at most one stack dump an interval, and
// each probe is answered at once, also while a dump is being taken (here
// one that takes as long as the probes last); the probes that logged none
// are counted, so that every unhealthy answer is accounted for.
TEST(Serve, UnhealthyProbesLogAtMostOneDumpAnIntervalAndNeverWaitForIt) {
  config::Global().Set("log_all_goroutines_when_unhealthy", true);
  const auto interval = std::chrono::milliseconds(400);
  for (bool slowDump : {false, true}) {
    SCOPED_TRACE(slowDump ? "a dump that lasts" : "a quick dump");
    util::Mutex mu;
    util::CondVar cv;
    bool probing = true;
    std::atomic<int> dumpsTaken{0};
    Options o{"127.0.0.1", 0, Ready, Ready, LogStacksSetting};
    o.dumpInterval = interval;
    o.dumpStacks = [&] {
      dumpsTaken++;
      util::MutexLock lock(mu);
      if (slowDump) cv.WaitFor(lock, std::chrono::seconds(30), [&]() REQUIRES(mu) { return !probing; });
      return std::string("thread 1 \"fake\":\nframe\n");
    };
    auto rec = std::make_shared<log::logtest::Recorder>();
    log::logtest::ResetForTest();
    log::SetupLogger(rec, "info");
    auto p = ServeForTest(std::move(o));
    ASSERT_TRUE(p);
    ProbeClient client(**p, std::chrono::seconds(30));
    constexpr int kProbes = 100;  // 2 seconds at 50 a second
    std::chrono::steady_clock::duration slowest{};
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kProbes; i++) {
      std::this_thread::sleep_until(start + i * std::chrono::milliseconds(20));  // the pace, not a wait
      const auto sent = std::chrono::steady_clock::now();
      auto r = client.Do("/ready");
      slowest = std::max(slowest, std::chrono::steady_clock::now() - sent);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->status, 500);
    }
    const auto probed = std::chrono::steady_clock::now() - start;
    if (slowDump) {
      EXPECT_EQ(dumpsTaken.load(), 1);  // the one still running held the others back
    }
    {
      util::MutexLock lock(mu);
      probing = false;
    }
    cv.NotifyAll();
    // Far under the 30 s a probe waiting for the lasting dump would take.
    EXPECT_LT(slowest, testutil::Scaled(std::chrono::seconds(5)))
        << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms";
    (*p)->Stop();
    log::logtest::ResetForTest();
    const size_t dumps = Dumps(*rec).size();
    EXPECT_EQ(dumps, static_cast<size_t>(dumpsTaken.load()));
    EXPECT_GE(dumps, 1u);
    EXPECT_LE(dumps, static_cast<size_t>(probed / interval) + 1) << dumps << " dumps";
    uint64_t skipped = 0;
    int countLines = 0;
    const std::regex count(
        R"re(^(\d+) more unhealthy answers in the last 400ms logged no stack dump \(one every 400ms at most\)$)re");
    for (const std::string& m : rec->Messages()) {
      std::smatch got;
      if (!std::regex_match(m, got, count)) continue;
      skipped += std::stoull(got[1]);
      countLines++;
    }
    EXPECT_EQ(dumps + skipped, static_cast<uint64_t>(kProbes));
    EXPECT_LE(countLines, static_cast<int>(dumps) + 1);
  }
  config::Global().Set("log_all_goroutines_when_unhealthy", cascara::Value());
}

// Where no thread can be had for the dump (a limit on the process's
// tasks), the unhealthy answer is still given and the failure logged; the
// first ask after the interval tries again.
TEST(Serve, ADumpThreadThatCannotStartFailsNoAnswerAndIsTriedAgain) {
  config::Global().Set("log_all_goroutines_when_unhealthy", true);
  std::atomic<int> starts{0};
  Options o{"127.0.0.1", 0, Ready, Ready, LogStacksSetting};
  o.dumpInterval = std::chrono::milliseconds(200);
  o.dumpStacks = [] { return std::string("thread 1 \"fake\":\nframe\n"); };
  o.startDumpThread = [&](std::function<void()> body) -> std::expected<std::thread, util::Error> {
    if (starts++ == 0) return std::unexpected(util::Error("Resource temporarily unavailable"));
    return util::StartThread("health-dump", std::move(body));
  };
  auto rec = std::make_shared<log::logtest::Recorder>();
  log::logtest::ResetForTest();
  log::SetupLogger(rec, "info");
  auto p = ServeForTest(std::move(o));
  ASSERT_TRUE(p);
  ProbeClient client(**p);
  auto r = client.Do("/ready");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 500);
  const std::vector<std::string> logged = rec->Messages();
  EXPECT_EQ(std::count(logged.begin(), logged.end(),
                       "Could not start the thread that logs the stacks of all threads: Resource temporarily unavailable"),
            1)
      << ::testing::PrintToString(logged);
  EXPECT_TRUE(util::Eventually([&] {
    auto again = client.Do("/ready");
    return again && again->status == 500 && !Dumps(*rec).empty();
  }));
  EXPECT_EQ(starts.load(), 2);
  (*p)->Stop();
  log::logtest::ResetForTest();
  config::Global().Set("log_all_goroutines_when_unhealthy", cascara::Value());
}

// Any client can ask for an unhealthy answer: its line is logged once an
// interval for the same components, every other answer counted, and a
// change of the components is logged at once.
TEST(Serve, TheUnhealthyLineIsLoggedOnceAnIntervalUnlessTheComponentsChange) {
  util::Mutex mu;
  std::vector<std::string> unhealthy{"c"};
  Options o{"127.0.0.1", 0, Ready, [&]() -> std::expected<health::Status, util::Error> {
              util::MutexLock lock(mu);
              return health::Status{{"a"}, unhealthy};
            }};
  o.dumpInterval = std::chrono::hours(1);
  auto rec = std::make_shared<log::logtest::Recorder>();
  log::logtest::ResetForTest();
  log::SetupLogger(rec, "info");
  auto p = ServeForTest(std::move(o));
  ASSERT_TRUE(p);
  ProbeClient client(**p, std::chrono::seconds(30));
  auto probe = [&](int n) {
    for (int i = 0; i < n; i++) {
      auto r = client.Do("/ready");
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->status, 500);
    }
  };
  probe(50);
  {
    util::MutexLock lock(mu);
    unhealthy = {"c", "d"};
  }
  probe(1);
  (*p)->Stop();
  log::logtest::ResetForTest();
  std::vector<std::string> lines;
  for (const std::string& m : rec->Messages()) {
    if (m.find("Healthcheck failed") != std::string::npos || m.find("more unhealthy answers") != std::string::npos) {
      lines.push_back(m);
    }
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Healthcheck failed on: [c]",
                       "49 more unhealthy answers logged no line (one every 1h0m0s at most for the same components)",
                       "Healthcheck failed on: [c d]",
                   }));
}

// A status that cannot be encoded (a name that is not UTF-8) is answered
// 500 with the error as a JSON object, and logged.
TEST(Serve, AStatusThatCannotBeEncodedIsAnError) {
  auto bad = []() -> std::expected<health::Status, util::Error> { return health::Status{{"a"}, {"b\xff"}}; };
  auto p = ServeForTest(Options{"127.0.0.1", 0, bad, bad});
  ASSERT_TRUE(p);
  auto rec = std::make_shared<log::logtest::Recorder>();
  log::logtest::ResetForTest();
  log::SetupLogger(rec, "info");
  auto r = ProbeClient(**p).Do("/live");
  log::logtest::ResetForTest();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 500);
  const std::string text = "[json.exception.type_error.316] invalid UTF-8 byte at index 1: 0xFF";
  EXPECT_EQ(r->body, R"({"error":")" + text + R"("})");
  std::vector<std::string> errors;
  for (const auto& rc : rec->Records()) {
    if (rc.level == log::LogLevel::Error) errors.push_back(rc.message);
  }
  EXPECT_EQ(errors, std::vector<std::string>{"Error marshalling status. Error: " + text});
}

}  // namespace
}  // namespace kelvane::api::healthprobe
