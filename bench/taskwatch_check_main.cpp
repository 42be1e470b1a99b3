// The driver of bench/taskwatch_peers.sh: runs one of taskwatch's checks
// in this process and prints its processor time as JSON.
//
//   taskwatch-check-bench process 100       # {"first_s":..,"per_run_s":..,"max_rss_kb":..}
//   taskwatch-check-bench connections 100
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pkg/config/container_roots.h"
#include "pkg/config/keys.h"
#include "pkg/taskwatch/checks/connections.h"
#include "pkg/taskwatch/checks/process.h"
#include "pkg/taskwatch/checks/sysinfo.h"

namespace {

// User plus system time of the whole process, all threads included. For example, 1 s and 250000 us
// in total give 1.25.
double CPUSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

class AllOn final : public kelvane::taskwatch::util::Features {
 public:
  bool FeatureEnabled(std::string_view) const override { return true; }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace kelvane::taskwatch;
  // Read before any setup, so start_rss_kb is the peak at entry and can be compared with the final
  // one.
  rusage atStart{};
  ::getrusage(RUSAGE_SELF, &atStart);
  const std::string mode = argc > 1 ? argv[1] : "process";
  const int runs = argc > 2 ? std::atoi(argv[2]) : 100;
  auto cfg = config::NewDefaultAgentConfig();
  cfg.HostName = "bench";
  cfg.EnableShortLivedProcessFilter = false;
  cfg.EnableShortLivedNetworkRelationFilter = false;
  cfg.EnableIncrementalPublishing = false;
  auto info = checks::CollectSystemInfo(kelvane::config::ContainerRoots(kelvane::config::Global()));
  if (!info) {
    std::fprintf(stderr, "%s\n", info.error().message().c_str());
    return 1;
  }
  AllOn features;
  auto processes = std::make_shared<checks::ProcessCheck>();
  processes->Init(cfg, *info);
  std::shared_ptr<checks::Check> check = processes;
  // Any other mode string runs the process check. Here that check first runs twice, outside the
  // timed part, and the connections check shares the same object.
  if (mode == "connections") {
    // The process state the connections check filters by.
    (void)processes->Run(cfg, features, 0, std::chrono::system_clock::now());
    (void)processes->Run(cfg, features, 0, std::chrono::system_clock::now());
    auto c = std::make_shared<checks::ConnectionsCheck>(processes);
    c->Init(cfg, *info);
    check = c;
  }
  size_t messages = 0;
  // The first run of the chosen check is timed apart, so that its cost does not enter the per-run
  // average.
  const double t0 = CPUSeconds();
  (void)check->Run(cfg, features, 1, std::chrono::system_clock::now());
  const double t1 = CPUSeconds();
  for (int i = 0; i < runs; i++) {
    // Numbering continues after the first run's 1, so 100 runs use 2 to 101. A run without a
    // result adds no messages, but its time still counts.
    auto [r, err] = check->Run(cfg, features, 2 + i, std::chrono::system_clock::now());
    if (r) messages += r->CollectorMessages.size();
  }
  const double t2 = CPUSeconds();
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  // atoi gives 0 for text that is not a number; the loop then does nothing and per_run_s prints as
  // 0 instead of dividing by zero. Linux reports ru_maxrss in kilobytes.
  std::printf(
      "{\"first_s\": %.6f, \"per_run_s\": %.6f, \"max_rss_kb\": %ld, \"start_rss_kb\": %ld, \"messages\": %zu}\n",
      t1 - t0, runs > 0 ? (t2 - t1) / runs : 0.0, u.ru_maxrss, atStart.ru_maxrss, messages);
  return 0;
}
