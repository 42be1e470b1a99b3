#include "cmd/secrethelper/providers/providers.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

#include "pkg/util/kubernetes/names.h"
#include "pkg/util/strfmt.h"

namespace kelvane::secrethelper::providers {
namespace {

Result Fail(std::string text) { return Result{.value = {}, .error = std::move(text)}; }

std::string SysError(int err) { return std::strerror(err); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// The handle's components, or false when one of them would leave the folder
// ("..") or the handle is absolute or empty.
bool StaysBeneath(std::string_view handle) {
  if (handle.empty() || handle.front() == '/') return false;
  size_t start = 0;
  while (start <= handle.size()) {
    size_t end = handle.find('/', start);
    if (end == std::string_view::npos) end = handle.size();
    if (handle.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string Outside(const std::string& handle, const std::string& folder) {
  return util::Sprintf("secret %q is outside the secrets directory %q", handle, folder);
}

// How a file is opened: to be read, or (a folder on the way) only walked.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
constexpr int kFolderFlags = O_PATH | O_DIRECTORY;

// openat2 confined to the folder: links are followed only while they stay
// beneath it, and /proc's magic links never.
int OpenBeneath(int dirfd, const std::string& handle, int flags) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dirfd, handle.c_str(), &how, sizeof how));
}

// `path` with "." and ".." worked out against the components before them;
// nullopt when a ".." would leave the top.
std::optional<std::string> Normalize(std::string_view path) {
  std::vector<std::string_view> parts;
  for (size_t s = 0; s <= path.size();) {
    size_t e = path.find('/', s);
    if (e == std::string_view::npos) e = path.size();
    std::string_view p = path.substr(s, e - s);
    if (p == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!p.empty() && p != ".") {
      parts.push_back(p);
    }
    s = e + 1;
  }
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// An absolute link target as a path beneath the folder, when it names one:
// `roots` are the folder's absolute forms (as written and with its links
// resolved).
std::optional<std::string> BeneathRoots(std::string_view target, const std::vector<std::string>& roots) {
  auto t = Normalize(target);
  if (!t) return std::nullopt;
  for (const std::string& root : roots) {
    auto r = Normalize(root);
    if (!r) continue;
    if (r->empty()) return *t;  // the folder is "/"
    if (*t == *r) return std::string();
    if (t->size() > r->size() && t->compare(0, r->size(), *r) == 0 && (*t)[r->size()] == '/') {
      return t->substr(r->size() + 1);
    }
  }
  return std::nullopt;
}

// Each component opened in turn with O_NOFOLLOW (kernels without openat2,
// and links openat2 refuses): a link is followed only to a target inside
// the folder (a relative one from where the link is, an absolute one that
// names a path beneath `roots`), read again component by component, at most
// 40 links deep.
int OpenByComponents(int dirfd, const std::string& rel, const std::vector<std::string>& roots, int lastFlags,
                     int depth = 0) {
  if (depth > 40) {
    errno = ELOOP;
    return -1;
  }
  std::vector<std::string> parts;
  for (size_t s = 0; s <= rel.size();) {
    size_t e = rel.find('/', s);
    if (e == std::string::npos) e = rel.size();
    std::string p = rel.substr(s, e - s);
    if (!p.empty() && p != ".") parts.push_back(std::move(p));
    s = e + 1;
  }
  if (parts.empty()) return ::openat(dirfd, ".", lastFlags | O_CLOEXEC);
  int cur = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  std::string walked;
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    const int flags = (last ? lastFlags : kFolderFlags) | O_NOFOLLOW | O_CLOEXEC;
    if (parts[i] == "..") {
      // Only back into a folder already walked (never above the top).
      auto up = Normalize(walked + "..");
      ::close(cur);
      if (!up) {
        errno = EXDEV;
        return -1;
      }
      std::string rest = *up;
      for (size_t j = i + 1; j < parts.size(); ++j) rest += "/" + parts[j];
      return OpenByComponents(dirfd, rest, roots, lastFlags, depth + 1);
    }
    int next = ::openat(cur, parts[i].c_str(), flags);
    if (next < 0 && (errno == ELOOP || errno == ENOTDIR || errno == EMLINK)) {
      char target[4096];
      const ssize_t n = ::readlinkat(cur, parts[i].c_str(), target, sizeof target - 1);
      if (n < 0) {
        ::close(cur);
        return -1;
      }
      const std::string t(target, static_cast<size_t>(n));
      ::close(cur);
      std::optional<std::string> resolved;
      if (!t.empty() && t.front() == '/') {
        resolved = BeneathRoots(t, roots);
      } else if (!t.empty()) {
        resolved = Normalize(walked + t);
      }
      if (!resolved) {
        errno = EXDEV;
        return -1;
      }
      std::string rest = *resolved;
      for (size_t j = i + 1; j < parts.size(); ++j) rest += "/" + parts[j];
      return OpenByComponents(dirfd, rest, roots, lastFlags, depth + 1);
    }
    ::close(cur);
    if (next < 0) return -1;
    cur = next;
    walked += parts[i] + "/";
  }
  return cur;
}

// The folder's absolute forms: as written (made absolute) and with its
// links resolved.
std::vector<std::string> Roots(const std::string& folder) {
  std::vector<std::string> roots;
  std::error_code ec;
  auto abs = std::filesystem::absolute(folder, ec);
  if (!ec) roots.push_back(abs.lexically_normal().string());
  auto real = std::filesystem::canonical(folder, ec);
  if (!ec) roots.push_back(real.string());
  return roots;
}

// The file (or, with kFolderFlags, the folder) `handle` names beneath the
// folder open as `dirfd` and written `folder`, opened without leaving it;
// the error text otherwise.
std::expected<int, std::string> OpenInFolder(int dirfd, const std::string& folder, const std::string& handle,
                                             int flags) {
  struct stat own {};
  if (::fstatat(dirfd, handle.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::unexpected("secret does not exist");
    return std::unexpected(SysError(errno));
  }
  int fd = OpenBeneath(dirfd, handle, flags);
  // openat2 refuses every absolute link: one whose target names a path
  // inside the folder is followed by components.
  if (fd < 0 && (errno == ENOSYS || errno == EXDEV)) fd = OpenByComponents(dirfd, handle, Roots(folder), flags);
  if (fd >= 0) return fd;
  const int err = errno;
  if (err == EXDEV || (err == ELOOP && S_ISLNK(own.st_mode))) {
    if (S_ISLNK(own.st_mode)) {
      char target[4096];
      const ssize_t n = ::readlinkat(dirfd, handle.c_str(), target, sizeof target - 1);
      const std::string linkDir =
          handle.find('/') == std::string::npos ? folder : folder + "/" + handle.substr(0, handle.rfind('/'));
      if (n >= 0) {
        return std::unexpected(util::Sprintf("not following symlink %q outside of %q",
                                             std::string(target, static_cast<size_t>(n)), linkDir));
      }
    }
    return std::unexpected(Outside(handle, folder));
  }
  if (err == ENOENT) return std::unexpected("secret does not exist");
  return std::unexpected(SysError(err));
}

// The secret in the opened file: a regular file of at most kMaxSecretSize
// bytes.
Result ReadOpened(const Fd& file) {
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return Fail(SysError(errno));
  if (!S_ISREG(st.st_mode)) return Fail("secret is not a regular file");
  if (static_cast<size_t>(st.st_size) > kMaxSecretSize) return Fail("secret exceeds max allowed size");
  // The file may grow between the two: one byte more than allowed tells.
  std::string out(kMaxSecretSize + 1, '\0');
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(file.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError(errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxSecretSize) return Fail("secret exceeds max allowed size");
  out.resize(got);
  return Result{.value = std::move(out), .error = {}};
}

// `name` written beneath `folder` ("." stands for the working folder).
std::string Join(const std::string& folder, const std::string& name) {
  if (folder == ".") return name;
  return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

}  // namespace

Result ReadSecretFile(const std::string& folder, const std::string& handle) {
  if (folder.empty() || !StaysBeneath(handle)) return Fail(Outside(handle, folder));
  Fd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return Fail(SysError(errno));
  auto fd = OpenInFolder(dir.get(), folder, handle, kReadFlags);
  if (!fd) return Fail(fd.error());
  return ReadOpened(Fd(*fd));
}

Result ReadSecretPath(const std::string& path) {
  std::vector<std::string> parts;
  for (size_t s = 0; s <= path.size();) {
    size_t e = path.find('/', s);
    if (e == std::string::npos) e = path.size();
    std::string p = path.substr(s, e - s);
    if (!p.empty() && p != ".") parts.push_back(std::move(p));
    s = e + 1;
  }
  if (parts.empty()) return Fail(Outside(path, "."));
  // Every component is opened beneath the folder it is in: a link, to a
  // folder or to the file, is followed only to a target inside that folder.
  // ".." is the parent of the folder walked so far, as the kernel has it.
  std::string folder = path.front() == '/' ? "/" : ".";
  Fd cur(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (cur.get() < 0) return Fail(SysError(errno));
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    const int flags = last ? kReadFlags : kFolderFlags;
    int fd = -1;
    if (parts[i] == "..") {
      fd = ::openat(cur.get(), "..", flags | O_CLOEXEC);
      if (fd < 0) return Fail(SysError(errno));
    } else {
      auto opened = OpenInFolder(cur.get(), folder, parts[i], flags);
      if (!opened) return Fail(opened.error());
      fd = *opened;
    }
    if (last) return ReadOpened(Fd(fd));
    cur.reset(fd);
    folder = Join(folder, parts[i]);
  }
  return Fail(Outside(path, "."));  // not reached: the last component returns
}

Result ReadKubernetesSecret(SecretGetter& client, std::string_view id) {
  std::vector<std::string> parts;
  for (size_t start = 0; start <= id.size();) {
    size_t end = id.find('/', start);
    if (end == std::string_view::npos) end = id.size();
    parts.emplace_back(id.substr(start, end - start));
    start = end + 1;
  }
  if (parts.size() != 3 || !::kelvane::kubernetes::IsDNS1123Label(parts[0]) || !::kelvane::kubernetes::IsDNS1123Subdomain(parts[1])) {
    return Fail("invalid format. Use: \"namespace/name/key\"");
  }
  auto data = client.GetSecret(parts[0], parts[1]);
  if (!data) return Fail(data.error().message());
  auto it = data->find(parts[2]);
  if (it == data->end()) return Fail(util::Sprintf("key %s not found in secret %s/%s", parts[2], parts[0], parts[1]));
  return Result{.value = it->second, .error = {}};
}

}  // namespace kelvane::secrethelper::providers
