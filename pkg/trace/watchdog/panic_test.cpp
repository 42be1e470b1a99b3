#include "pkg/trace/watchdog/panic.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "pkg/trace/metrics/metrics.h"

namespace kelvane::trace::watchdog {
namespace {

TEST(PanicTagTest, SeventeenBytes) {
  EXPECT_EQ(PanicTag("12345678901234567"), "err:12345678901234567");
  EXPECT_EQ(PanicTag("123456789012345678"), "err:12345678901234567...");
  EXPECT_EQ(PanicTag(""), "err:");
}

// A thread whose body throws: the log shows the panic with its stack and
// the statsd socket gets the gauge, before the abort.
TEST(PanicDeathTest, AnEscapingExceptionIsLoggedAndCounted) {
  // Forked, not run again: the child sends to the socket made here.
  GTEST_FLAG_SET(death_test_style, "fast");
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  EXPECT_DEATH(
      {
        (void)metrics::Configure(addr, {});
        InstallPanicHandler();
        std::thread t([] { throw std::runtime_error("the disk is on fire today"); });
        t.join();
      },
      "Unexpected panic: the disk is on fire today\n.+0x");
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char buf[512];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "zephrel.spanhub.panic:1|g|#err:the disk is on fi...");
  ::close(fd);
}

TEST(PanicDeathTest, GuardReportsWhatEscapes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Guard([] { throw 42; })(), "Unexpected panic: unknown exception");
}

}  // namespace
}  // namespace kelvane::trace::watchdog
