// File operations confined to a configured folder: every path is resolved
// with openat2 and RESOLVE_IN_ROOT, so "..", absolute links and links
// pointing outside all stay inside the folder; files are replaced through a
// temporary file in their own folder (0600, the old owner and group,
// fsync, rename), so a failed write keeps the old file.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "cmd/agent/gui/internal.h"
#include "pkg/api/security/security.h"
#include "pkg/util/strfmt.h"

namespace kelvane::agent::gui {
namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

std::string Errno(std::string_view op, std::string_view path, int e) {
  // Lower-case texts as the platform's ("no such file or directory").
  std::string msg = std::strerror(e);
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return util::Sprintf("%s %s: %s", op, path, msg);
}

int OpenInRoot(int rootfd, const std::string& rel, uint64_t flags, uint64_t mode = 0) {
  struct open_how how {};
  how.flags = flags | O_CLOEXEC;
  how.mode = mode;
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const int fd = static_cast<int>(::syscall(SYS_openat2, rootfd, rel.c_str(), &how, sizeof how));
    if (fd < 0 && errno == EAGAIN) continue;
    return fd;
  }
}

std::expected<Fd, util::Error> OpenRoot(const std::string& root) {
  if (root.empty()) return std::unexpected(util::Error("open : no such file or directory"));
  Fd fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return std::unexpected(util::Error(Errno("open", root, errno)));
  return fd;
}

// The folder `folder` inside `root` (created 0755 when missing), as a
// descriptor; "" is the root itself.
std::expected<Fd, util::Error> OpenFolder(int rootfd, const std::string& root, const std::string& folder, bool create) {
  if (folder.empty()) return Fd(::fcntl(rootfd, F_DUPFD_CLOEXEC, 0));
  Fd fd(OpenInRoot(rootfd, folder, O_PATH | O_DIRECTORY));
  if (!fd.ok() && errno == ENOENT && create) {
    // Only a plain name reaches here (no "/", no leading "."): made directly
    // in the root; a dangling link of that name stays as it is.
    if (::mkdirat(rootfd, folder.c_str(), 0755) == 0 || errno == EEXIST) {
      fd = Fd(OpenInRoot(rootfd, folder, O_PATH | O_DIRECTORY));
    }
  }
  if (!fd.ok())
    return std::unexpected(util::Error(Errno("open", (std::filesystem::path(root) / folder).string(), errno)));
  return fd;
}

util::Error WriteAt(int dirfd, const std::string& shown, const std::string& name, std::string_view content) {
  struct stat old {};
  const bool hadOld = ::fstatat(dirfd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    tmp = "." + name + "." + api::security::RandomHex(6);
    fd = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return util::Error(Errno("open", shown, errno));
  auto fail = [&](const char* op, int e) {
    ::close(fd);
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return util::Error(Errno(op, shown, e));
  };
  if (::fchmod(fd, 0600) != 0) return fail("chmod", errno);
  if (hadOld && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
    // Keeps the old owner and group; only a privileged agent can.
    (void)::fchown(fd, old.st_uid, old.st_gid);
  }
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    fd = -1;
    const int e = errno;
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return util::Error(Errno("close", shown, e));
  }
  if (::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) {
    const int e = errno;
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return util::Error(Errno("rename", shown, e));
  }
  // The folder is held as a path handle, which fsync refuses: the rename
  // is made durable through a readable handle of the same folder.
  Fd dir(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.ok()) (void)::fsync(dir.get());
  return {};
}

}  // namespace

std::expected<std::string, util::Error> ReadInRoot(const std::string& root, const std::string& rel) {
  auto rootfd = OpenRoot(root);
  if (!rootfd) return std::unexpected(rootfd.error());
  // Non-blocking: opening a FIFO put there must not wait for a writer.
  Fd fd(OpenInRoot(rootfd->get(), rel, O_RDONLY | O_NONBLOCK));
  const std::string shown = (std::filesystem::path(root) / rel).string();
  if (!fd.ok()) return std::unexpected(util::Error(Errno("open", shown, errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(util::Error(Errno("read", shown, EISDIR)));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(util::Error(Errno("read", shown, errno)));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

util::Error WriteInRoot(const std::string& root, const std::string& folder, const std::string& name,
                        std::string_view content) {
  if (root.empty()) return util::Error("open : no such file or directory");
  // The configuration folder itself and its parents (0755).
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  auto rootfd = OpenRoot(root);
  if (!rootfd) return rootfd.error();
  auto dir = OpenFolder(rootfd->get(), root, folder, true);
  if (!dir) return dir.error();
  // O_PATH descriptors do for *at calls on the folder.
  return WriteAt(dir->get(), (std::filesystem::path(root) / folder / name).string(), name, content);
}

util::Error DisableInRoot(const std::string& root, const std::string& folder, const std::string& name) {
  auto rootfd = OpenRoot(root);
  if (!rootfd) return rootfd.error();
  auto dir = OpenFolder(rootfd->get(), root, folder, false);
  if (!dir) return dir.error();
  const std::string shown = (std::filesystem::path(root) / folder / name).string();
  struct stat st {};
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return util::Error(Errno("rename", shown, errno));
  }
  const std::string to = name + ".disabled";
  if (::renameat(dir->get(), name.c_str(), dir->get(), to.c_str()) != 0) {
    return util::Error(Errno("rename", shown, errno));
  }
  return {};
}

util::Error WriteOwnerOnlyReplacing(const std::string& path, std::string_view content) {
  std::error_code ec;
  std::filesystem::path target = std::filesystem::weakly_canonical(path, ec);
  if (ec) target = path;
  const std::string dir = target.parent_path().string();
  Fd dirfd(::open(dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dirfd.ok()) return util::Error(Errno("open", dir, errno));
  return WriteAt(dirfd.get(), target.string(), target.filename().string(), content);
}

}  // namespace kelvane::agent::gui
