/*
 * Gathers processor facts as text: the description from hostfacts, then counts and cache sizes
 * from the folders under roots.sys. GetCpuInfo fills in defaults first, so a failed source leaves
 * "0" or an empty text and not a missing key. The helpers read an absent file or folder as empty,
 * so only the description can set the error.
 */
#include <dirent.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <set>
#include <sstream>

#include "pkg/vitalis/vitalis.h"
#include "platform/hostfacts/hostfacts.h"

namespace kelvane::vitalis {

namespace {

// A file that cannot be opened gives an empty string, which the callers take as "no value".
std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// Names "<prefix><number>" in a folder, by number.
std::vector<std::string> NumberedEntries(const std::string& dir, std::string_view prefix) {
  // The number comes first in the pair so that sorting is numeric: "cpu2" goes before "cpu10",
  // which a sort by name would reverse.
  std::vector<std::pair<long, std::string>> found;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view name(e->d_name);
      if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
      long n = 0;
      auto [end, ec] = std::from_chars(name.data() + prefix.size(), name.data() + name.size(), n);
      // The digits must reach the end of the name. This drops neighbours such as "cpufreq", which
      // share the prefix but are not processors.
      if (ec != std::errc() || end != name.data() + name.size()) continue;
      found.emplace_back(n, std::string(name));
    }
    ::closedir(d);
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& [n, name] : found) out.push_back(std::move(name));
  return out;
}

// "32K", "1024K", "8M" or a plain byte count.
uint64_t ParseCacheSize(std::string_view s) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc()) return 0;
  // Whatever follows the digits is the unit: "32K" gives n = 32 and "K", so 32768 bytes. An
  // unknown unit gives 0, as does text without leading digits.
  std::string_view unit(end, s.data() + s.size() - end);
  if (unit == "K") return n * 1024;
  if (unit == "M") return n * 1024 * 1024;
  if (unit == "G") return n * 1024 * 1024 * 1024;
  return unit.empty() ? n : 0;
}

// The integer part of a decimal text ("2400.000" gives "2400"); "0" when
// there is none.
std::string WholePart(std::string_view s) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc() ? std::to_string(n) : "0";
}

}  // namespace

CpuResult GetCpuInfo(const platform::sysinfo::Roots& roots) {
  CpuResult r;
  Section& f = r.facts;
  for (const char* k : {"mhz", "model_name", "vendor_id", "family", "model", "stepping"}) f[k] = "";
  f["mhz"] = "0";
  f["model"] = "0";
  f["stepping"] = "0";

  auto info = platform::hostfacts::GetCpuInfo(roots);
  if (info) {
    auto get = [&](const char* k) -> std::string {
      auto it = info->find(k);
      return it == info->end() ? std::string() : it->second;
    };
    f["mhz"] = WholePart(get("mhz"));
    f["model_name"] = get("model_name");
    f["vendor_id"] = get("vendor_id");
    f["family"] = get("family");
    // Copied only when present, so that an absent value does not overwrite the "0" set above.
    if (!get("model").empty()) f["model"] = get("model");
    if (!get("stepping").empty()) f["stepping"] = get("stepping");
  } else {
    // The error is kept but the work goes on: the counts below come from other files and are still
    // filled in.
    r.err = info.error();
  }

  // Topology: one folder per logical processor; packages and cores by
  // their distinct identifiers.
  const std::string cpuDir = roots.sys + "/devices/system/cpu";
  std::set<std::string> packages;
  // Core identifiers may repeat between packages, so a core is counted by the pair. Two packages
  // with cores 0 to 3 each give 8 pairs, where the core number alone would give 4. Two threads of
  // one core share a pair and add only to the logical count.
  std::set<std::pair<std::string, std::string>> cores;
  uint64_t logical = 0;
  for (const auto& cpu : NumberedEntries(cpuDir, "cpu")) {
    const std::string topo = cpuDir + "/" + cpu + "/topology/";
    const std::string pkg = ReadFirstLine(topo + "physical_package_id");
    const std::string core = ReadFirstLine(topo + "core_id");
    if (pkg.empty() && core.empty()) continue;  // offline, or no topology
    ++logical;
    packages.insert(pkg);
    cores.emplace(pkg, core);
  }
  f["cpu_pkgs"] = std::to_string(packages.size());
  f["cpu_cores"] = std::to_string(cores.size());
  f["cpu_logical_processors"] = std::to_string(logical);
  f["cpu_numa_nodes"] = std::to_string(NumberedEntries(roots.sys + "/devices/system/node", "node").size());

  // Caches of the first processor; a later index of the same level
  // replaces the earlier one (the instruction cache after the data cache).
  uint64_t sizes[4] = {0, 0, 0, 0};
  const std::string cacheDir = cpuDir + "/cpu0/cache";
  for (const auto& idx : NumberedEntries(cacheDir, "index")) {
    const std::string level = ReadFirstLine(cacheDir + "/" + idx + "/level");
    if (level != "1" && level != "2" && level != "3") continue;
    // The check above admits only "1", "2" or "3", so the digit is a valid position in sizes; slot
    // 0 stays unused. A level that is not found keeps 0.
    sizes[level[0] - '0'] = ParseCacheSize(ReadFirstLine(cacheDir + "/" + idx + "/size"));
  }
  f["cache_size_l1"] = std::to_string(sizes[1]);
  f["cache_size_l2"] = std::to_string(sizes[2]);
  f["cache_size_l3"] = std::to_string(sizes[3]);
  return r;
}

}  // namespace kelvane::vitalis
