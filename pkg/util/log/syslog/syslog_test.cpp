/*
 * Checks header text and URI parsing against expected values, then drives a SyslogReceiver against
 * peers opened on loopback or under /tmp. A peer must be bound before AfterParse runs, because its
 * port or path goes into the URI and the first connection is attempted there. Lines sent through
 * ReceiveMessage are read back on the same thread, which works because the kernel queues
 * connections and data until the test asks for them. Where printed messages matter, the calls sit
 * between CaptureStdout and GetCapturedStdout.
 */
#include "pkg/util/log/syslog/syslog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace kelvane::syslog {
namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

TEST(HeaderTest, Parameters) {
  struct Case {
    std::string params;
    int facility;
    bool rfc;
    // True only for rows without exactly two parts. A bad facility within two parts, such as
    // "30,false", falls back to 20 silently.
    bool notice;
  } cases[] = {
      {"20,true", 20, true, false},  {"30,false", 20, false, false}, {"0,true", 0, true, false},
      {"23,TRUE", 23, false, false}, {"-1,true", 20, true, false},   {"x,true", 20, true, false},
      {"20", 20, false, true},       {"1,true,2", 20, false, true},  {"", 20, false, true},
  };
  for (const auto& c : cases) {
    // Capture starts before construction because the constructor itself prints the notice.
    CaptureStdout();
    HeaderFormatter h(c.params, "agent", 1);
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(h.facility(), c.facility) << c.params;
    EXPECT_EQ(h.rfc5424(), c.rfc) << c.params;
    EXPECT_EQ(out, c.notice ? "badly formatted syslog header parameters - using defaults\n" : "") << c.params;
  }
}

TEST(HeaderTest, Forms) {
  const HeaderFormatter old("20,false", "agent.exe", 1234);
  const HeaderFormatter rfc("20,true", "agent.exe", 1234);
  // The number is facility * 8 + severity: 20 * 8 + 3 = 163 for an error, and 20 * 8 + 7 = 167 for
  // trace, debug and off.
  EXPECT_EQ(old.Format(log::LogLevel::Error), "<163>agent.exe[1234]:");
  EXPECT_EQ(rfc.Format(log::LogLevel::Error), "<163>1 agent.exe 1234 - -");
  const std::pair<log::LogLevel, int> pri[] = {
      {log::LogLevel::Trace, 167}, {log::LogLevel::Debug, 167},    {log::LogLevel::Info, 166},
      {log::LogLevel::Warn, 164},  {log::LogLevel::Critical, 162}, {log::LogLevel::Off, 167},
  };
  for (auto [level, want] : pri) {
    EXPECT_EQ(old.Format(level), "<" + std::to_string(want) + ">agent.exe[1234]:");
  }
  // This process's own name and id.
  const std::string own = createSyslogHeaderFormatter("20,false").Format(log::LogLevel::Info);
  EXPECT_EQ(own, "<166>" + std::string(program_invocation_short_name) + "[" + std::to_string(getpid()) + "]:");
}

TEST(URITest, Parse) {
  auto u = ParseURI("udp://127.0.0.1:514");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "udp");
  EXPECT_EQ(u->host, "127.0.0.1");
  EXPECT_EQ(u->port, "514");
  u = ParseURI("TCP://[::1]:6514/x");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "tcp");
  EXPECT_EQ(u->host, "::1");
  EXPECT_EQ(u->port, "6514");
  u = ParseURI("unixgram:///dev/log");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->path, "/dev/log");
  u = ParseURI("/dev/log");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "");
  // In order: empty, not absolute, a port that is not a number, a space in the host, an unclosed
  // bracket, a scheme starting with a digit, and a trailing newline.
  for (const char* bad : {"", "relative/path", "udp://host:port", "udp://a b:1", "udp://[::1:5", "1udp://x:1",
                          "udp://x:1\n"}) {
    EXPECT_FALSE(ParseURI(bad)) << bad;
  }
}

// ---- Peers on loopback ------------------------------------------------------------

int UdpServer(int* port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, so parallel runs do not collide; getsockname then
  // reads back the choice. The caller closes the returned descriptor.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  *port = ntohs(a.sin_port);
  return fd;
}

int TcpServer(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // From here the kernel completes connections by itself, so a client can connect before the test
  // calls accept.
  listen(fd, 4);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  *port = ntohs(a.sin_port);
  return fd;
}

// Waits up to twenty seconds for fd to become readable.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 20000) == 1;
}

// Failures come back as marker text, so a comparison shows what went wrong; an empty string means
// the stream peer closed. A single recv is made, which on a datagram socket yields exactly one
// datagram.
std::string Recv(int fd) {
  if (!Readable(fd)) return "<timeout>";
  char buf[4096];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  return n < 0 ? "<error>" : std::string(buf, static_cast<size_t>(n));
}

TEST(ReceiverTest, UdpOneDatagramPerLine) {
  int port = 0;
  int server = UdpServer(&port);
  SyslogReceiver r;
  ASSERT_FALSE(r.AfterParse({{"uri", "udp://127.0.0.1:" + std::to_string(port)}, {"tls", "false"}}));
  EXPECT_TRUE(r.connected());
  ASSERT_FALSE(r.ReceiveMessage("<166>agent[1]: CORE | INFO | first\n", log::LogLevel::Info));
  ASSERT_FALSE(r.ReceiveMessage("<163>agent[1]: CORE | ERROR | second\n", log::LogLevel::Error));
  // Two separate reads must each give one whole line; lines merged into one datagram would fail
  // the first comparison.
  EXPECT_EQ(Recv(server), "<166>agent[1]: CORE | INFO | first\n");
  EXPECT_EQ(Recv(server), "<163>agent[1]: CORE | ERROR | second\n");
  close(server);
}

TEST(ReceiverTest, TcpReconnectsOnceAfterTheServerDropsTheConnection) {
  int port = 0;
  int server = TcpServer(&port);
  SyslogReceiver r;
  ASSERT_FALSE(r.AfterParse({{"uri", "tcp://127.0.0.1:" + std::to_string(port)}}));
  // A listening socket is readable once a connection is pending, so this bounds the wait that
  // accept would otherwise make without limit.
  ASSERT_TRUE(Readable(server));
  int first = accept(server, nullptr, nullptr);
  ASSERT_FALSE(r.ReceiveMessage("one\n", log::LogLevel::Info));
  EXPECT_EQ(Recv(first), "one\n");
  // Drop with a reset, so the next write fails at once.
  linger lg{1, 0};
  setsockopt(first, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close(first);

  CaptureStdout();
  util::Error err = r.ReceiveMessage("two\n", log::LogLevel::Info);
  const std::string out = GetCapturedStdout();
  EXPECT_FALSE(err) << err.message();
  // The first newline belongs to the line itself, the second to the printed message.
  EXPECT_EQ(out, "Retried: two\n\n");
  ASSERT_TRUE(Readable(server));
  int second = accept(server, nullptr, nullptr);
  EXPECT_EQ(Recv(second), "two\n");
  // An orderly close this time: the receiver's next write can still succeed locally and only then
  // draw a reset, which is why two sends may be needed below.
  close(second);

  // With the server gone, the reconnect fails and the line's error is returned.
  close(server);
  CaptureStdout();
  err = r.ReceiveMessage("three\n", log::LogLevel::Info);
  if (!err) err = r.ReceiveMessage("four\n", log::LogLevel::Info);  // the first write may still be accepted
  GetCapturedStdout();
  EXPECT_EQ(err.message(), "Unable to connect to syslog");
}

TEST(ReceiverTest, UnixDatagramSocket) {
  // A writable array, since mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/kelvane-syslog-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::string path = std::string(dir) + "/log.sock";
  int server = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // strcpy checks no length; the path is 35 characters, within the 108 bytes that sun_path has on
  // Linux.
  std::strcpy(a.sun_path, path.c_str());
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  SyslogReceiver r;
  CaptureStdout();
  ASSERT_FALSE(r.AfterParse({{"uri", "unix://" + path}}));
  // The expected text has no newline at its end.
  EXPECT_EQ(GetCapturedStdout(), "Trying to connect to: " + path);
  ASSERT_FALSE(r.ReceiveMessage("<166>x[1]: hello\n", log::LogLevel::Info));
  EXPECT_EQ(Recv(server), "<166>x[1]: hello\n");
  close(server);
  // Closing a bound Unix socket leaves its file behind, so the directory is removed with its
  // contents.
  std::filesystem::remove_all(dir);
}

TEST(ReceiverTest, BadAndUnreachableDestinations) {
  SyslogReceiver bad;
  util::Error err = bad.AfterParse({{"uri", "udp://host:notaport"}});
  EXPECT_EQ(err.message(), "bad syslog receiver configuration - disabling");
  EXPECT_FALSE(bad.enabled());
  EXPECT_FALSE(bad.ReceiveMessage("x\n", log::LogLevel::Info));  // disabled: nothing, no error

  // An unsupported scheme, a missing port and a path without a scheme all parse as URIs but cannot
  // be connected to. Unlike the bad port above, they leave the output enabled, and the error
  // surfaces with each line.
  for (std::string uri : {"ftp://127.0.0.1:21", "udp://127.0.0.1", "/dev/log"}) {
    SyslogReceiver r;
    CaptureStdout();
    EXPECT_FALSE(r.AfterParse({{"uri", uri}}));
    EXPECT_EQ(GetCapturedStdout(), "Unable to connect to syslog\n") << uri;
    EXPECT_TRUE(r.enabled());
    EXPECT_EQ(r.ReceiveMessage("x\n", log::LogLevel::Info).message(), "Unable to connect to syslog") << uri;
  }
}

TEST(KeyPairTest, LoadErrors) {
  auto missing = LoadX509KeyPair("/nonexistent/cert.pem", "/nonexistent/key.pem");
  ASSERT_FALSE(missing);
  // Both files are missing, so naming the certificate shows that it is opened before the key.
  EXPECT_THAT(missing.error().message(), testing::StartsWith("open /nonexistent/cert.pem"));
  char path[] = "/tmp/kelvane-notpem-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_EQ(write(fd, "hello\n", 6), 6);
  close(fd);
  // The same file serves as certificate and key; the expected error is the certificate's.
  auto garbage = LoadX509KeyPair(path, path);
  ASSERT_FALSE(garbage);
  EXPECT_THAT(garbage.error().message(), testing::HasSubstr("failed to find any PEM certificate"));
  unlink(path);
}

}  // namespace
}  // namespace kelvane::syslog
