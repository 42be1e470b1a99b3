#include "platform/pipe/pipe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace kelvane::platform::pipe {
namespace {

using namespace std::chrono_literals;

// A listening Unix socket at `path`; -1 on failure.
int RawListen(const std::string& path, int backlog = 16) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pipe-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    saved_ = PipeFolder();
    SetPipeFolder(dir_);
  }
  void TearDown() override {
    SetPipeFolder(saved_);
    std::filesystem::remove_all(dir_);
  }
  std::string dir_, saved_;
};

TEST_F(PipeTest, NamesMapToSockets) {
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {"//./pipe/docker_engine", "/var/run/docker.sock"},
      {"\\\\.\\pipe\\docker_engine", "/var/run/docker.sock"},
      {"//./PIPE/containerd-containerd", "/run/containerd/containerd.sock"},
      {"//./pipe/agent-api", dir_ + "/agent-api"},
      // A name that would leave the pipe folder is no pipe name.
      {"//./pipe/../etc/passwd", "//./pipe/../etc/passwd"},
      {"//./pipe/..", "//./pipe/.."},
      {"/var/run/other.sock", "/var/run/other.sock"},
  };
  for (const auto& c : cases) EXPECT_EQ(SocketPath(c.path), c.want) << c.path;
  EXPECT_EQ(ClientURL("//./pipe/docker_engine"), "unix:///var/run/docker.sock");
}

TEST_F(PipeTest, ProbeConnectsToAListener) {
  int fd = RawListen(dir_ + "/engine");
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(Probe("//./pipe/engine", 10s));
  EXPECT_FALSE(Probe(dir_ + "/engine", 10s));
  ::close(fd);
}

TEST_F(PipeTest, ProbeFailures) {
  // A socket file whose server went away.
  int fd = RawListen(dir_ + "/gone");
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::ofstream(dir_ + "/plain") << "x";

  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {dir_ + "/gone", "connect " + dir_ + "/gone: Connection refused"},
      {dir_ + "/plain", "connect " + dir_ + "/plain: Connection refused"},
      {dir_ + "/missing", "connect " + dir_ + "/missing: No such file or directory"},
      {"/" + std::string(200, 'x'), "socket path too long: /" + std::string(200, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(Probe(c.path, 500ms).message(), c.want) << c.path;
}

TEST_F(PipeTest, ProbeOfABusyServerTimesOut) {
  int fd = RawListen(dir_ + "/busy", 0);
  ASSERT_GE(fd, 0);
  // Fill the queue of pending connections: nobody accepts them.
  std::vector<int> clients;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = dir_ + "/busy";
  std::memcpy(addr.sun_path, path.data(), path.size());
  for (int i = 0; i < 64; i++) {
    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    clients.push_back(c);
    if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) break;
  }
  EXPECT_EQ(Probe(path, 30ms).message(), "connect " + path + ": timed out");
  for (int c : clients) ::close(c);
  ::close(fd);
}

}  // namespace
}  // namespace kelvane::platform::pipe

namespace kelvane::platform::pipe {
namespace {

class ListenTest : public PipeTest {};

TEST_F(ListenTest, OwnerOnlyWhateverTheDescriptorSays) {
  // The default descriptor of the trace receiver's pipe grants everyone.
  auto fd = Listen("//./pipe/trace", "D:AI(A;;GA;;;WD)");
  ASSERT_TRUE(fd.has_value()) << fd.error().message();
  struct stat st;
  ASSERT_EQ(::lstat((dir_ + "/trace").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(Probe("//./pipe/trace", 10s));
  // Nothing of the private binding folder is left behind.
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir_)) entries++;
  EXPECT_EQ(entries, 1u);

  auto again = Listen("//./pipe/trace");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "listen " + dir_ + "/trace: address already in use");
  ::close(*fd);

  // Once its server is gone the socket is stale and is replaced.
  auto replaced = Listen("//./pipe/trace");
  ASSERT_TRUE(replaced.has_value()) << replaced.error().message();
  EXPECT_FALSE(Probe("//./pipe/trace", 10s));
  ::close(*replaced);
}

TEST_F(ListenTest, OtherFilesAreNeverReplaced) {
  std::ofstream(dir_ + "/data") << "keep me";
  auto fd = Listen(dir_ + "/data");
  ASSERT_FALSE(fd.has_value());
  EXPECT_EQ(fd.error().message(), "listen " + dir_ + "/data: not a socket");
  std::ifstream in(dir_ + "/data");
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "keep me");
}

}  // namespace
}  // namespace kelvane::platform::pipe
