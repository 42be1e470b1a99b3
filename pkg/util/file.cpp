/*
 * Copies and writes files by replacement, reads their size and modification time, and creates
 * parent folders. CopyFile and WriteFileReplacing share one order of steps: fill a hidden
 * temporary file beside the target, set its mode, close it, then rename it into place. Readers of
 * the target therefore see the old content or the complete new one, and a failure along the way
 * removes the temporary file and leaves the target as it was.
 */
#include "pkg/util/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/util/strfmt.h"

namespace kelvane::util {
namespace {

Error PathError(std::string_view op, const std::string& path, int err) {
  return Errorf("%s %s: %s", op, path, std::strerror(err));
}

std::string Dir(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Error CopyFile(const std::string& source, const std::string& destination) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return PathError("stat", source, errno);
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return PathError("open", source, errno);

  // The temporary file sits in the destination's folder because rename cannot cross file systems.
  // "/etc/app/conf" gives "/etc/app/.conf.XXXXXX"; for a bare "conf", npos + 1 wraps to 0 and the
  // whole name is used.
  std::string tmpl = Dir(destination) + "/." + destination.substr(destination.find_last_of('/') + 1) + ".XXXXXX";
  int out = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (out < 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    ::close(in);
    return PathError("open", tmpl, e);
  }

  Error err;
  char buf[64 * 1024];
  while (!err) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      err = PathError("read", source, errno);
      break;
    }
    // write may take only part of the buffer: if 40000 of 65536 bytes are accepted, the next call
    // sends the remaining 25536 from offset 40000. The break on failure leaves only this inner
    // loop; the set err then ends the outer one.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        err = PathError("write", tmpl, errno);
        break;
      }
      off += w;
    }
  }
  ::close(in);
  // A delayed write failure can surface at close, so its result decides whether the rename may
  // happen. After an earlier error the descriptor is still closed, but the first error is kept.
  if (!err && ::close(out) != 0) err = PathError("close", tmpl, errno);
  else if (err) ::close(out);
  // mkostemp creates the file with mode 0600, so the source's bits are put back; the mask drops
  // the file type, turning 0100755 into 0755.
  if (!err && ::chmod(tmpl.c_str(), st.st_mode & 07777) != 0) err = PathError("chmod", tmpl, errno);
  if (!err && ::rename(tmpl.c_str(), destination.c_str()) != 0) {
    err = Errorf("rename %s %s: %s", tmpl, destination, std::strerror(errno));
  }
  if (err) ::unlink(tmpl.c_str());
  return err;
}

Error WriteFileReplacing(const std::string& path, std::string_view data, unsigned mode) {
  const std::string base = path.substr(path.find_last_of('/') + 1);
  const std::string dir = Dir(path);
  std::string tmp;
  int out = -1;
  for (int attempt = 0; attempt < 100 && out < 0; attempt++) {
    tmp = Sprintf("%s/.%s.%d.%d", dir, base, ::getpid(), attempt);
    // O_EXCL makes open fail on a name already in use, so a leftover file is never reused; EEXIST
    // moves on to the next number, and other errors return at once.
    out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (out < 0 && errno != EEXIST) return PathError("open", tmp, errno);
  }
  if (out < 0) return PathError("open", tmp, EEXIST);
  Error err;
  // The umask may have taken bits away; it must not add any, and the
  // file must carry exactly `mode`.
  if (::fchmod(out, mode) != 0) err = PathError("chmod", tmp, errno);
  for (size_t off = 0; !err && off < data.size();) {
    ssize_t w = ::write(out, data.data() + off, data.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      err = PathError("write", tmp, errno);
      break;
    }
    off += static_cast<size_t>(w);
  }
  if (!err && ::close(out) != 0) err = PathError("close", tmp, errno);
  else if (err) ::close(out);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) {
    err = Errorf("rename %s %s: %s", tmp, path, std::strerror(errno));
  }
  if (err) ::unlink(tmp.c_str());
  return err;
}

Error CopyFileAll(const std::string& source, const std::string& destination) {
  if (Error err = EnsureParentDirsExist(destination)) return err;
  return CopyFile(source, destination);
}

std::expected<int64_t, Error> GetFileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(PathError("stat", path, errno));
  return static_cast<int64_t>(st.st_size);
}

std::expected<Time, Error> GetFileModTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(PathError("stat", path, errno));
  // The nanosecond part is added before the cast, so precision is lost only if Time itself is
  // coarser.
  auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return Time(std::chrono::duration_cast<Time::duration>(since_epoch));
}

Error EnsureParentDirsExist(const std::string& path) {
  const std::string dir = Dir(path);
  // Walk down from the root, creating what is missing.
  for (size_t pos = 1; pos <= dir.size(); pos++) {
    // Acts only at a separator or the end: "/a/b" creates "/a" at 2 and "/a/b" at 4. Starting at 1
    // keeps a leading "/" from giving an empty part.
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0777) == 0) continue;
    int e = errno;
    if (e == EEXIST) {
      struct stat st {};
      // An existing entry is accepted if it is a folder or a link to one, which also covers
      // another process creating it first. Folders made before a failure stay.
      if (::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return PathError("mkdir", part, ENOTDIR);
    }
    return PathError("mkdir", part, e);
  }
  return {};
}

}  // namespace kelvane::util
