/*
 * Parses two kernel text files, one into processor times and one into processor packages. Both
 * functions read the whole file through the given Proc first and return an error if that fails;
 * number columns or keys missing from the text become zero or empty instead. Nothing is kept
 * between calls.
 */
#include "pkg/sysinfo/cpu/cpu.h"

#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>

#include "pkg/util/strfmt.h"

namespace kelvane::sysinfo::cpu {
namespace {

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

}  // namespace

std::string TimesStat::String() const {
  std::string out = "{\"cpu\":\"" + CPU + "\"";
  const std::pair<const char*, double> members[] = {
      {"user", User},     {"system", System},   {"idle", Idle},   {"nice", Nice},
      {"iowait", Iowait}, {"irq", Irq},         {"softirq", Softirq}, {"steal", Steal},
      {"guest", Guest},   {"guestNice", GuestNice}, {"stolen", Stolen}};
  for (const auto& [k, v] : members) out += util::Sprintf(",\"%s\":%.1f", std::string(k), v);
  return out + "}";
}

// Records from Times hold nice, iowait, irq and softirq inside User, System and Idle and leave
// those members 0, so nothing is added twice.
double TimesStat::Total() const {
  return User + System + Idle + Nice + Iowait + Irq + Softirq + Steal + Guest + GuestNice + Stolen;
}

std::expected<std::vector<TimesStat>, util::Error> Times(bool, const platform::procfs::Proc& proc) {
  auto stat = proc.ReadFile("stat");
  if (!stat) return std::unexpected(util::Errorf("open %s/stat: no such file", proc.root()));
  std::istringstream in(*stat);
  std::string name;
  in >> name;
  if (name != "cpu") return std::unexpected(util::Errorf("%s/stat: no aggregate cpu line", proc.root()));
  double v[10] = {};
  for (double& x : v) {
    // A line with fewer columns leaves the rest 0: the word opening the next line fails to parse
    // as a number and ends the loop.
    if (!(in >> x)) break;
  }
  const double tick = static_cast<double>(platform::procfs::ClockTicks());
  TimesStat t;
  // The columns count clock ticks. At 100 a second, 150 user and 50 nice ticks make 2.0 s.
  t.User = (v[0] + v[1]) / tick;
  t.System = (v[2] + v[5] + v[6]) / tick;
  t.Idle = (v[3] + v[4]) / tick;
  t.Timestamp = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  return std::vector<TimesStat>{t};
}

std::expected<std::vector<InfoStat>, util::Error> Info(const platform::procfs::Proc& proc) {
  auto text = proc.ReadFile("cpuinfo");
  if (!text) return std::unexpected(util::Errorf("open %s/cpuinfo: no such file", proc.root()));
  std::vector<InfoStat> out;
  std::map<std::string, size_t> byPackage;
  std::map<std::string, std::string> cur;
  // Each block of cpuinfo describes one logical processor. The first block of a package creates
  // its record and later ones only raise Cores, so eight blocks with one physical id give one
  // record with Cores 8. Without a physical id, blocks share package 0 and PhysicalID stays empty.
  auto flush = [&] {
    if (cur.empty()) return;
    const std::string pkg = cur.contains("physical id") ? cur["physical id"] : "0";
    auto [it, fresh] = byPackage.try_emplace(pkg, out.size());
    if (fresh) {
      InfoStat s;
      s.CPU = static_cast<int32_t>(out.size());
      s.VendorID = cur["vendor_id"];
      s.Family = cur["cpu family"];
      s.Model = cur["model"];
      // A missing key reads as an empty text here, which atoi and atof turn into 0. They stop
      // after the number, so a cache size of 8192 KB gives 8192.
      s.Stepping = std::atoi(cur["stepping"].c_str());
      s.PhysicalID = cur.contains("physical id") ? cur["physical id"] : "";
      s.CoreID = cur["core id"];
      s.ModelName = cur["model name"];
      s.Mhz = std::atof(cur["cpu MHz"].c_str());
      s.CacheSize = std::atoi(cur["cache size"].c_str());
      out.push_back(std::move(s));
    }
    out[it->second].Cores++;
    cur.clear();
  };
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t colon = line.find(':');
    if (Trim(line).empty()) {
      flush();
      continue;
    }
    if (colon == std::string::npos) continue;
    cur[Trim(line.substr(0, colon))] = Trim(line.substr(colon + 1));
  }
  // The last block may end without a blank line. If one did close it, cur is empty and this does
  // nothing.
  flush();
  return out;
}

}  // namespace kelvane::sysinfo::cpu
