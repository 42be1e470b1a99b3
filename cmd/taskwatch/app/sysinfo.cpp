/*
 * Fills one SystemInfo from uname, sysconf and a few files under /etc and /proc. Only a failing
 * uname is returned as an error; a file that cannot be read leaves its fields at their defaults.
 */
#include "cmd/taskwatch/app/sysinfo.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>

#include "pkg/process/util/util.h"
#include "pkg/util/strfmt.h"

namespace kelvane::taskwatch::app {
namespace {

// Strips one pair of matching quotes, so "22.04" in quotes becomes 22.04; a lone quote character
// is kept because of the size check.
std::string Unquote(std::string v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) return v.substr(1, v.size() - 2);
  return v;
}

}  // namespace

std::expected<SystemInfo, ::kelvane::util::Error> CollectSystemInfo() {
  SystemInfo s;
  struct utsname u{};
  if (::uname(&u) != 0) return std::unexpected(::kelvane::util::Errorf("uname: %s", std::string(std::strerror(errno))));
  s.osName = "linux";
  s.kernelVersion = u.release;
  s.architecture = u.machine;
  if (auto lines = process::util::ReadLines("/etc/os-release")) {
    for (const auto& l : *lines) {
      const size_t eq = l.find('=');
      if (eq == std::string::npos) continue;
      // Splitting at the first '=' keeps any later one in the value.
      const std::string k = l.substr(0, eq), v = Unquote(l.substr(eq + 1));
      if (k == "ID") s.platform = v;
      if (k == "ID_LIKE") s.family = v;
      if (k == "VERSION_ID") s.version = v;
    }
  }
  if (auto lines = process::util::ReadLines("/etc/machine-id"); lines && !lines->empty()) s.uuid = (*lines)[0];
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  // A failed or zero count becomes 1, so cpuCount is always positive.
  s.cpuCount = n > 0 ? static_cast<int32_t>(n) : 1;
  if (auto lines = process::util::ReadLines("/proc/cpuinfo")) {
    for (const auto& l : *lines) {
      if (l.starts_with("model name")) {
        if (auto c = l.find(':'); c != std::string::npos) s.cpuModel = l.substr(c + 2);
        break;
      }
    }
  }
  if (auto lines = process::util::ReadLines("/proc/meminfo")) {
    for (const auto& l : *lines) {
      if (l.starts_with("MemTotal:")) {
        // Parsing starts after the 9 characters of "MemTotal:" and stops at the unit. The figure
        // is in kB, so 2048 becomes 2097152 bytes.
        s.totalMemory = std::strtoull(l.c_str() + 9, nullptr, 10) * 1024;
        break;
      }
    }
  }
  return s;
}

}  // namespace kelvane::taskwatch::app
