#include "platform/pipe/pipe.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "pkg/util/poll.h"

namespace kelvane::platform::pipe {
namespace {

std::mutex folder_mu;
std::string folder = "/run/kelvane/pipe";

struct WellKnown {
  std::string_view pipe;
  std::string_view socket;
};
constexpr WellKnown kWellKnown[] = {
    {"docker_engine", "/var/run/docker.sock"},
    {"containerd-containerd", "/run/containerd/containerd.sock"},
};

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++) {
    char a = s[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

util::Error ConnectError(const std::string& path, int err) {
  return util::Error("connect " + path + ": " + std::strerror(err));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::optional<std::string> PipeName(std::string_view path) {
  for (std::string_view prefix : {std::string_view("//./pipe/"), std::string_view("\\\\.\\pipe\\")}) {
    if (StartsWithNoCase(path, prefix) && path.size() > prefix.size()) {
      std::string name(path.substr(prefix.size()));
      // A pipe name is one segment: no separators that could leave the folder.
      if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos || name == "." ||
          name == "..") {
        return std::nullopt;
      }
      return name;
    }
  }
  return std::nullopt;
}

std::string SocketPath(std::string_view path) {
  auto name = PipeName(path);
  if (!name) return std::string(path);
  for (const auto& w : kWellKnown) {
    if (*name == w.pipe) return std::string(w.socket);
  }
  return PipeFolder() + "/" + *name;
}

std::string ClientURL(std::string_view path) { return "unix://" + SocketPath(path); }

std::string PipeFolder() {
  std::lock_guard lock(folder_mu);
  return folder;
}

void SetPipeFolder(std::string f) {
  std::lock_guard lock(folder_mu);
  folder = std::move(f);
}

util::Error Probe(std::string_view path, util::Duration timeout) {
  const std::string sock = SocketPath(path);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (sock.empty() || sock.size() >= sizeof(addr.sun_path) || sock.find('\0') != std::string::npos) {
    return util::Error("socket path too long: " + sock);
  }
  std::memcpy(addr.sun_path, sock.data(), sock.size());

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return util::Error(std::string("socket: ") + std::strerror(errno));
    int rc;
    do {
      rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return {};
    const int err = errno;
    if (err == EINPROGRESS) {
      pollfd p{fd.get(), POLLOUT, 0};
      const int n = util::PollUntil(&p, 1, deadline);
      if (n == 0) return util::Error("connect " + sock + ": timed out");
      if (n < 0) return ConnectError(sock, errno);
      int so = 0;
      socklen_t len = sizeof(so);
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so, &len);
      return so == 0 ? util::Error() : ConnectError(sock, so);
    }
    if (err != EAGAIN) return ConnectError(sock, err);
    // The server's queue is full: wait for a free place until the deadline,
    // as a client of a busy pipe does.
    if (std::chrono::steady_clock::now() >= deadline) return util::Error("connect " + sock + ": timed out");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::expected<int, util::Error> Listen(std::string_view path, std::string_view /*security_descriptor*/) {
  using namespace std::chrono_literals;
  const std::string sock = SocketPath(path);
  auto fail = [&](const std::string& why) { return std::unexpected(util::Error("listen " + sock + ": " + why)); };
  if (sock.empty() || sock.find('\0') != std::string::npos) return fail("invalid socket path");

  struct stat st;
  if (::lstat(sock.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail("not a socket");
    if (!Probe(sock, 100ms)) return fail("address already in use");
    if (::unlink(sock.c_str()) != 0 && errno != ENOENT) return fail(std::strerror(errno));
  } else if (errno != ENOENT) {
    return fail(std::strerror(errno));
  }

  // Bind in a private folder, close the socket file to others, then move
  // it into place: it is never reachable with wider access.
  const auto slash = sock.find_last_of('/');
  const std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : sock.substr(0, slash));
  std::string tmpl = parent + "/.pipe-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return fail(std::strerror(errno));
  const std::string tmp_sock = tmpl + "/s";
  struct Cleanup {
    std::string dir, file;
    ~Cleanup() {
      ::unlink(file.c_str());
      ::rmdir(dir.c_str());
    }
  } cleanup{tmpl, tmp_sock};

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (tmp_sock.size() >= sizeof(addr.sun_path) || sock.size() >= sizeof(addr.sun_path)) {
    return std::unexpected(util::Error("socket path too long: " + sock));
  }
  std::memcpy(addr.sun_path, tmp_sock.data(), tmp_sock.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::strerror(errno));
  auto close_fail = [&](int err) {
    ::close(fd);
    return fail(std::strerror(err));
  };
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) return close_fail(errno);
  if (::chmod(tmp_sock.c_str(), S_IRUSR | S_IWUSR) != 0) return close_fail(errno);
  if (::listen(fd, SOMAXCONN) != 0) return close_fail(errno);
  if (::rename(tmp_sock.c_str(), sock.c_str()) != 0) return close_fail(errno);
  return fd;
}

}  // namespace kelvane::platform::pipe
