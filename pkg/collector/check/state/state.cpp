/*
 * Maps a check name and key to a file below the root and moves small texts between that file and a
 * memory cache. LocateState only computes paths, and its id doubles as the cache key; prepare()
 * also creates the folder. GetState asks the cache first and falls back to readFromDisk, while
 * SetState writes a temporary file, renames it into place and then updates the cache. Both do
 * their file step and cache update under diskMu_. The process-wide manager is a separate shared
 * pointer guarded by processMu.
 */
#include "pkg/collector/check/state/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <any>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "pkg/collector/check/state/state_impl.h"
#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::collector::check::state {
namespace {

// Takes the error number as an argument because callers may have to save errno before a clean-up
// call overwrites it.
util::Error PathError(std::string_view op, const std::string& path, int err) {
  return util::Errorf("%s %s: %s", op, path, std::strerror(err));
}

std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// Creates `dir` and its missing parents with owner-only permissions.
util::Error MkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", dir, ENOTDIR);
  }
  // Parents come first: for "/run/mysql/f" the recursion handles "/run/mysql" before the mkdir
  // below. It ends at a folder that exists, at a leading slash or at a name without any slash.
  if (const size_t slash = dir.find_last_of('/'); slash != std::string::npos && slash > 0) {
    if (util::Error err = MkdirAll(dir.substr(0, slash))) return err;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int err = errno;
    // Another thread or process may create the folder between the stat above and mkdir. That
    // counts as success, but only if what exists now is a folder.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", dir, err);
  }
  return {};
}

// The content of `path`; no value (and no error) when it does not exist.
std::expected<std::optional<std::string>, util::Error> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is a normal answer, which readFromDisk turns into kEmptyState; other open
    // failures are errors.
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(PathError("open", path, errno));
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
      return std::unexpected(PathError("read", path, err));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Writes `data` into a new hidden file (mode 0600) in `folder` and syncs
// it. Its name starts with "." and so can never be a state file's.
std::expected<std::string, util::Error> WriteAside(const std::string& folder, std::string_view name,
                                                   std::string_view data) {
  std::string tmp = Join(folder, util::Sprintf(".%s.tmp-XXXXXX", name));
  // Replaces the X characters in `tmp` with a unique suffix, so concurrent writers of one key get
  // different files. Being in the target folder keeps the later rename within one directory.
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return std::unexpected(PathError("open", tmp, errno));
  util::Error err;
  // A write may take only part of the data: if 6 of 10 bytes go out, the next round sends 4 from
  // offset 6. An interrupted write leaves `err` unset and is retried. Empty data skips the loop
  // and gives an empty file.
  for (size_t done = 0; done < data.size() && !err;) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno != EINTR) err = PathError("write", tmp, errno);
      continue;
    }
    done += static_cast<size_t>(n);
  }
  // Syncs before the caller renames, so that the state file's name is not given to content that
  // has yet to reach the disk.
  if (!err && ::fsync(fd) != 0) err = PathError("sync", tmp, errno);
  if (::close(fd) != 0 && !err) err = PathError("close", tmp, errno);
  if (err) {
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(err));
  }
  return tmp;
}

std::mutex processMu;
// Callers must hold processMu while they use the returned reference.
std::shared_ptr<CheckStateAPI>& ProcessManager() {
  static std::shared_ptr<CheckStateAPI> manager;
  return manager;
}

}  // namespace

// Drops other bytes instead of replacing them, so "my check" becomes "mycheck". Slashes and dots
// go too, so a cleaned part is always a single path component and never "..".
std::string CleanName(std::string_view part) {
  std::string out;
  out.reserve(part.size());
  for (char c : part) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      out += c;
    }
  }
  return out;
}

// Builds `id` step by step and takes `folder` from it before the name is added. ("mysql", "a:b:c")
// gives id "mysql/a/bc" and folder "<root>/mysql/a", since later colons are cleaned out of the
// name.
std::expected<StateLocation, util::Error> LocateState(std::string_view root, std::string_view checkName,
                                                      std::string_view key) {
  const std::string check = CleanName(checkName);
  if (check.empty()) {
    return std::unexpected(
        util::Errorf("check name %q leaves no folder name: it needs a letter, digit, _ or -", checkName));
  }
  StateLocation loc;
  loc.id = check;
  std::string name;
  if (const size_t colon = key.find(':'); colon != std::string_view::npos) {
    if (std::string folder = CleanName(key.substr(0, colon)); !folder.empty()) {
      loc.id += '/';
      loc.id += folder;
    }
    name = CleanName(key.substr(colon + 1));
  } else {
    name = CleanName(key);
  }
  loc.folder = Join(root, loc.id);
  if (name.empty()) {
    return std::unexpected(util::Errorf("state key %q names the folder %s, not a file", key, loc.folder));
  }
  loc.id += '/';
  loc.id += name;
  loc.file = Join(root, loc.id);
  return loc;
}

Config GetStateConfig(const config::Config& cfg) {
  return Config{
      .StateRootPath = cfg.GetString("check_state_root_path"),
      .CacheExpirationDuration = cfg.GetDuration("check_state_expiration_duration"),
      .CachePurgeDuration = cfg.GetDuration("check_state_purge_duration"),
  };
}

Config GetStateConfig() { return GetStateConfig(config::Global()); }

// Reads config_ after `config` was moved into it, which works because the header declares config_
// before cache_.
CheckStateManager::CheckStateManager(Config config, util::Clock& clock)
    : config_(std::move(config)), cache_(config_.CacheExpirationDuration, config_.CachePurgeDuration, clock) {}

util::Duration CheckStateManager::lifetime() const {
  return config_.CacheExpirationDuration > util::Duration::zero() ? config_.CacheExpirationDuration
                                                                  : cache::Cache::kNoExpiration;
}

void CheckStateManager::Clear() { cache_.Flush(); }

// Runs without diskMu_; MkdirAll copes with several callers creating the same folder.
std::expected<StateLocation, util::Error> CheckStateManager::prepare(std::string_view checkName,
                                                                     std::string_view key) const {
  auto loc = LocateState(config_.StateRootPath, checkName, key);
  if (!loc) return loc;
  if (util::Error err = MkdirAll(loc->folder)) return std::unexpected(std::move(err));
  return loc;
}

std::expected<std::string, util::Error> CheckStateManager::GetState(std::string_view checkName, std::string_view key) {
  // A location error is passed over here because readFromDisk meets it again and returns it, so it
  // is logged once.
  if (auto loc = LocateState(config_.StateRootPath, checkName, key)) {
    // The cast throws unless the cache holds a std::string, so both Set calls must store exactly
    // that type and not a string_view.
    if (auto cached = cache_.Get(loc->id)) return std::any_cast<std::string>(*cached);
  }
  auto state = readFromDisk(checkName, key);
  if (!state) {
    (void)log::Errorf("Error occurred loading state from disk. Error: %v", state.error());
  }
  return state;
}

std::expected<std::string, util::Error> CheckStateManager::readFromDisk(std::string_view checkName,
                                                                        std::string_view key) {
  auto loc = prepare(checkName, key);
  if (!loc) return std::unexpected(loc.error());
  // Held from the read to the cache fill. Otherwise a reader could load "v1", a writer rename and
  // cache "v2", and the reader then put "v1" back into the cache.
  util::MutexLock lock(diskMu_);
  auto content = ReadFile(loc->file);
  if (!content) return std::unexpected(content.error());
  std::string state = content->has_value() ? std::move(**content) : std::string(kEmptyState);
  if (content->has_value() && !state.empty() && state.back() == '\n') state.pop_back();
  cache_.Set(loc->id, state, lifetime());
  return state;
}

util::Error CheckStateManager::SetState(std::string_view checkName, std::string_view key, std::string_view state) {
  util::Error err = [&]() -> util::Error {
    auto loc = prepare(checkName, key);
    if (!loc) return loc.error();
    // Cuts the file name out of the path: for "/run/mysql/last" the folder has 10 characters, so
    // the name starts at 11. The slow write and sync happen before the lock is taken.
    auto tmp = WriteAside(loc->folder, loc->file.substr(loc->folder.size() + 1), state);
    if (!tmp) return tmp.error();
    util::MutexLock lock(diskMu_);
    if (::rename(tmp->c_str(), loc->file.c_str()) != 0) {
      const int e = errno;
      ::unlink(tmp->c_str());
      return util::Errorf("rename %s %s: %s", *tmp, loc->file, std::strerror(e));
    }
    // Reached only after the rename succeeded. The text is cached as given, so a trailing line
    // feed stays until the state is read from disk again.
    cache_.Set(loc->id, std::string(state), lifetime());
    return {};
  }();
  if (err) (void)log::Errorf("Unable to set a new state to disk. Error: %v", err);
  return err;
}

std::unique_ptr<CheckStateAPI> NewCheckStateManager(const Config& config) {
  return std::make_unique<CheckStateManager>(config);
}

std::unique_ptr<CheckStateAPI> NewCheckStateManager() { return NewCheckStateManager(GetStateConfig()); }

// Checks and creates under one lock, so concurrent first calls end up with the same manager.
std::shared_ptr<CheckStateAPI> InitCheckStateManager() {
  std::lock_guard lock(processMu);
  auto& manager = ProcessManager();
  if (!manager) manager = NewCheckStateManager();
  return manager;
}

std::shared_ptr<CheckStateAPI> GetCheckStateManager() {
  std::lock_guard lock(processMu);
  return ProcessManager();
}

// Code that already holds the previous manager keeps it alive and goes on using it; only later
// lookups see `api`.
void SetCheckStateManagerForTest(std::shared_ptr<CheckStateAPI> api) {
  std::lock_guard lock(processMu);
  ProcessManager() = std::move(api);
}

}  // namespace kelvane::collector::check::state
