/*
 * Works out when a process started by adding two figures from the process-information folder: the
 * boot time in seconds from its stat file, and the process's start in clock ticks after boot from
 * the file under its pid. Both files are read whole by ReadFile before parsing, and the first step
 * that fails ends the call with its error.
 */
#include "pkg/collector/util/process.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "pkg/util/strfmt.h"

namespace kelvane::collector::collectorutil {

namespace {

std::expected<std::string, util::Error> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::unexpected(util::Errorf("open %s: no such file or directory", path));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::expected<int64_t, util::Error> GetProcessCreateTimeFrom(const std::string& procRoot, int32_t pid) {
  auto stat = ReadFile(util::Sprintf("%s/%d/stat", procRoot, pid));
  if (!stat) return std::unexpected(stat.error());
  // The command name is in parentheses and may hold anything: the fields
  // are counted from the last ')'. The start time is field 22 of the line,
  // the 20th after the name.
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::unexpected(util::Errorf("unexpected format of %s/%d/stat", procRoot, pid));
  std::istringstream fields(stat->substr(close + 1));
  std::string f;
  uint64_t startTicks = 0;
  bool found = false;
  for (int i = 1; fields >> f; ++i) {
    // The first field after the name is field 3 of the line, so i == 20 is field 3 + 19 = 22.
    if (i == 20) {
      try {
        startTicks = std::stoull(f);
        found = true;
      } catch (...) {
      }
      break;
    }
  }
  if (!found) return std::unexpected(util::Errorf("unexpected format of %s/%d/stat", procRoot, pid));

  auto sys = ReadFile(procRoot + "/stat");
  if (!sys) return std::unexpected(sys.error());
  std::istringstream lines(*sys);
  std::string line;
  int64_t btime = -1;
  while (std::getline(lines, line)) {
    if (line.rfind("btime ", 0) == 0) {
      try {
        btime = std::stoll(line.substr(6));
      } catch (...) {
      }
      break;
    }
  }
  // Still -1 when the line is absent and also when its number does not parse.
  if (btime < 0) return std::unexpected(util::Errorf("no boot time in %s/stat", procRoot));

  const long hz = ::sysconf(_SC_CLK_TCK);
  // sysconf gives -1 on failure; the fallback keeps the divisor positive.
  const int64_t tick = hz > 0 ? hz : 100;
  // Whole seconds and leftover ticks are scaled apart, because startTicks * 1'000'000'000 could
  // overflow 64 bits on a long uptime. At 100 ticks a second, 12345 ticks give 123 s plus 45
  // ticks, or 123'450'000'000 ns.
  const int64_t sinceBootNs = static_cast<int64_t>(startTicks / tick) * 1'000'000'000 +
                              static_cast<int64_t>(startTicks % tick) * 1'000'000'000 / tick;
  return btime * 1'000'000'000 + sinceBootNs;
}

std::expected<int64_t, util::Error> GetProcessCreateTime(int32_t pid) { return GetProcessCreateTimeFrom("/proc", pid); }

}  // namespace kelvane::collector::collectorutil
