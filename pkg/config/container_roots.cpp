#include "pkg/config/container_roots.h"

#include <sys/stat.h>

#include <set>

#include "pkg/util/log/log.h"
#include "pkg/util/mutex.h"

namespace kelvane::config {

namespace {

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

}  // namespace

HostRoots ContainerRoots(const Config& cfg) {
  return HostRoots{.proc = Root(cfg, "container_proc_root", "/proc"),
                   .cgroup = Root(cfg, "container_cgroup_root", "/sys/fs/cgroup")};
}

}  // namespace kelvane::config
