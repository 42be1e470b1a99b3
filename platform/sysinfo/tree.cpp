#include "platform/sysinfo/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include "pkg/util/strfmt.h"

namespace kelvane::platform::sysinfo {
namespace {

// Components taken from the path and from link targets in one resolution.
constexpr size_t kMaxSteps = 4096;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

util::Error SysError(const std::string& path, int err) { return util::Errorf("%s: %s", path, std::strerror(err)); }

// One resolution: the tree's top and the folders reached below it, open,
// with their names, and the components still to walk.
class Walk {
 public:
  Walk(std::string tree, int top) : tree_(std::move(tree)), top_(top) {
    while (tree_.size() > 1 && tree_.back() == '/') tree_.pop_back();
  }
  bool Opened() const { return top_.ok(); }
  const std::string& Tree() const { return tree_; }
  int Current() const { return dirs_.empty() ? top_.get() : dirs_.back().get(); }
  size_t Depth() const { return dirs_.size(); }
  // `name` in the current folder, as a path the tree's reader can look at.
  std::string PathOf(std::string_view name) const {
    std::string p = tree_ == "/" ? "" : tree_;
    for (const auto& n : names_) p += "/" + n;
    return p + "/" + std::string(name);
  }
  void Enter(Fd dir, std::string name) {
    dirs_.push_back(std::move(dir));
    names_.push_back(std::move(name));
  }
  // "..": never above the top.
  void Up() {
    if (dirs_.empty()) return;
    dirs_.pop_back();
    names_.pop_back();
  }
  void ToTop() {
    dirs_.clear();
    names_.clear();
  }
  // The components of `path` in front of those still to walk.
  void Prepend(std::string_view path) {
    std::vector<std::string> parts;
    for (size_t s = 0; s <= path.size();) {
      size_t e = path.find('/', s);
      if (e == std::string_view::npos) e = path.size();
      std::string_view p = path.substr(s, e - s);
      if (!p.empty() && p != ".") parts.emplace_back(p);
      s = e + 1;
    }
    pending_.insert(pending_.begin(), parts.begin(), parts.end());
  }
  bool Done() const { return pending_.empty(); }
  std::string Next() {
    std::string n = std::move(pending_.front());
    pending_.pop_front();
    return n;
  }

 private:
  std::string tree_;
  Fd top_;
  std::vector<Fd> dirs_;
  std::vector<std::string> names_;
  std::deque<std::string> pending_;
};

// The link open as `link`, named `name` in the current folder: its target's
// components go in front of those still to walk, from the top for an
// absolute one.
util::Error FollowLink(Walk& w, const Fd& link, const std::string& name, int& links) {
  if (++links > kMaxTreeLinks) return util::Errorf("%s: more than %d links", w.PathOf(name), kMaxTreeLinks);
  char target[PATH_MAX];
  const ssize_t n = ::readlinkat(link.get(), "", target, sizeof target);
  if (n < 0) return SysError(w.PathOf(name), errno);
  if (n == 0 || static_cast<size_t>(n) == sizeof target) {
    return util::Errorf("%s: a link target of %d bytes", w.PathOf(name), n);
  }
  const std::string_view t(target, static_cast<size_t>(n));
  if (t.front() == '/') w.ToTop();
  w.Prepend(t);
  return {};
}

std::expected<std::string, util::Error> ReadRegular(const Walk& w, const std::string& name, size_t maxBytes) {
  const std::string path = w.PathOf(name);
  const Fd file(::openat(w.Current(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.ok()) return std::unexpected(SysError(path, errno));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(SysError(path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(util::Errorf("%s is not a regular file", path));
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(SysError(path, errno));
    if (n == 0) return out;
    if (out.size() + static_cast<size_t>(n) > maxBytes) {
      return std::unexpected(util::Errorf("%s holds more than %d bytes", path, maxBytes));
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

// Walks `path` inside the tree, every link resolved and every folder on
// the way entered. A path that ends at a file leaves its name, unopened,
// in `*last`; one that ends at a folder enters it too and leaves `*last`
// empty (the top for "", "/" or "..").
util::Error WalkTo(Walk& w, std::string_view path, std::string* last) {
  w.Prepend(path);
  int links = 0;
  for (size_t steps = 0; !w.Done(); ++steps) {
    if (steps == kMaxSteps) return util::Errorf("%s: more than %d steps", w.PathOf(""), kMaxSteps);
    std::string name = w.Next();
    if (name == "..") {
      w.Up();
      continue;
    }
    Fd next(::openat(w.Current(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.ok()) return SysError(w.PathOf(name), errno);
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return SysError(w.PathOf(name), errno);
    if (S_ISLNK(st.st_mode)) {
      if (util::Error err = FollowLink(w, next, name, links)) return err;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (!w.Done()) return SysError(w.PathOf(name), ENOTDIR);
      *last = std::move(name);
      return {};
    }
    if (w.Depth() == kMaxTreeDepth) return util::Errorf("%s: more than %d folders deep", w.PathOf(name), kMaxTreeDepth);
    w.Enter(std::move(next), std::move(name));
  }
  last->clear();
  return {};
}

}  // namespace

std::expected<std::string, util::Error> ReadInTree(const std::string& tree, std::string_view path, size_t maxBytes) {
  Walk w(tree, ::open(tree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!w.Opened()) return std::unexpected(SysError(w.Tree(), errno));
  std::string last;
  if (util::Error err = WalkTo(w, path, &last)) return std::unexpected(err);
  if (last.empty()) return std::unexpected(util::Errorf("%s names a folder", w.PathOf("")));
  return ReadRegular(w, last, maxBytes);
}

std::expected<std::vector<std::string>, util::Error> ListInTree(const std::string& tree, std::string_view path,
                                                                size_t maxEntries) {
  Walk w(tree, ::open(tree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!w.Opened()) return std::unexpected(SysError(w.Tree(), errno));
  std::string last;
  if (util::Error err = WalkTo(w, path, &last)) return std::unexpected(err);
  if (!last.empty()) return std::unexpected(SysError(w.PathOf(last), ENOTDIR));
  const std::string where = w.PathOf("");
  const int fd = ::openat(w.Current(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SysError(where, errno));
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(SysError(where, err));
  }
  std::vector<std::string> names;
  int err = 0;
  for (;;) {
    // errno is cleared before each read: only readdir's own end or error counts.
    errno = 0;
    const struct dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      err = errno;
      break;
    }
    const std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    if (names.size() == maxEntries) {
      ::closedir(dir);
      return std::unexpected(util::Errorf("%s holds more than %d entries", where, maxEntries));
    }
    names.emplace_back(name);
  }
  ::closedir(dir);
  if (err != 0) return std::unexpected(SysError(where, err));
  std::sort(names.begin(), names.end());
  return names;
}

std::expected<std::string, util::Error> ReadOsReleaseText(const std::string& tree) {
  auto etc = ReadInTree(tree, "etc/os-release", kMaxOsReleaseBytes);
  if (etc) return etc;
  auto vendor = ReadInTree(tree, "usr/lib/os-release", kMaxOsReleaseBytes);
  if (vendor) return vendor;
  // The link into usr/lib and the vendor's copy often miss the same folder.
  if (etc.error().message() == vendor.error().message()) return std::unexpected(etc.error());
  return std::unexpected(util::Errorf("%v; %v", etc.error(), vendor.error()));
}

}  // namespace kelvane::platform::sysinfo
