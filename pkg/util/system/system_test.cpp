/*
 * Checks the caching of the host count, and the socket check against real files. The count tests
 * install a lambda that counts its calls, and use that number to tell a cached answer from a fresh
 * request. The socket test sets up a live listener, a plain file and a missing path under a
 * temporary directory.
 */
#include "pkg/util/system/system.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace kelvane::system {
namespace {

using namespace std::chrono_literals;

class CPUCountTest : public ::testing::Test {
 protected:
  // The source is process-wide and the installed lambdas refer to a local of the test body, so it
  // must be replaced before the next test.
  void TearDown() override { SetCPUCountSourceForTest(nullptr); }
};

TEST_F(CPUCountTest, CachesTheSourcesAnswer) {
  int calls = 0;
  SetCPUCountSourceForTest([&](const util::Context& ctx, bool logical) -> std::expected<int, util::Error> {
    calls++;
    EXPECT_TRUE(logical);
    EXPECT_TRUE(ctx.Deadline().has_value());
    return 37;
  });
  EXPECT_EQ(HostCPUCount(), 37);
  EXPECT_EQ(HostCPUCount(), 37);
  EXPECT_EQ(calls, 1);
}

TEST_F(CPUCountTest, RetriesUntilTheThirdFailure) {
  int calls = 0;
  SetCPUCountSourceForTest([&](const util::Context&, bool) -> std::expected<int, util::Error> {
    calls++;
    return std::unexpected(util::Error("no counter"));
  });
  EXPECT_EQ(HostCPUCount(), RuntimeCPUCount());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(HostCPUCount(), RuntimeCPUCount());
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(HostCPUCount(), RuntimeCPUCount());
  EXPECT_EQ(calls, 3);
  // Permanent now: the source is not asked any more.
  EXPECT_EQ(HostCPUCount(), RuntimeCPUCount());
  EXPECT_EQ(calls, 3);
}

TEST_F(CPUCountTest, AZeroCountIsAFailureNotACachedAnswer) {
  int calls = 0;
  SetCPUCountSourceForTest([&](const util::Context&, bool) -> std::expected<int, util::Error> {
    calls++;
    // The first call gives 0 and the second 5: only the 5 is cached, so the third request leaves
    // calls at 2.
    return calls == 1 ? 0 : 5;
  });
  EXPECT_EQ(HostCPUCount(), RuntimeCPUCount());
  EXPECT_EQ(HostCPUCount(), 5);
  EXPECT_EQ(HostCPUCount(), 5);
  EXPECT_EQ(calls, 2);
}

TEST(CheckSocketAvailableTest, TellsMissingFromUnreachable) {
  char tmpl[] = "/tmp/system-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;

  const std::string live = dir + "/live.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, live.data(), live.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // No accept is needed: the kernel completes a connection to a listening socket while its backlog
  // has room.
  ASSERT_EQ(::listen(fd, 4), 0);
  std::ofstream(dir + "/plain") << "not a socket";

  EXPECT_EQ(CheckSocketAvailable(live, 10s), std::make_pair(true, true));
  EXPECT_EQ(CheckSocketAvailable(dir + "/plain", 500ms), std::make_pair(true, false));
  EXPECT_EQ(CheckSocketAvailable(dir + "/missing", 500ms), std::make_pair(false, false));
  ::close(fd);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kelvane::system
