#include "platform/instance/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "pkg/util/strfmt.h"

namespace kelvane::platform::instance {
namespace {

// Ours alone: owned by us, not writable by group or others.
util::Error CheckOwned(const std::string& path, const struct stat& st) {
  if (st.st_uid != ::geteuid()) {
    return util::Errorf("%s belongs to user %d, not to us (%d)", path, static_cast<long>(st.st_uid),
                        static_cast<long>(::geteuid()));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return util::Errorf("%s may be written by others (mode %04o)", path, static_cast<unsigned>(st.st_mode & 07777));
  }
  return {};
}

util::Error CheckDir(const std::string& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return util::Errorf("lstat %s: %s", dir, std::strerror(errno));
  if (S_ISLNK(st.st_mode)) return util::Errorf("%s is a link", dir);
  if (!S_ISDIR(st.st_mode)) return util::Errorf("%s is no folder", dir);
  return CheckOwned(dir, st);
}

}  // namespace

std::expected<std::string, util::Error> RuntimeDir() {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg != '\0') {
    if (util::Error err = CheckDir(xdg)) return std::unexpected(err);
    return std::string(xdg);
  }
  const std::string dir = "/tmp/kelvane-" + std::to_string(::geteuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(util::Errorf("mkdir %s: %s", dir, std::strerror(errno)));
  }
  if (util::Error err = CheckDir(dir)) return std::unexpected(err);
  return dir;
}

Guard::Guard(Guard&& o) noexcept : state_(o.state_), reason_(std::move(o.reason_)), path_(std::move(o.path_)), fd_(o.fd_) {
  o.fd_ = -1;
}

Guard::~Guard() {
  if (fd_ >= 0) ::close(fd_);
}

Guard Guard::Take(std::string_view name, std::chrono::milliseconds grace) {
  auto dir = RuntimeDir();
  if (!dir) {
    Guard g;
    g.reason_ = dir.error();
    return g;
  }
  return TakeIn(*dir, name, grace);
}

Guard Guard::TakeIn(const std::string& dir, std::string_view name, std::chrono::milliseconds grace) {
  Guard g;
  g.path_ = dir + "/" + std::string(name) + ".lock";
  if (util::Error err = CheckDir(dir)) {
    g.reason_ = err;
    return g;
  }
  const int fd = ::open(g.path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) {
    g.reason_ = util::Errorf("open %s: %s", g.path_, std::strerror(errno));
    return g;
  }
  struct stat st{};
  util::Error bad;
  if (::fstat(fd, &st) != 0) {
    bad = util::Errorf("fstat %s: %s", g.path_, std::strerror(errno));
  } else if (!S_ISREG(st.st_mode)) {
    bad = util::Errorf("%s is no regular file", g.path_);
  } else {
    bad = CheckOwned(g.path_, st);
  }
  if (bad) {
    ::close(fd);
    g.reason_ = bad;
    return g;
  }
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (true) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      g.fd_ = fd;
      g.state_ = State::Held;
      return g;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      g.reason_ = util::Errorf("flock %s: %s", g.path_, std::strerror(errno));
      ::close(fd);
      return g;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::close(fd);
  g.state_ = State::Busy;
  return g;
}

}  // namespace kelvane::platform::instance
