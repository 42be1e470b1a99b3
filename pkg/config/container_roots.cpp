/*
 * Resolves the host's folders from settings and environment, and returns a path even when nothing
 * exists there. ContainerRoots picks the process folder first, lets RootsFor build the set from
 * it, then overwrites sysfs and cgroup. The shared state is the set of warnings already given,
 * kept under a mutex.
 */
#include "pkg/config/container_roots.h"

#include <sys/stat.h>

#include <set>

#include "pkg/util/log/log.h"
#include "pkg/util/mutex.h"

namespace kelvane::config {

namespace {

// A lone slash survives, so "///" gives "/", while an empty path stays empty and lets Root take
// its fallback.
std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void WarnMissingRoot(const char* key, const std::string& path) {
  static util::Mutex mu;
  static std::set<std::string> warned;
  {
    util::MutexLock lock(mu);
    // insert reports false for a pair already seen; the lock is released before the logging.
    if (!warned.insert(std::string(key) + "=" + path).second) return;
  }
  (void)log::Warnf("%s is %q, which does not exist: no container figure is read from it", std::string(key), path);
}

std::string Root(const Config& cfg, const char* key, const char* fallback) {
  std::string path = WithoutTrailingSlashes(cfg.GetString(key));
  if (path.empty()) path = fallback;
  if (!IsDir(path)) WarnMissingRoot(key, path);
  return path;
}

// The user's setting, else HOST_PROC, else the setting's default.
std::string ProcRoot(const Config& cfg) {
  // A setting explicitly set to empty does not count as a choice and falls through to HOST_PROC.
  if (cfg.IsSetExplicitly("container_proc_root") && !cfg.GetString("container_proc_root").empty()) {
    return Root(cfg, "container_proc_root", "/proc");
  }
  if (const std::string env = platform::sysinfo::HostFolder("HOST_PROC", ""); !env.empty()) {
    const std::string path = WithoutTrailingSlashes(env);
    if (!IsDir(path)) WarnMissingRoot("HOST_PROC", path);
    return path;
  }
  return Root(cfg, "container_proc_root", "/proc");
}

}  // namespace

platform::sysinfo::Roots ContainerRoots(const Config& cfg) {
  platform::sysinfo::Roots roots = platform::sysinfo::RootsFor(ProcRoot(cfg));
  roots.sys = WithoutTrailingSlashes(platform::sysinfo::HostFolder("HOST_SYS", "/sys"));
  roots.cgroup = Root(cfg, "container_cgroup_root", "/sys/fs/cgroup");
  return roots;
}

}  // namespace kelvane::config
