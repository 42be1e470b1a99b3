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

// The setting when it names the host's folder, else the environment's.
std::string ProcRoot(const Config& cfg) {
  const std::string configured = WithoutTrailingSlashes(cfg.GetString("container_proc_root"));
  if (!configured.empty() && configured != "/proc") return Root(cfg, "container_proc_root", "/proc");
  const std::string env = WithoutTrailingSlashes(platform::sysinfo::HostFolder("HOST_PROC", "/proc"));
  if (env != "/proc" && !IsDir(env)) WarnMissingRoot("HOST_PROC", env);
  return env;
}

}  // namespace

platform::sysinfo::Roots ContainerRoots(const Config& cfg) {
  platform::sysinfo::Roots roots = platform::sysinfo::RootsFor(ProcRoot(cfg));
  roots.sys = WithoutTrailingSlashes(platform::sysinfo::HostFolder("HOST_SYS", "/sys"));
  roots.cgroup = Root(cfg, "container_cgroup_root", "/sys/fs/cgroup");
  return roots;
}

}  // namespace kelvane::config
