/*
 * Checks frames, back-off and address text by direct calls, then runs real destinations against
 * real peers: socat, microsocks, openssl s_server, or a socket served by a thread of the test. The
 * usual course is to pick a port with FreePort, start a Peer on it, poll Listening until it
 * accepts, send, and poll the file the peer writes. Polling is needed because a send returns once
 * the bytes are handed over, not when the peer has stored them. Tests that rely on an installed
 * program skip themselves when it is absent.
 */
#include "pkg/logs/client/tcp/destination.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <thread>

#include "pkg/logs/status/status.h"
#include "pkg/util/eventually.h"

namespace kelvane::logs::client::tcp {
namespace {

namespace fs = std::filesystem;

// Port 0 lets the kernel choose, and getsockname reads the choice back. The socket is closed
// before returning, so the port is not reserved while the peer starts.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The probe is a full connection that the peer accepts. It sends nothing, so it adds no bytes to
// the output under test.
bool Listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A file that does not exist yet reads as an empty string, so tests can poll it before the peer
// creates it.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A peer program run by the test, stopped at the end.
class Peer {
 public:
  // The first argument must be a full path, since execv does not search PATH.
  Peer(std::vector<std::string> argv, const std::string& out = "/dev/null") {
    // Its input stays open for its life (openssl s_server ends at the end
    // of its input).
    int in[2];
    if (::pipe(in) != 0) std::abort();
    pid_ = ::fork();
    // In the child: its own process group, the pipe as input and `out` as output. If the program
    // cannot start, _exit leaves without running the exit handlers inherited from the test.
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(in[0], 0);
      ::close(in[1]);
      FILE* f = std::freopen(out.c_str(), "w", stdout);
      (void)f;
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    input_ = in[1];
  }
  // Closes the input, asks the program to end and waits for it, so no zombie stays behind.
  ~Peer() {
    ::close(input_);
    ::kill(pid_, SIGTERM);
    int st;
    ::waitpid(pid_, &st, 0);
  }

 private:
  pid_t pid_;
  int input_ = -1;
};

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place, so it needs a writable string.
    std::string tmpl = (fs::temp_directory_path() / "kelvane-tcp-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
  std::string path;
};

// The three-byte key makes every expected frame start with "abc ".
config::Endpoint Local(int port, bool ssl = false) {
  config::Endpoint e;
  e.APIKey = "abc";
  e.Host = "127.0.0.1";
  e.Port = port;
  e.UseSSL = ssl;
  return e;
}

// A test that keeps the pointer can call Stop() later to end a reconnection.
std::shared_ptr<DestinationsContext> Started() {
  auto c = std::make_shared<DestinationsContext>();
  c->Start();
  return c;
}

TEST(TCPDestinationTest, Frames) {
  struct Case {
    std::string payload;
    bool proto;
    std::string want;
  };
  // The length counts key, space and payload but not itself: 3 + 1 + 5 = 9 for "hello", 4 for an
  // empty payload. The explicit size 4 keeps the zero bytes in the expected string.
  for (const auto& c : std::vector<Case>{
           {"hello", false, "abc hello\n"},
           {"hello", true, std::string("\x00\x00\x00\x09", 4) + "abc hello"},
           {"", true, std::string("\x00\x00\x00\x04", 4) + "abc "},
           {"", false, "abc \n"},
       }) {
    EXPECT_EQ(Frame("abc", c.payload, c.proto), c.want);
  }
  // 0 + 1 + 300 = 301, or 0x012d, which fills two bytes and so shows their order.
  EXPECT_EQ(Frame("", std::string(300, 'x'), true).substr(0, 4), std::string("\x00\x00\x01\x2d", 4));
}

TEST(TCPDestinationTest, ReconnectWaits) {
  struct Case {
    int attempt;
    double random;
    int seconds;
  };
  // For attempt 2 and 0.99 the base is 2 and floor(1.98) adds 1, giving 3. Attempt 10 is capped at
  // 7: 64 plus floor(63.936) gives 127.
  for (const auto& c : std::vector<Case>{
           {1, 0.0, 1}, {1, 0.99, 1}, {2, 0.0, 2}, {2, 0.99, 3}, {3, 0.5, 6}, {7, 0.0, 64}, {10, 0.999, 127}}) {
    EXPECT_EQ(BackoffDuration(c.attempt, c.random), std::chrono::seconds(c.seconds)) << c.attempt << " " << c.random;
  }
}

TEST(TCPDestinationTest, Address) {
  config::Endpoint e;
  e.Host = "::1";
  e.Port = 10516;
  // The colon in the host brings the brackets; the plain name below gets none.
  EXPECT_EQ(ConnectionManager(e).address(), "[::1]:10516");
  e.Host = "intake";
  EXPECT_EQ(ConnectionManager(e).address(), "intake:10516");
}

TEST(TCPDestinationTest, FramesReachSocat) {
  if (::access("/usr/bin/socat", X_OK) != 0) GTEST_SKIP() << "socat is not installed";
  TempDir dir;
  const int port = FreePort();
  const std::string out = dir.path + "/got";
  // socat copies one way, from network to file, with a child for each connection. Appending lets
  // the children share one file.
  Peer socat({"/usr/bin/socat", "-u", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,fork,reuseaddr",
              "OPEN:" + out + ",creat,append"});
  // Sending before the listener is up would be refused and cost at least one back-off wait.
  ASSERT_TRUE(util::Eventually([&] { return Listening(port); }));
  auto e = Local(port);
  e.ConnectionResetInterval = std::chrono::nanoseconds(1);  // a new connection after every frame
  Destination d(e, false, Started());
  // An error converts to true when set, so ASSERT_FALSE here means the send succeeded.
  ASSERT_FALSE(d.Send("one"));
  ASSERT_FALSE(d.Send("two"));
  Destination proto(Local(port), true, Started());
  ASSERT_FALSE(proto.Send("three"));
  // One connection per frame: the listener's children may write them in
  // any order, each whole.
  const std::vector<std::string> frames = {"abc one\n", "abc two\n", Frame("abc", "three", true)};
  size_t total = 0;
  for (const auto& f : frames) total += f.size();
  ASSERT_TRUE(util::Eventually([&] { return Slurp(out).size() >= total; }));
  const std::string got = Slurp(out);
  // The wait above stops at `total` or more; equality rules out a frame written twice.
  EXPECT_EQ(got.size(), total);
  for (const auto& f : frames) EXPECT_NE(got.find(f), std::string::npos) << f;
}

TEST(TCPDestinationTest, ManyPayloadsReachSocatInOrder) {
  if (::access("/usr/bin/socat", X_OK) != 0) GTEST_SKIP() << "socat is not installed";
  TempDir dir;
  const int port = FreePort();
  const std::string out = dir.path + "/got";
  Peer socat({"/usr/bin/socat", "-u", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,fork,reuseaddr",
              "OPEN:" + out + ",creat,append"});
  ASSERT_TRUE(util::Eventually([&] { return Listening(port); }));
  // One destination (one connection) at a time, each read back whole
  // before the next starts.
  for (bool proto : {false, true}) {
    SCOPED_TRACE(proto);
    Destination d(Local(port), proto, Started());
    std::vector<std::string> contents;
    // The second round starts with the first round's lines already in the file, so the expected
    // text starts from there.
    std::string want = Slurp(out);
    for (int i = 0; i < 3000; i++) {
      // Lengths vary with i % 37, so that a shifted or lost frame cannot pass for its neighbour.
      contents.push_back("line " + std::to_string(i) + std::string(static_cast<size_t>(i % 37), 'x'));
      want += Frame("abc", contents.back(), proto);
    }
    // The views are taken only after the last push_back, as growing the vector could move the
    // strings they point to.
    const std::vector<std::string_view> payloads(contents.begin(), contents.end());
    std::span<const std::string_view> pending(payloads);
    ASSERT_FALSE(d.SendMany(pending));
    EXPECT_TRUE(pending.empty());
    ASSERT_TRUE(util::Eventually([&] { return Slurp(out).size() >= want.size(); }));
    // Compared inside EXPECT_TRUE so that a mismatch does not print both long texts.
    EXPECT_TRUE(Slurp(out) == want);
  }
}

// The intake resets the first connection after a little reading: the
// frames written whole before the failure count as delivered, the one cut
// short goes again whole on the next connection, and none is skipped.
TEST(TCPDestinationTest, AFrameCutShortIsSentAgainWhole) {
  const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Set before listen, so that accepted sockets inherit it. The small buffer makes the sender
  // stall instead of leaving everything with the kernel.
  const int small = 4096;
  ::setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  ASSERT_EQ(::listen(lfd, 4), 0);
  std::string second;
  std::thread intake([&] {
    const int first = ::accept(lfd, nullptr, nullptr);
    char buf[1000];
    size_t got = 0;
    // Takes at most 1000 bytes and keeps only their number; the content is overwritten.
    while (got < sizeof buf) {
      const ssize_t n = ::read(first, buf, sizeof buf - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    // Lingering with a zero timeout makes close send a reset, so the sender's write fails instead
    // of seeing an orderly end.
    const linger reset{1, 0};
    ::setsockopt(first, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(first);
    const int next = ::accept(lfd, nullptr, nullptr);
    if (next < 0) return;
    char chunk[1 << 16];
    // Collects until end of stream, which comes when the destination is destroyed below.
    for (ssize_t n; (n = ::read(next, chunk, sizeof chunk)) > 0;) second.append(chunk, static_cast<size_t>(n));
    ::close(next);
  });

  std::vector<std::string> contents;
  // About 98 bytes a frame, nearly 10 MB in all: more than socket buffers usually hold, so the
  // reset arrives while the write is still going on.
  for (int i = 0; i < 100000; i++) contents.push_back("payload " + std::to_string(i) + std::string(80, 'p'));
  const std::vector<std::string_view> payloads(contents.begin(), contents.end());
  std::span<const std::string_view> pending(payloads);
  auto d = std::make_unique<Destination>(Local(ntohs(a.sin_port)), false, Started());
  util::Error err = d->SendMany(pending);
  EXPECT_TRUE(IsRetryable(err)) << err.message();
  EXPECT_FALSE(pending.empty());
  // Index of the first payload not counted as delivered; the second connection must carry exactly
  // the payloads from here on.
  const size_t cut = payloads.size() - pending.size();
  EXPECT_FALSE(d->SendMany(pending));  // reconnects
  EXPECT_TRUE(pending.empty());
  d.reset();                   // closes its connection: the intake's read ends
  ::shutdown(lfd, SHUT_RDWR);  // and an accept still waiting
  // The thread fills `second`, so it may be read only after the join.
  intake.join();
  std::string want;
  for (size_t i = cut; i < payloads.size(); i++) want += Frame("abc", payloads[i], false);
  // Sizes come first because they give a short, readable message.
  EXPECT_EQ(second.size(), want.size());
  EXPECT_TRUE(second == want);
  ::close(lfd);
}

TEST(TCPDestinationTest, ThroughSocks5) {
  if (::access("/usr/bin/socat", X_OK) != 0 || ::access("/usr/bin/microsocks", X_OK) != 0) {
    GTEST_SKIP() << "socat or microsocks is not installed";
  }
  TempDir dir;
  const int port = FreePort();
  const int proxyPort = FreePort();
  const std::string out = dir.path + "/got";
  Peer socat({"/usr/bin/socat", "-u", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,fork,reuseaddr",
              "OPEN:" + out + ",creat,append"});
  Peer proxy({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(proxyPort)});
  ASSERT_TRUE(util::Eventually([&] { return Listening(port) && Listening(proxyPort); }));
  auto e = Local(port);
  // Host stays a literal IPv4 address, so this runs the 4-byte address form of the request.
  e.ProxyAddress = "127.0.0.1:" + std::to_string(proxyPort);
  Destination d(e, false, Started());
  ASSERT_FALSE(d.Send("via proxy"));
  // Exact equality also shows that no byte of the SOCKS5 exchange reached the target.
  ASSERT_TRUE(util::Eventually([&] { return Slurp(out) == "abc via proxy\n"; })) << Slurp(out);
}

TEST(TCPDestinationTest, DestroyingEndsABackgroundReconnection) {
  const int port = FreePort();  // nothing listens
  auto ctx = Started();         // and the agent does not stop
  auto d = std::make_unique<Destination>(Local(port), false, ctx);
  // Starts the background thread, whose attempts are refused again and again, so it is soon in a
  // back-off wait.
  d->SendAsync("lost");
  const auto start = std::chrono::steady_clock::now();
  d.reset();  // without its own cancellation this would wait for ever
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Gives each test a fresh CA, a server certificate signed by it and a running TLS server. Whether
// the client trusts that CA is left to the test.
class TLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "openssl is not installed";
    const std::string d = dir_.path;
    const std::string script =
        "cd " + d +
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca "
        ">/dev/null 2>&1"
        " && openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1 >/dev/null 2>&1"
        " && printf 'subjectAltName=IP:127.0.0.1\\n' > ext"
        " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 "
        "-extfile ext >/dev/null 2>&1";
    ASSERT_EQ(std::system(script.c_str()), 0);
    port_ = FreePort();
    // With -quiet the server prints no session details, so the output file holds only what the
    // client sent.
    server_ = std::make_unique<Peer>(
        std::vector<std::string>{"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_),
                                 "-cert", d + "/srv.pem", "-key", d + "/srv.key", "-quiet"},
        d + "/got");
    ASSERT_TRUE(util::Eventually([&] { return Listening(port_); }));
  }
  // The variable belongs to the whole process and would make the next test trust this CA; the
  // global warning is likewise shared.
  void TearDown() override {
    server_.reset();
    ::unsetenv("SSL_CERT_FILE");
    status::Clear();
  }
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Peer> server_;
};

TEST_F(TLSTest, FramesReachTheServerWhenItsAddressIsCertified) {
  ::setenv("SSL_CERT_FILE", (dir_.path + "/ca.pem").c_str(), 1);
  // The CA file is already in the environment here, and each connection attempt loads its roots
  // afresh.
  Destination d(Local(port_, true), false, Started());
  ASSERT_FALSE(d.Send("secret line"));
  ASSERT_TRUE(util::Eventually([&] { return Slurp(dir_.path + "/got") == "abc secret line\n"; }))
      << Slurp(dir_.path + "/got");
}

TEST_F(TLSTest, UntrustedServerIsRefusedUntilTheStop) {
  std::atomic<int32_t> running{1};
  status::Init(&running, config::Endpoints{}, std::make_shared<config::LogSources>(), nullptr);
  auto ctx = Started();
  Destination d(Local(port_, true), false, ctx);  // the test CA is not trusted
  util::Error err;
  // A rejected certificate is retried like any other failure, so Send blocks and needs its own
  // thread. `err` is read only after the join.
  std::thread sender([&] { err = d.Send("never"); });
  // The warning appears after the first failed attempt, just before the first wait.
  ASSERT_TRUE(util::Eventually([&] {
    auto w = status::Get().Warnings;
    return !w.empty() && w[0].find("Connection to the log intake cannot be established: ") == 0;
  }));
  // The word comes from the verification result, so the refusal is due to the certificate and not
  // to a lost connection.
  EXPECT_NE(status::Get().Warnings[0].find("certificate"), std::string::npos) << status::Get().Warnings[0];
  ctx->Stop();  // the reconnection wait ends with the context
  sender.join();
  // The context's error arrives without being wrapped as retryable.
  EXPECT_TRUE(util::Is(err, util::ErrCanceled())) << err.message();
  // No payload is written before the handshake has succeeded, so the server has received nothing.
  EXPECT_EQ(Slurp(dir_.path + "/got"), "");
}

}  // namespace
}  // namespace kelvane::logs::client::tcp
