/*
 * Carries out the store's file access with POSIX calls and turns failures into errors that name
 * the operation, the path and the system's reason. Reads and writes loop until the whole content
 * is through, and the descriptor is closed on every path. The object holds no state, so one
 * instance is shared by all callers.
 */
#include "pkg/cascara/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelvane::cascara {
namespace {

util::Error SysError(std::string_view op, const std::string& path, int err) {
  return util::Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

class OsFileSystem : public Fs {
 public:
  util::Error Stat(const std::string& path) const override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return SysError("stat", path, errno);
    return {};
  }

  std::expected<std::string, util::Error> ReadFile(const std::string& path) const override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(SysError("open", path, errno));
    std::string data;
    char buf[65536];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof(buf));
      if (n < 0) {
        if (errno == EINTR) continue;
        // Saved first because close may overwrite errno.
        int err = errno;
        ::close(fd);
        return std::unexpected(SysError("read", path, err));
      }
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return data;
  }

  util::Error WriteFile(const std::string& path, std::string_view data, bool exclusive) override {
    // O_CREAT with O_EXCL makes the check and the creation one atomic step, failing with EEXIST;
    // otherwise O_TRUNC empties an existing file.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
    int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) {
      if (errno == EEXIST) return util::Error::Make<FileExistsError>(path);
      return SysError("open", path, errno);
    }
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(fd, data.data() + off, data.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        return SysError("write", path, err);
      }
      // write may accept fewer bytes than asked, so the next round continues from here.
      off += static_cast<size_t>(n);
    }
    // Some file systems report a failed write only at close.
    if (::close(fd) != 0) return SysError("close", path, errno);
    return {};
  }
};

}  // namespace

std::shared_ptr<Fs> OsFs() {
  static auto fs = std::make_shared<OsFileSystem>();
  return fs;
}

}  // namespace kelvane::cascara
