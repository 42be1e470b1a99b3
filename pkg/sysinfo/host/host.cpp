#include "pkg/sysinfo/host/host.h"

#include <sys/utsname.h>

#include <chrono>
#include <sstream>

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

std::expected<InfoStat, util::Error> Info(const Roots& roots) {
  InfoStat s;
  s.OS = "linux";
  struct utsname u {};
  if (::uname(&u) == 0) {
    s.Hostname = u.nodename;
    s.KernelVersion = u.release;
    s.CPUArch = Arch(u.machine);
  }
  if (auto text = platform::procfs::ReadWhole(roots.etc + "/os-release")) {
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
      const size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string k = line.substr(0, eq), v = Unquote(line.substr(eq + 1));
      if (k == "PRETTY_NAME") s.Platform = v;
      if (k == "ID") s.PlatformFamily = v;
      if (k == "VERSION_ID") s.PlatformVersion = v;
    }
  }
  const platform::procfs::Proc proc(roots.proc);
  const int64_t boot = proc.BootTime();
  if (boot > 0) {
    s.BootTime = static_cast<uint64_t>(boot);
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    s.Uptime = now > boot ? static_cast<uint64_t>(now - boot) : 0;
  }
  s.Procs = proc.Pids().size();
  if (auto id = platform::procfs::ReadWhole(roots.etc + "/machine-id")) {
    s.HostID = *id;
    while (!s.HostID.empty() && (s.HostID.back() == '\n' || s.HostID.back() == ' ')) s.HostID.pop_back();
  }
  return s;
}

}  // namespace kelvane::sysinfo::host
