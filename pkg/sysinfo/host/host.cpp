/*
 * Builds the host record from uname, os-release, stat and the machine ID; a fact that fails leaves
 * the others in place. Info takes the platform names through PlatformInformation and GetOSInfo,
 * then the boot time and uptime, the process count and the host ID. GetOSInfo and BootTime look in
 * one process-wide store under its mutex, read the files with the mutex released, and lock again
 * to keep the result. Only successful reads are kept, so a failed one is tried again on the next
 * call.
 */
#include "pkg/sysinfo/host/host.h"

#include <sys/utsname.h>

#include <cctype>
#include <chrono>
#include <map>
#include <set>
#include <sstream>

#include "pkg/util/log/log.h"
#include "pkg/util/mutex.h"
#include "pkg/util/strfmt.h"
#include "platform/sysinfo/tree.h"

namespace kelvane::sysinfo::host {
namespace {

using platform::sysinfo::ReadInTree;

// os-release and machine-id are a few hundred bytes.
constexpr size_t kMaxMachineIDBytes = 4096;
// A machine ID: 128 bits in hexadecimal.
constexpr size_t kMachineIDDigits = 32;
// Distinct trees and process folders kept (and warned about) at most.
constexpr size_t kMaxKept = 16;

// Trailing blanks and carriage returns go first, so that a closing quote in front of them ends the
// text and can be matched. One pair of equal quotes is removed; a lone quote stays.
std::string Unquote(std::string v) {
  while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) return v.substr(1, v.size() - 2);
  return v;
}

std::string Trimmed(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t start = 0;
  while (start < s.size() && std::isspace(static_cast<unsigned char>(s[start]))) ++start;
  return s.substr(start);
}

struct Kept {
  util::Mutex mu;
  std::map<std::string, OSInfo> os GUARDED_BY(mu);      // by tree
  std::map<std::string, uint64_t> boot GUARDED_BY(mu);  // by process folder
  std::set<std::string> warned GUARDED_BY(mu);          // trees without os-release
};

// Allocated once and never freed, so the store outlives static destruction at exit.
Kept& K() {
  static Kept* k = new Kept;
  return *k;
}

template <class Map, class V>
void Keep(Map& m, const std::string& key, V value) {
  // A full map is emptied whole before a new key goes in: with 16 trees held, the 17th leaves a
  // map of one. The caller holds the mutex.
  if (m.size() >= kMaxKept && !m.contains(key)) m.clear();
  // An existing entry is left alone. When two threads miss the same key and both read the files,
  // the first to store wins and both return its value.
  m.emplace(key, std::move(value));
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

OSInfo ParseOsRelease(const std::string& text) {
  OSInfo os;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Only the first equals sign splits the line, so a value may hold more of them. If a key comes
    // twice, the later line wins.
    const std::string k = line.substr(0, eq), v = Unquote(line.substr(eq + 1));
    if (k == "PRETTY_NAME") os.PrettyName = v;
    if (k == "NAME") os.Name = v;
    if (k == "ID") os.ID = v;
    if (k == "ID_LIKE") os.IDLike = v;
    if (k == "VERSION_ID") os.VersionID = v;
  }
  return os;
}

void WarnNoPlatform(const Roots& roots, const util::Error& err) {
  {
    util::MutexLock lock(K().mu);
    // The insert tells whether the tree is new, which limits it to one warning. Once 16 trees are
    // held, further ones are passed over in silence and the set stops growing. The lock ends with
    // this block, before anything is logged.
    if (K().warned.size() >= kMaxKept || !K().warned.insert(roots.tree).second) return;
  }
  if (roots.tree == "/") {
    (void)log::Warnf("No os-release can be read (%v): the host information has no platform", err);
    return;
  }
  (void)log::Warnf(
      "No os-release of the host can be read in %s (%v): the host information has no platform; mount the host's "
      "/etc and /usr/lib/os-release under %s",
      roots.tree, err, roots.tree);
}

}  // namespace

std::string Arch(const std::string& machine) {
  if (machine == "x86_64") return "amd64";
  if (machine == "aarch64") return "arm64";
  if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86") return "386";
  return machine;
}

std::expected<std::string, util::Error> HostID(const Roots& roots) {
  auto text = ReadInTree(roots.tree, "etc/machine-id", kMaxMachineIDBytes);
  if (!text) return std::unexpected(util::Error("Could not read the machine id", text.error()));
  const std::string id = Trimmed(std::move(*text));
  if (id.size() != kMachineIDDigits) {
    return std::unexpected(util::Errorf("the hostid was unexpected length (%d != %d)", static_cast<int>(id.size()),
                                        static_cast<int>(kMachineIDDigits)));
  }
  std::string out;
  out.reserve(kMachineIDDigits + 4);
  for (size_t i = 0; i < id.size(); ++i) {
    // The character functions need a value in the range of unsigned char; a negative char would be
    // undefined behaviour.
    const auto c = static_cast<unsigned char>(id[i]);
    if (!std::isxdigit(c)) return std::unexpected(util::Error("the hostid is not hexadecimal"));
    // Dashes go in before the digits at 8, 12, 16 and 20, which gives 36 characters, the 32 + 4
    // reserved above.
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(static_cast<char>(std::tolower(c)));
  }
  return out;
}

std::expected<OSInfo, util::Error> GetOSInfo(const Roots& roots) {
  {
    util::MutexLock lock(K().mu);
    if (auto it = K().os.find(roots.tree); it != K().os.end()) return it->second;
  }
  auto text = platform::sysinfo::ReadOsReleaseText(roots.tree);
  if (!text) return std::unexpected(text.error());
  OSInfo os = ParseOsRelease(*text);
  util::MutexLock lock(K().mu);
  Keep(K().os, roots.tree, os);
  return K().os.at(roots.tree);
}

std::expected<uint64_t, util::Error> BootTime(const Roots& roots) {
  {
    util::MutexLock lock(K().mu);
    if (auto it = K().boot.find(roots.proc); it != K().boot.end()) return it->second;
  }
  const int64_t boot = platform::procfs::Proc(roots.proc).BootTime();
  // Zero or less counts as no boot time. Returning here keeps it out of the store and out of the
  // cast to unsigned below.
  if (boot <= 0) return std::unexpected(util::Errorf("no boot time in %s/stat", roots.proc));
  util::MutexLock lock(K().mu);
  Keep(K().boot, roots.proc, static_cast<uint64_t>(boot));
  return K().boot.at(roots.proc);
}

std::expected<uint64_t, util::Error> Uptime(const Roots& roots) {
  auto boot = BootTime(roots);
  if (!boot) return std::unexpected(boot.error());
  const int64_t now = NowSeconds();
  // A clock set to before the boot time gives 0, where an unsigned subtraction would wrap to a
  // huge number. Boot 1700000000 and now 1700000060 give 60.
  return now > static_cast<int64_t>(*boot) ? static_cast<uint64_t>(now - static_cast<int64_t>(*boot)) : 0;
}

std::expected<Platform, util::Error> PlatformInformation(const Roots& roots) {
  auto os = GetOSInfo(roots);
  if (!os) return std::unexpected(os.error());
  return Platform{Trimmed(os->PrettyName), os->ID, os->VersionID};
}

InfoStat Info(const Roots& roots) {
  InfoStat s;
  s.OS = "linux";
  struct utsname u {};
  // If uname fails, the host name, kernel version and architecture stay empty and the record goes
  // on.
  if (::uname(&u) == 0) {
    s.Hostname = u.nodename;
    s.KernelVersion = u.release;
    s.CPUArch = Arch(u.machine);
  }
  if (auto p = PlatformInformation(roots)) {
    s.HasPlatform = true;
    s.Platform = p->platform;
    s.PlatformFamily = p->family;
    s.PlatformVersion = p->version;
  } else {
    WarnNoPlatform(roots, p.error());
  }
  if (auto boot = BootTime(roots)) {
    s.HasBootTime = true;
    s.BootTime = *boot;
    s.Uptime = Uptime(roots).value_or(0);
  } else {
    log::Debugf("Cannot read the host's boot time: %v", boot.error());
  }
  const platform::procfs::Proc proc(roots.proc);
  s.HasProcs = proc.Readable();
  // The count is taken only from a readable folder, so HasProcs tells a count of 0 from a folder
  // that could not be read.
  if (s.HasProcs) s.Procs = proc.Pids().size();
  if (auto id = HostID(roots)) {
    s.HasHostID = true;
    s.HostID = std::move(*id);
  }
  return s;
}

void ResetForTest() {
  util::MutexLock lock(K().mu);
  K().os.clear();
  K().boot.clear();
  K().warned.clear();
}

}  // namespace kelvane::sysinfo::host
