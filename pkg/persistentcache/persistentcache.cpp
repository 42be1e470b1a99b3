#include "pkg/persistentcache/persistentcache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "pkg/util/strfmt.h"

namespace kelvane::persistentcache {
namespace {

std::mutex source_mu;
std::function<std::string()>& Source() {
  static std::function<std::string()> source = [] { return std::string("/var/lib/kelvane/run"); };
  return source;
}

std::string RunPath() {
  std::function<std::string()> source;
  {
    std::lock_guard lock(source_mu);
    source = Source();
  }
  return source();
}

util::Error PathError(std::string_view op, const std::filesystem::path& path, int err) {
  return util::Errorf("%s %s: %s", op, path.string(), std::strerror(err));
}

// Keeps ASCII letters, digits, "_" and "-".
std::string Sanitise(std::string_view part) {
  std::string out;
  for (char c : part) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      out += c;
    }
  }
  return out;
}

std::filesystem::path Join(const std::filesystem::path& dir, const std::string& name) {
  return name.empty() ? dir : dir / name;
}

// Creates `dir` and its missing parents with owner-only permissions.
util::Error MkdirAll(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", dir, ENOTDIR);
  }
  const std::filesystem::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (util::Error err = MkdirAll(parent)) return err;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int err = errno;
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", dir, err);
  }
  return {};
}

}  // namespace

void SetRunPathSource(std::function<std::string()> source) {
  std::lock_guard lock(source_mu);
  Source() = std::move(source);
}

std::expected<std::filesystem::path, util::Error> GetFileForKey(std::string_view key) {
  const std::filesystem::path run = RunPath();
  const size_t colon = key.find(':');
  if (colon == std::string_view::npos) return Join(run, Sanitise(key));

  const std::filesystem::path dir = Join(run, Sanitise(key.substr(0, colon)));
  if (util::Error err = MkdirAll(dir.lexically_normal())) return std::unexpected(err);
  return Join(dir, Sanitise(key.substr(colon + 1)));
}

// The value goes to a temporary file beside the key's file, synced and
// renamed over it: a reader finds the former value or the whole new one,
// never a torn one.
util::Error Write(std::string_view key, std::string_view value) {
  auto path = GetFileForKey(key);
  if (!path) return path.error();
  struct stat st {};
  if (::stat(path->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return PathError("open", *path, EISDIR);
  std::string tmp = (path->parent_path() / ("." + path->filename().string() + ".tmp-XXXXXX")).string();
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return PathError("open", tmp, errno);
  auto fail = [&](std::string_view op, const std::filesystem::path& p, int err) {
    ::unlink(tmp.c_str());
    return PathError(op, p, err);
  };
  size_t done = 0;
  while (done < value.size()) {
    const ssize_t n = ::write(fd, value.data() + done, value.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail("write", tmp, err);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return fail("sync", tmp, err);
  }
  if (::close(fd) != 0) return fail("close", tmp, errno);
  if (::rename(tmp.c_str(), path->c_str()) != 0) return fail("rename", *path, errno);
  return {};
}

std::expected<std::string, util::Error> Read(std::string_view key) {
  auto path = GetFileForKey(key);
  if (!path) return std::unexpected(path.error());
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::string();
    return std::unexpected(PathError("open", *path, errno));
  }
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(PathError("read", *path, err));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace kelvane::persistentcache
