#include "pkg/util/filesystem/filesystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace kelvane::filesystem {
namespace {

util::Error SysError(std::string_view op, const std::string& path, int err) {
  return util::Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

std::expected<std::string, util::Error> CPath(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::unexpected(util::Error("invalid argument"));
  return std::string(path);
}

}  // namespace

std::expected<DiskUsage, util::Error> Disk::GetUsage(std::string_view path) const {
  auto p = CPath(path);
  if (!p) return std::unexpected(p.error());
  struct statvfs st;
  if (::statvfs(p->c_str(), &st) != 0) return std::unexpected(SysError("statvfs", *p, errno));
  DiskUsage u;
  u.Total = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
  u.Available = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  return u;
}

std::expected<Permission, util::Error> NewPermission() {
  Permission p;
  p.currentUser_ = ::geteuid();
  return p;
}

util::Error Permission::RestrictAccessToUser(std::string_view path) const {
  auto p = CPath(path);
  if (!p) return p.error();
  // Work on one opened file so the checks and changes all apply to the
  // same object even if the path is swapped meanwhile; a link is not
  // followed.
  int fd = ::open(p->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0 && (errno == EACCES || errno == ELOOP)) fd = ::open(p->c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return SysError("open", *p, errno);
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};

  struct stat st;
  if (::fstat(fd, &st) != 0) return SysError("stat", *p, errno);
  if (S_ISLNK(st.st_mode)) return util::Error("restrict access " + *p + ": is a symbolic link");
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);

  if (st.st_uid != currentUser_) {
    if (::chown(proc.c_str(), currentUser_, static_cast<gid_t>(-1)) != 0) return SysError("chown", *p, errno);
  }
  mode_t mode = S_IRUSR | S_IWUSR;
  if (S_ISDIR(st.st_mode) || (st.st_mode & S_IXUSR)) mode |= S_IXUSR;
  if (::chmod(proc.c_str(), mode) != 0) return SysError("chmod", *p, errno);

  for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"}) {
    if (::removexattr(proc.c_str(), name) != 0 && errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP) {
      return SysError("removexattr", *p, errno);
    }
  }
  return {};
}

}  // namespace kelvane::filesystem
