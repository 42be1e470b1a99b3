/*
 * Handles the folders, names and contents of retry files on top of POSIX calls. A folder is made
 * first, names are built with a fixed-width time stamp, and a later listing sorts by path to bring
 * the files back in time order. Failures come back as error values that carry the operation, the
 * path and the system's message.
 */
#include "pkg/forwarder/internal/retry/retry_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "pkg/util/strfmt.h"

namespace kelvane::forwarder::retry {
namespace {

// The error number is a parameter, so a caller can save errno before a cleanup call such as close
// changes it.
util::Error sysError(std::string_view op, const std::string& path, int err) {
  return util::Errorf("%s %s: %s", op, path, std::strerror(err));
}

// Keeps the nanoseconds, so that files changed within one second can still be told apart.
util::Time modTimeOf(const struct stat& st) {
  return util::Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

}  // namespace

// Recurses on the parent until it meets an existing folder, whose mode stays untouched. For
// "/a/b/c" with only "/a" present it makes "/a/b", then "/a/b/c".
util::Error mkdirAllOwnerOnly(const std::string& path) {
  if (path.empty()) return util::MakeError("mkdir: empty path");
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return util::Errorf("mkdir %s: not a directory", path);
  }
  auto slash = path.find_last_of('/');
  // A slash at position 0 means the parent is the root, so the recursion ends there.
  if (slash != std::string::npos && slash > 0) {
    if (auto err = mkdirAllOwnerOnly(path.substr(0, slash))) return err;
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    // Another process may create the folder after the first stat, and a path ending in "/" was
    // already created by the recursion; both count as success.
    if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return sysError("mkdir", path, errno);
  }
  // The umask may have taken bits away, never added any; state the mode.
  ::chmod(path.c_str(), 0700);
  return {};
}

// Zero padding makes text order equal time order. Second 0 of 1970 with digits 42 gives
// "1970_01_01__00_00_00_000000042.retry".
std::string retryFileName(util::Time t, uint64_t digits) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  // Rounding down, not towards zero, keeps the time of day non-negative before 1970.
  auto days = std::chrono::floor<std::chrono::days>(secs);
  std::chrono::year_month_day ymd{days};
  std::chrono::hh_mm_ss hms{secs - days};
  return util::Sprintf("%04d_%02d_%02d__%02d_%02d_%02d_%09d.retry", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count(), digits);
}

// Only the last extension counts: "a.retry.tmp" fails, while the bare name ".retry" passes.
bool hasRetryExtension(std::string_view name) {
  auto dot = name.find_last_of('.');
  return dot != std::string_view::npos && name.substr(dot) == kRetryFileExtension;
}

// Uses lstat, so a symbolic link is described itself and not its target.
std::expected<RetryFileInfo, util::Error> statFile(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(sysError("stat", path, errno));
  return RetryFileInfo{path, static_cast<int64_t>(st.st_size), modTimeOf(st)};
}

std::expected<std::vector<RetryFileInfo>, util::Error> listRetryFiles(const std::string& folder) {
  // The smart pointer closes the folder on each return path.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return std::unexpected(sysError("open", folder, errno));
  std::vector<RetryFileInfo> out;
  errno = 0;
  while (auto* ent = ::readdir(dir.get())) {
    std::string_view name(ent->d_name);
    if (!hasRetryExtension(name)) continue;
    std::string path = folder + "/" + std::string(name);
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back(RetryFileInfo{path, static_cast<int64_t>(st.st_size), modTimeOf(st)});
  }
  if (errno != 0) return std::unexpected(sysError("read", folder, errno));
  // readdir gives no useful order; the paths share one folder prefix, so this sorts by name.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return out;
}

// A negative `max_bytes` means no limit. With a limit of 100, a file of 100 bytes is read and one
// of 101 is refused.
std::expected<std::string, util::Error> readFileLimited(const std::string& path, int64_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(sysError("open", path, errno));
  struct stat st{};
  // Measures the opened descriptor rather than the path, so the size belongs to the file being
  // read even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(sysError("stat", path, e));
  }
  if (max_bytes >= 0 && st.st_size > max_bytes) {
    ::close(fd);
    return std::unexpected(util::Errorf("read %s: the file holds %d bytes, more than the %d allowed", path,
                                        static_cast<int64_t>(st.st_size), max_bytes));
  }
  std::string out;
  out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  // A read may return less than asked, so the loop goes on until the measured size is reached.
  // Bytes appended after fstat are not read, which keeps the result within the limit.
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(sysError("read", path, e));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // A file that shrank after fstat ends early; this cuts off the unfilled zero bytes.
  out.resize(got);
  return out;
}

}  // namespace kelvane::forwarder::retry
