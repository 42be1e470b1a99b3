// The built-in host checks run alone on a fixed interval with the real
// aggregator (flushing every 15 s into a serializer that drops the
// payloads), for bench/hostchecks_peers.sh.
//
//   kelvane-hostchecks-runner --interval-ms 1000 --checks cpu,memory,io,file_handle,uptime,winproc
//                             [--ntp-port 12300]   (with "ntp" in --checks: asks 127.0.0.1 there)
//
// An empty --checks runs nothing (the idle baseline). Prints "ready" once
// the checks are configured and, at SIGINT or SIGTERM, "rounds N".
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/aggregator/aggregator.h"
#include "pkg/collector/corechecks/checkbase.h"
#include "pkg/collector/corechecks/hostchecks/hostchecks.h"
#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/serializer/serializer_testutil.h"
#include "pkg/util/log/log.h"

using namespace kelvane;

int main(int argc, char** argv) {
  long intervalMs = 1000;
  std::string checks = "cpu,memory,io,file_handle,uptime,winproc";
  int ntpPort = 123;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--interval-ms") == 0) intervalMs = std::atol(argv[i + 1]);
    if (std::strcmp(argv[i], "--checks") == 0) checks = argv[i + 1];
    if (std::strcmp(argv[i], "--ntp-port") == 0) ntpPort = std::atoi(argv[i + 1]);
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  config::Global().Set("aggregator_stop_timeout", 0);
  serializer::testutil::DiscardSerializer ser;
  aggregator::AggregatorOptions o;
  o.serializer = &ser;
  o.hostname = "bench";
  o.cfg = &config::Global();
  aggregator::InitAggregatorWithOptions(o);
  collector::corechecks::hostchecks::RegisterHostChecks();

  std::vector<collector::check::CheckPtr> running;
  std::stringstream names(checks);
  for (std::string name; std::getline(names, name, ',');) {
    if (name.empty()) continue;
    auto factory = collector::corechecks::GetCheckFactory(name);
    if (!factory) {
      std::fprintf(stderr, "no check %s\n", name.c_str());
      return 1;
    }
    auto c = factory();
    const std::string instance =
        name == "ntp" ? "hosts: [127.0.0.1]\ntimeout: 1\nport: " + std::to_string(ntpPort) + "\n" : "";
    if (auto err = c->Configure(instance, "", "bench")) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), err.message().c_str());
      return 1;
    }
    running.push_back(std::move(c));
  }
  std::printf("ready\n");
  std::fflush(stdout);

  long rounds = 0;
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    for (auto& c : running) (void)c->Run();  // a failed run is the check's own business here
    ++rounds;
    next += std::chrono::milliseconds(intervalMs);
    const auto left = next - std::chrono::steady_clock::now();
    timespec ts{};
    if (left.count() > 0) {
      ts.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(left).count();
      ts.tv_nsec = (std::chrono::duration_cast<std::chrono::nanoseconds>(left) % std::chrono::seconds(1)).count();
    }
    if (sigtimedwait(&set, nullptr, &ts) > 0) break;
  }
  std::printf("rounds %ld\n", rounds);
  return 0;
}
