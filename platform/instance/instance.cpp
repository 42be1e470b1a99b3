/*
 * Takes a per-user lock file with flock and answers one of three ways: held, busy, or unguarded
 * with a reason. Take and TakeFor first find the runtime folder and then end in the four-argument
 * TakeIn, which checks the folder, opens the file, checks what it opened and only then tries the
 * lock. FileRightsOf changes the thread's file-system identity around the mkdir and the open
 * alone; the checks run with the process's own rights. Once locked, the descriptor in the Guard is
 * the lock, so the Guard must live as long as the protection is needed.
 */
#include "platform/instance/instance.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "pkg/util/strfmt.h"

namespace kelvane::platform::instance {
namespace {

// The user's alone: owned by `user`, not writable by group or others.
util::Error CheckOwned(const std::string& path, const struct stat& st, uid_t user) {
  if (st.st_uid != user) {
    if (user == ::geteuid()) {
      return util::Errorf("%s belongs to user %d, not to us (%d)", path, static_cast<long>(st.st_uid),
                          static_cast<long>(user));
    }
    return util::Errorf("%s belongs to user %d, not to user %d", path, static_cast<long>(st.st_uid),
                        static_cast<long>(user));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    // The mask keeps the sticky, setuid and setgid bits, so a sticky world-writable folder is
    // reported as mode 1777.
    return util::Errorf("%s may be written by others (mode %04o)", path, static_cast<unsigned>(st.st_mode & 07777));
  }
  return {};
}

util::Error CheckDir(const std::string& dir, uid_t user) {
  struct stat st{};
  // lstat looks at the link itself; stat would follow it, and the link test below could never be
  // true.
  if (::lstat(dir.c_str(), &st) != 0) return util::Errorf("lstat %s: %s", dir, std::strerror(errno));
  if (S_ISLNK(st.st_mode)) return util::Errorf("%s is a link", dir);
  if (!S_ISDIR(st.st_mode)) return util::Errorf("%s is no folder", dir);
  return CheckOwned(dir, st, user);
}

// With full rights and another user: that user's file-system rights for
// the scope (this thread only), so that what is made is the user's and
// nothing is reached that the user could not reach.
class FileRightsOf {
 public:
  explicit FileRightsOf(uid_t user) {
    // active_ stays false here, so the destructor changes nothing either.
    if (user == ::geteuid()) return;
    if (::geteuid() != 0) {
      err_ = util::Errorf("the rights of user %d need full rights", static_cast<long>(user));
      return;
    }
    std::vector<char> buf(16384);
    struct passwd pw{};
    struct passwd* found = nullptr;
    if (::getpwuid_r(user, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
      err_ = util::Errorf("unknown user %d", static_cast<long>(user));
      return;
    }
    // Set before the switch is verified, so that the destructor puts both ids back even when only
    // one of them changed.
    active_ = true;
    prev_gid_ = static_cast<gid_t>(::setfsgid(pw.pw_gid));
    // Leaving file-system user 0 also takes capabilities such as CAP_DAC_OVERRIDE out of the
    // thread's effective set, so permission bits apply to it again.
    prev_uid_ = static_cast<uid_t>(::setfsuid(user));
    // Each call answers the previous value: an invalid one asks without a change.
    if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != user ||
        static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) != pw.pw_gid) {
      err_ = util::Errorf("cannot take the file-system rights of user %d", static_cast<long>(user));
    }
  }
  ~FileRightsOf() {
    if (!active_) return;
    ::setfsuid(prev_uid_);
    ::setfsgid(prev_gid_);
  }
  FileRightsOf(const FileRightsOf&) = delete;
  FileRightsOf& operator=(const FileRightsOf&) = delete;
  // To be tested before any file is touched: after a failure the scope does not have the user's
  // rights.
  const util::Error& error() const { return err_; }

 private:
  bool active_ = false;
  uid_t prev_uid_ = 0;
  gid_t prev_gid_ = 0;
  util::Error err_;
};

}  // namespace

std::expected<std::string, util::Error> RuntimeDir() { return RuntimeDirOf(::geteuid()); }

std::expected<std::string, util::Error> RuntimeDirOf(uid_t user) {
  // A variable that is set but empty counts as unset.
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg != '\0') {
    // A folder named by the environment that fails the check is an error; /tmp is not tried
    // instead.
    if (util::Error err = CheckDir(xdg, user)) return std::unexpected(err);
    return std::string(xdg);
  }
  const std::string dir = "/tmp/kelvane-" + std::to_string(user);
  {
    FileRightsOf rights(user);
    if (rights.error()) return std::unexpected(rights.error());
    // A folder left by an earlier run is normal. EEXIST says nothing about who made it, so
    // CheckDir below decides.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(util::Errorf("mkdir %s: %s", dir, std::strerror(errno)));
    }
  }
  if (util::Error err = CheckDir(dir, user)) return std::unexpected(err);
  return dir;
}

Guard::Guard(Guard&& o) noexcept : state_(o.state_), reason_(std::move(o.reason_)), path_(std::move(o.path_)), fd_(o.fd_) {
  // Without this the moved-from guard would close the descriptor and drop the lock that the new
  // one relies on.
  o.fd_ = -1;
}

Guard::~Guard() {
  if (fd_ >= 0) ::close(fd_);
}

Guard Guard::Take(std::string_view name, std::chrono::milliseconds grace) {
  return TakeFor(::geteuid(), name, grace);
}

Guard Guard::TakeFor(uid_t user, std::string_view name, std::chrono::milliseconds grace) {
  auto dir = RuntimeDirOf(user);
  if (!dir) {
    Guard g;
    g.reason_ = dir.error();
    return g;
  }
  return TakeIn(*dir, name, grace, user);
}

Guard Guard::TakeIn(const std::string& dir, std::string_view name, std::chrono::milliseconds grace) {
  return TakeIn(dir, name, grace, ::geteuid());
}

Guard Guard::TakeIn(const std::string& dir, std::string_view name, std::chrono::milliseconds grace, uid_t user) {
  Guard g;
  g.path_ = dir + "/" + std::string(name) + ".lock";
  if (util::Error err = CheckDir(dir, user)) {
    g.reason_ = err;
    return g;
  }
  int fd = -1;
  // Kept apart because the destructor of rights makes system calls that may overwrite errno.
  int open_errno = 0;
  {
    FileRightsOf rights(user);
    if (rights.error()) {
      g.reason_ = rights.error();
      return g;
    }
    // O_NOFOLLOW makes the open fail on a link, and O_CLOEXEC keeps an executed program from
    // inheriting the descriptor and with it the lock.
    fd = ::open(g.path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    open_errno = errno;
  }
  if (fd < 0) {
    g.reason_ = util::Errorf("open %s: %s", g.path_, std::strerror(open_errno));
    return g;
  }
  struct stat st{};
  util::Error bad;
  // Asks about the open descriptor, not the path, so the file checked is the very file locked
  // below.
  if (::fstat(fd, &st) != 0) {
    bad = util::Errorf("fstat %s: %s", g.path_, std::strerror(errno));
  } else if (!S_ISREG(st.st_mode)) {
    bad = util::Errorf("%s is no regular file", g.path_);
  } else {
    bad = CheckOwned(g.path_, st, user);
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
    // Tested after an attempt, so a grace of 0 still tries once; 200 ms gives about five tries, 50
    // ms apart.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::close(fd);
  g.state_ = State::Busy;
  return g;
}

}  // namespace kelvane::platform::instance
