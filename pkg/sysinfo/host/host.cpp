#include "pkg/sysinfo/host/host.h"

#include <sys/utsname.h>

#include <cctype>
#include <chrono>
#include <optional>
#include <sstream>

#include "pkg/util/mutex.h"
#include "pkg/util/strfmt.h"

namespace kelvane::sysinfo::host {
namespace {

std::string Unquote(std::string v) {
  while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) return v.substr(1, v.size() - 2);
  return v;
}

}  // namespace

std::string Arch(const std::string& machine) {
  if (machine == "x86_64") return "amd64";
  if (machine == "aarch64") return "arm64";
  if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86") return "386";
  return machine;
}

namespace {

struct Kept {
  util::Mutex mu;
  std::optional<OSInfo> os GUARDED_BY(mu);
  uint64_t boot GUARDED_BY(mu) = 0;
};

Kept& K() {
  static Kept* k = new Kept;
  return *k;
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::expected<OSInfo, util::Error> GetOSInfo(const Roots& roots) {
  {
    util::MutexLock lock(K().mu);
    if (K().os) return *K().os;
  }
  OSInfo os;
  // The operating system's file, else the vendor's copy where it lives.
  auto text = platform::procfs::ReadWhole(roots.etc + "/os-release");
  if (!text) text = platform::procfs::ReadWhole(roots.usrLib + "/os-release");
  if (!text) return std::unexpected(util::Errorf("cannot read %s/os-release or %s/os-release", roots.etc, roots.usrLib));
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string k = line.substr(0, eq), v = Unquote(line.substr(eq + 1));
    if (k == "PRETTY_NAME") os.PrettyName = v;
    if (k == "ID") os.ID = v;
    if (k == "ID_LIKE") os.IDLike = v;
    if (k == "VERSION_ID") os.VersionID = v;
  }
  os.BootTime = platform::procfs::Proc(roots.proc).BootTime();
  if (os.BootTime <= 0) return std::unexpected(util::Errorf("no boot time in %s/stat", roots.proc));
  util::MutexLock lock(K().mu);
  if (!K().os) K().os = os;
  return *K().os;
}

std::expected<uint64_t, util::Error> Uptime(const Roots& roots) {
  auto os = GetOSInfo(roots);
  if (!os) return std::unexpected(os.error());
  const int64_t now = NowSeconds();
  return now > os->BootTime ? static_cast<uint64_t>(now - os->BootTime) : 0;
}

std::expected<uint64_t, util::Error> BootTime(const Roots& roots) {
  {
    util::MutexLock lock(K().mu);
    if (K().boot != 0) return K().boot;
  }
  auto up = Uptime(roots);
  if (!up) return std::unexpected(up.error());
  const uint64_t boot = static_cast<uint64_t>(NowSeconds()) - *up;
  util::MutexLock lock(K().mu);
  if (K().boot == 0) K().boot = boot;
  return K().boot;
}

std::expected<Platform, util::Error> PlatformInformation(const Roots& roots) {
  auto os = GetOSInfo(roots);
  if (!os) return std::unexpected(os.error());
  std::string name = os->PrettyName;
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front()))) name.erase(0, 1);
  return Platform{name, os->ID, os->VersionID};
}

std::expected<InfoStat, util::Error> Info(const Roots& roots) {
  InfoStat s;
  s.OS = "linux";
  struct utsname u {};
  if (::uname(&u) == 0) {
    s.Hostname = u.nodename;
    s.KernelVersion = u.release;
    s.CPUArch = Arch(u.machine);
  }
  auto p = PlatformInformation(roots);
  if (!p) return std::unexpected(p.error());
  s.Platform = p->platform;
  s.PlatformFamily = p->family;
  s.PlatformVersion = p->version;
  if (auto boot = BootTime(roots)) {
    s.BootTime = *boot;
    if (auto up = Uptime(roots)) s.Uptime = *up;
  }
  s.Procs = platform::procfs::Proc(roots.proc).Pids().size();
  if (auto id = platform::procfs::ReadWhole(roots.etc + "/machine-id")) {
    s.HostID = *id;
    while (!s.HostID.empty() && (s.HostID.back() == '\n' || s.HostID.back() == ' ')) s.HostID.pop_back();
  }
  return s;
}

void ResetForTest() {
  util::MutexLock lock(K().mu);
  K().os.reset();
  K().boot = 0;
}

}  // namespace kelvane::sysinfo::host
