/*
 * Works out one processor limit for the process and holds it in an atomic that any thread can
 * read. SetMaxProcs starts from the host count, lets a CPU quota replace it and then the
 * environment variable, so the last usable source wins and an unusable one leaves the earlier
 * value standing. The sources are callables, so the same decision runs on the real host or on
 * given values.
 */
#include "pkg/runtime/runtime.h"

#include <sched.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::runtime {
namespace {

// The processors the process may run on (its affinity), else the host's.
int HostProcessors() {
  // The call fails when the kernel's mask is larger than cpu_set_t; the thread library's count
  // then stands in, and its 0 for "unknown" becomes 1.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    if (const int n = CPU_COUNT(&set); n > 0) return n;
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

std::atomic<int>& Limit() {
  // Built on first use, so MaxProcs has a value even before SetMaxProcs runs. The accesses can be
  // relaxed because the number publishes no other data.
  static std::atomic<int> limit{HostProcessors()};
  return limit;
}

std::optional<int64_t> ParseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be the number: "1500m" stops at the m and gives none, which is how
  // SetMaxProcs gets to its milli-CPU branch.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::string> ReadSmallFile(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  return line;
}

std::expected<std::optional<int>, util::Error> HostCPUQuota() {
  if (auto v2 = ReadSmallFile("/sys/fs/cgroup/cpu.max")) return ParseCPUMax(*v2);
  auto quota = ReadSmallFile("/sys/fs/cgroup/cpu/cpu.cfs_quota_us");
  auto period = ReadSmallFile("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
  if (!quota || !period) return std::optional<int>{};
  auto q = ParseDecimal(*quota);
  // A negative v1 quota means no limit. It has to be caught here, because ParseCPUMax returns an
  // error for it.
  if (q && *q < 0) return std::optional<int>{};
  return ParseCPUMax(*quota + " " + *period);
}

}  // namespace

int MaxProcs() { return Limit().load(std::memory_order_relaxed); }

int SetMaxProcsValue(int n) { return Limit().exchange(n < 1 ? 1 : n, std::memory_order_relaxed); }

std::expected<std::optional<int>, util::Error> ParseCPUMax(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  const size_t sp = text.find(' ');
  const std::string_view quota = text.substr(0, sp);
  const std::string_view period = sp == std::string_view::npos ? std::string_view("100000") : text.substr(sp + 1);
  if (quota == "max") return std::optional<int>{};
  auto q = ParseDecimal(quota);
  auto p = ParseDecimal(period);
  if (!q || !p || *q <= 0 || *p <= 0) return std::unexpected(util::Errorf("unexpected CPU quota %q", text));
  // The division drops the fraction: 150000 / 100000 gives 1, while 50000 / 100000 gives 0 and is
  // raised to 1. The cap of 1 << 20 keeps the cast to int in range.
  const int64_t n = *q / *p;
  return std::optional<int>{static_cast<int>(n < 1 ? 1 : (n > 1 << 20 ? 1 << 20 : n))};
}

MaxProcsSources DefaultMaxProcsSources() {
  MaxProcsSources s;
  s.env = []() -> std::optional<std::string> {
    // The limit belongs to the process's platform, not to the settings.
    const char* v = std::getenv(kMaxProcsEnv);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  s.cpuQuota = HostCPUQuota;
  s.hostProcessors = HostProcessors;
  return s;
}

void SetMaxProcs() { SetMaxProcs(DefaultMaxProcsSources()); }

void SetMaxProcs(const MaxProcsSources& sources) {
  int limit = sources.hostProcessors ? sources.hostProcessors() : HostProcessors();
  if (sources.cpuQuota) {
    auto quota = sources.cpuQuota();
    if (!quota) {
      log::Errorf("maxprocs: failed to read the CPU quota: %v", quota.error());
    } else if (quota->has_value()) {
      limit = **quota;
      log::Infof("maxprocs: updating the processor limit to %d from the CPU quota", limit);
    }
  }
  std::optional<std::string> value = sources.env ? sources.env() : std::nullopt;
  if (value) {
    const std::string& v = *value;
    // Tested first because v.back() below needs at least one character.
    if (v.empty()) {
      log::Errorf("runtime: %s was set to an empty string", kMaxProcsEnv);
    } else if (auto n = ParseDecimal(v); n && *n > 0) {
      limit = static_cast<int>(*n > 1 << 20 ? 1 << 20 : *n);
    } else if (v.back() == 'm') {
      auto milli = ParseDecimal(std::string_view(v).substr(0, v.size() - 1));
      if (!milli) {
        log::Errorf("runtime: error parsing %s milliCPUs value: %q", kMaxProcsEnv, v);
      } else {
        const int64_t cpus = *milli / 1000;
        if (cpus < 1) {
          log::Infof("runtime: %s value was less than 1 CPU: %q, setting the limit to 1", kMaxProcsEnv, v);
          limit = 1;
        } else {
          log::Infof("runtime: honoring %s milliCPUs value %q: %d", kMaxProcsEnv, v, cpus);
          limit = static_cast<int>(cpus > 1 << 20 ? 1 << 20 : cpus);
        }
      }
    } else {
      log::Errorf("runtime: unhandled %s value: %q", kMaxProcsEnv, v);
    }
  }
  SetMaxProcsValue(limit);
  log::Infof("runtime: final processor limit: %d", MaxProcs());
}

}  // namespace kelvane::runtime
