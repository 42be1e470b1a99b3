/*
 * Answers how many processors the process and the host have, and probes a socket. The process's
 * count is computed once; the host's comes from a replaceable source and is cached in an atomic
 * that later calls read without locking. On a miss, count_mu serializes asking the source,
 * counting failures and filling the cache.
 */
#include "pkg/util/system/system.h"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include "pkg/util/log/log.h"
#include "platform/pipe/pipe.h"

namespace kelvane::system {
namespace {

// The affinity mask comes first, so a process confined to some processors gets that number. If the
// call fails, the count of online processors is used, and the result is at least 1.
int ComputeRuntimeCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

// Learned once, at process start.
const int kRuntimeCount = ComputeRuntimeCount();

std::expected<int, util::Error> DefaultSource(const util::Context&, bool) { return kRuntimeCount; }

constexpr int kMaxFailures = 3;

// Zero means not known yet; the counts HostCPUCount stores are above zero.
std::atomic<int> cached_count{0};
std::mutex count_mu;
int failures = 0;                           // guarded by count_mu
CPUCountSource count_source = DefaultSource;  // guarded by count_mu

}  // namespace

int RuntimeCPUCount() { return kRuntimeCount; }

int HostCPUCount() {
  if (int n = cached_count.load(std::memory_order_acquire); n != 0) return n;

  std::lock_guard lock(count_mu);
  if (int n = cached_count.load(std::memory_order_acquire); n != 0) return n;
  auto [ctx, cancel] = util::WithTimeout(util::Background(), std::chrono::seconds(1));
  // The source runs with count_mu held, so it must not call HostCPUCount itself.
  auto count = count_source(ctx, true);
  cancel();
  if (count && *count > 0) {
    cached_count.store(*count, std::memory_order_release);
    return *count;
  }
  util::Error err = count ? util::Errorf("invalid cpu count %d", *count) : count.error();
  failures++;
  log::Debugf("Unable to get host cpu count, err: %v", err);
  if (failures < kMaxFailures) return kRuntimeCount;
  log::Debugf("Permanent failure in getting CPU count, falling back to runtime count (%d), err: %v", kRuntimeCount,
              err);
  cached_count.store(kRuntimeCount, std::memory_order_release);
  return kRuntimeCount;
}

CPUCountSource SetCPUCountSourceForTest(CPUCountSource source) {
  std::lock_guard lock(count_mu);
  CPUCountSource prev = std::move(count_source);
  count_source = source ? std::move(source) : CPUCountSource(DefaultSource);
  cached_count.store(0, std::memory_order_release);
  failures = 0;
  return prev;
}

std::pair<bool, bool> CheckSocketAvailable(std::string_view path, util::Duration timeout) {
  const std::string sock = platform::pipe::SocketPath(path);
  struct stat st;
  if (::stat(sock.c_str(), &st) != 0) return {false, false};
  // Probe's result is true on failure, hence the negation.
  return {true, !platform::pipe::Probe(sock, timeout)};
}

}  // namespace kelvane::system
