/*
 * Exercises the helpers through their public functions, with real files, sockets and signals. The
 * history tests write into a fresh folder per test and look at the text of the file. The dump
 * tests start a one-request loopback server on a free port, point a configuration at it and let
 * the server's callback send, stall, reset or signal; the server's thread has to be joined before
 * a test reads what it recorded or puts back a signal handler. The UTS test works on process-wide
 * state and so clears the cache and the source itself.
 */
#include "pkg/util/agentutil/agentutil.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/util/cache/cache.h"
#include "pkg/util/eventually.h"
#include "pkg/version/version.h"

namespace kelvane::agentutil {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty text. Reading to the end of the stream rather than
// by size also works for files under /proc, which report a size of 0.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class VersionHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelvane-history-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path file() const { return dir_ / "version-history.json"; }
  fs::path dir_;
};

// Counts nanoseconds from the Unix epoch, so At(0) is written as 1970-01-01T00:00:00Z.
util::Time At(int64_t ns) { return util::Time(std::chrono::nanoseconds(ns)); }

TEST_F(VersionHistoryTest, AppendsNewVersionsOnly) {
  LogVersionHistoryAt(dir_.string(), "7.1.0", At(1'600'000'000'120'000'000));
  EXPECT_EQ(Read(file()), R"({"entries":[{"version":"7.1.0","timestamp":"2020-09-13T12:26:40.12Z"}]})");
  const std::string before = Read(file());
  LogVersionHistoryAt(dir_.string(), "7.1.0", At(1'700'000'000'000'000'000));  // same version: nothing written
  EXPECT_EQ(Read(file()), before);
  LogVersionHistoryAt(dir_.string(), "7.2.0", At(1'700'000'000'000'000'000));
  EXPECT_EQ(Read(file()), R"({"entries":[{"version":"7.1.0","timestamp":"2020-09-13T12:26:40.12Z"},)"
                          R"({"version":"7.2.0","timestamp":"2023-11-14T22:13:20Z"}]})");
  // Mode 0644 whatever the umask, since the writer sets it after closing the file.
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST_F(VersionHistoryTest, KeepsTheLastSixtyEntries) {
  // One more than the cap of 60: the last call drops 7.1.0, which leaves 7.2.0 as the oldest
  // entry.
  for (int i = 1; i <= 61; i++) LogVersionHistoryAt(dir_.string(), "7." + std::to_string(i) + ".0", At(i));
  const std::string text = Read(file());
  EXPECT_EQ(text.find("\"7.1.0\""), std::string::npos);
  EXPECT_NE(text.find(R"({"entries":[{"version":"7.2.0",)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("version":"7.61.0")"), std::string::npos);
}

TEST_F(VersionHistoryTest, DamagedFileIsReplaced) {
  std::ofstream(file()) << "not json {";
  LogVersionHistoryAt(dir_.string(), "7.3.0", At(0));
  EXPECT_EQ(Read(file()), R"({"entries":[{"version":"7.3.0","timestamp":"1970-01-01T00:00:00Z"}]})");
}

TEST(JSONString, EncodesOrGivesTheErrorObject) {
  EXPECT_EQ(JSONString(common::ValueMap{{"b", common::ValueList{1, "x<"}}, {"a", true}}),
            R"({"a":true,"b":[1,"x\u003c"]})");
  EXPECT_EQ(JSONString(common::ValueMap{{"bad", std::nan("")}}), R"({"error": "json: unsupported value: NaN"})");
}

TEST(GetJSONSerializableMap, ConvertsMapsAtEveryDepth) {
  auto doc = util::ParseYaml("instances:\n  - host: a\n    port: 80\n    tags: [x, z]\n    1: one\nflag: yes\nnone: ~\n");
  ASSERT_TRUE(doc.has_value());
  common::Value v = GetJSONSerializableMap(*doc);
  EXPECT_EQ(JSONString(v), R"({"flag":true,"instances":[{"1":"one","host":"a","port":80,"tags":["x","z"]}],"none":null})");
}

TEST(HTTPHeaders, DefaultHeadersFromTheVersion) {
  auto headers = HTTPHeaders();
  auto v = version::Agent();
  const std::string want = v ? "Zephrel Agent/" + v->GetNumber() : "Zephrel Agent/0.0.0";
  EXPECT_EQ(headers.at("User-Agent"), want);
  EXPECT_EQ(headers.at("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(headers.at("Accept"), "text/html, */*");
  EXPECT_EQ(headers.size(), 3u);
}

TEST(SetupCoreDump, RefusedWhenAskedFor) {
  auto cfg = config::NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
  config::InitConfig(*cfg);
  EXPECT_FALSE(SetupCoreDump(*cfg));
  cfg->Set("go_core_dump", true);
  EXPECT_EQ(SetupCoreDump(*cfg).message(), "Not supported on Windows");
}

class FakeUTS : public UTSModeSource {
 public:
  std::expected<std::string, util::Error> GetAgentContainerUTSMode(const util::Context&) override {
    calls++;
    return answer;
  }
  int calls = 0;
  std::expected<std::string, util::Error> answer;
};

TEST(GetAgentUTSMode, AskedOnceAndCachedEvenOnError) {
  const std::string key = cache::BuildAgentKey("utsMode");
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails);
    // The cache outlives a round: without this the second round would find the "host" kept by the
    // first and not reach its own fake.
    cache::SharedCache().Delete(key);
    auto fake = std::make_shared<FakeUTS>();
    fake->answer = fails ? std::expected<std::string, util::Error>(std::unexpected(util::Error("no engine")))
                         : std::expected<std::string, util::Error>("host");
    SetUTSModeSource(fake);
    const std::string mode = fails ? "unknown" : "host";
    auto first = GetAgentUTSMode(util::Background());
    EXPECT_EQ(first.value_or("unknown"), mode);
    EXPECT_EQ(first ? "" : first.error().message(), fails ? "could not detect agent UTS mode: no engine" : "");
    auto again = GetAgentUTSMode(util::Background());
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(*again, mode);
    EXPECT_EQ(fake->calls, 1);
  }
  SetUTSModeSource(nullptr);
  cache::SharedCache().Delete(key);
}

// A loopback server for one request: `answer` is called with the client's
// socket once the request's head is in.
class OneRequestServer {
 public:
  // Port 0 lets the system choose a free port, read back by getsockname. Listening starts before
  // the thread does, so a client may connect as soon as the constructor returns. The thread waits
  // in accept without a limit, so a server that no client connects to would block its join.
  explicit OneRequestServer(std::function<void(int)> answer) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(lfd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd_, 1) != 0 ||
        ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "listen: " << std::strerror(errno);
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, answer = std::move(answer)] {
      int c = ::accept(lfd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) {
        request_.append(buf, static_cast<size_t>(n));
        if (request_.find("\r\n\r\n") != std::string::npos) break;
      }
      answer(c);
      ::close(c);
    });
  }
  // Joins before closing lfd_, on which the thread may still be accepting.
  ~OneRequestServer() {
    if (thread_.joinable()) Join();
    ::close(lfd_);
  }
  // The request, once the answer is sent.
  const std::string& Join() {
    // After the join request_ can be read without a lock. A second call would throw, as the thread
    // is no longer joinable.
    thread_.join();
    return request_;
  }
  std::shared_ptr<config::Config> Config() const {
    auto cfg = config::NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
    config::InitConfig(*cfg);
    cfg->Set("ipc_address", "127.0.0.1");
    cfg->Set("expvar_port", std::to_string(port_));
    return cfg;
  }

 private:
  int lfd_ = -1;
  uint16_t port_ = 0;
  std::string request_;
  std::thread thread_;
};

// Meant for short texts that go out in one piece; the result is ignored, and MSG_NOSIGNAL keeps a
// client that has left from raising SIGPIPE.
void Send(int c, std::string_view text) { (void)!::send(c, text.data(), text.size(), MSG_NOSIGNAL); }

TEST(GetGoRoutinesDump, ReadsThePageFromTheExpvarPort) {
  OneRequestServer server(
      [](int c) { Send(c, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\ngoroutine 1 [running]:\nmain()\n"); });
  auto cfg = server.Config();
  auto dump = GetGoRoutinesDump(*cfg);
  const std::string request = server.Join();
  ASSERT_TRUE(dump.has_value()) << dump.error().message();
  EXPECT_EQ(*dump, "goroutine 1 [running]:\nmain()\n");
  EXPECT_TRUE(request.starts_with("GET /debug/pprof/goroutine?debug=2 HTTP/1.0\r\n")) << request;

  cfg->Set("ipc_address", "10.1.2.3");
  EXPECT_FALSE(GetGoRoutinesDump(*cfg).has_value());
}

TEST(GetGoRoutinesDump, AnEndlessAnswerIsCutWithAnError) {
  // Declared ahead of the server, whose destructor joins the thread, so the flag outlives the
  // callback that reads it.
  std::atomic<bool> done{false};
  OneRequestServer server([&](int c) {
    Send(c, "HTTP/1.0 200 OK\r\n\r\n");
    const std::string chunk(64 * 1024, 'x');
    // No Content-Length is sent, so the client is expected to stop at its 16 MiB bound, about 256
    // chunks of 64 KiB. Its close makes a later send fail and ends the loop.
    while (!done.load() && ::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {}
  });
  auto dump = GetGoRoutinesDump(*server.Config());
  done = true;
  ASSERT_FALSE(dump.has_value());
  EXPECT_NE(dump.error().message().find("response larger than"), std::string::npos) << dump.error().message();
}

// An empty handler and not SIG_IGN, since an ignored signal would not interrupt poll.
void Ignore(int) {}

TEST(GetGoRoutinesDump, ASignalWhileItWaitsIsNoDeadline) {
  // A handler without SA_RESTART: the signal ends the wait with EINTR.
  struct sigaction sa {
  }, old{};
  sa.sa_handler = Ignore;
  ASSERT_EQ(::sigaction(SIGUSR2, &sa, &old), 0);
  // The signal has to reach this very thread, the one that waits in poll; sent to the process,
  // another thread could take it.
  const pthread_t client = ::pthread_self();
  const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
  OneRequestServer server([&](int c) {
    // Once the client waits for the answer in poll, signal it, then answer.
    const std::string syscallFile = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    // For a blocked thread that file starts with the number of the system call it is in. The
    // trailing space keeps a number such as 7 from matching 72.
    const std::string inPoll = std::to_string(SYS_poll) + " ";
    // The request has arrived by now, so the wait seen here is the one for the answer and not the
    // one for connecting or sending.
    EXPECT_TRUE(util::Eventually([&] { return Read(syscallFile).starts_with(inPoll); }, std::chrono::seconds(10)));
    ::pthread_kill(client, SIGUSR2);
    Send(c, "HTTP/1.0 200 OK\r\n\r\nafter the signal\n");
  });
  auto cfg = server.Config();
  auto dump = GetGoRoutinesDump(*cfg);
  // The thread must be done signalling before the old handler returns, as the default action of
  // SIGUSR2 ends the process.
  server.Join();
  ::sigaction(SIGUSR2, &old, nullptr);
  ASSERT_TRUE(dump.has_value()) << dump.error().message();
  EXPECT_EQ(*dump, "after the signal\n");
}

// A connection cut in the body (reset, or closed before its Content-Length)
// is an error that holds the bytes read before it.
TEST(GetGoRoutinesDump, ACutConnectionGivesTheBodyReadBesideTheError) {
  struct Case {
    std::string name;
    bool reset;
    std::string error;
  };
  for (const Case& c :
       std::vector<Case>{{"reset", true, "Connection reset by peer"}, {"closed", false, "unexpected EOF"}}) {
    SCOPED_TRACE(c.name);
    OneRequestServer server([&](int fd) {
      // Announces 1000 bytes and sends 28, so both endings cut the body.
      Send(fd, "HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\nthread 1 \"agent\":\nmain+0x10\n");
      if (c.reset) {
        // Waits until the client's side has what was sent (a reset drops
        // what is not delivered yet); its reading comes before the reset's
        // error.
        EXPECT_TRUE(util::Eventually([&] {
          // TIOCOUTQ counts the bytes the peer has not acknowledged yet; 0 means they have reached
          // the client's side.
          int queued = 0;
          return ::ioctl(fd, TIOCOUTQ, &queued) == 0 && queued == 0;
        }));
        // Lingering for 0 seconds makes the server's close send a reset instead of an orderly end.
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
    });
    auto dump = GetGoRoutinesDump(*server.Config());
    server.Join();
    ASSERT_FALSE(dump.has_value());
    EXPECT_NE(dump.error().message().find(c.error), std::string::npos) << dump.error().message();
    const auto* cut = util::As<PartialBodyError>(dump.error());
    ASSERT_NE(cut, nullptr) << dump.error().message();
    EXPECT_EQ(cut->body(), "thread 1 \"agent\":\nmain+0x10\n");
  }
}

// Signals that keep coming while the answer is awaited do not move the
// deadline: the whole exchange ends within its 2 seconds.
TEST(GetGoRoutinesDump, RepeatedSignalsDoNotMoveTheDeadline) {
  struct sigaction sa {
  }, old{};
  sa.sa_handler = Ignore;
  ASSERT_EQ(::sigaction(SIGUSR2, &sa, &old), 0);
  const pthread_t client = ::pthread_self();
  std::atomic<bool> done{false};
  OneRequestServer server([&](int) {
    // No answer; a signal every 100 ms until the client gives up (20 s at
    // most).
    for (int i = 0; i < 200 && !done.load(); i++) {
      ::pthread_kill(client, SIGUSR2);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  auto dump = GetGoRoutinesDump(*server.Config());
  const auto took = std::chrono::steady_clock::now() - start;
  done = true;
  server.Join();
  ::sigaction(SIGUSR2, &old, nullptr);
  ASSERT_FALSE(dump.has_value());
  EXPECT_NE(dump.error().message().find("context deadline exceeded"), std::string::npos) << dump.error().message();
  // If each signal restarted the 2 seconds, the client would wait as long as signals came, about
  // 20 s; 5 s leaves room for a slow machine. The lower bound shows that no signal ended the wait
  // early.
  EXPECT_LT(took, std::chrono::seconds(5)) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  EXPECT_GE(took, std::chrono::milliseconds(1900));
}

}  // namespace
}  // namespace kelvane::agentutil
