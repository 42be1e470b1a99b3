// The statsd server alone with the real aggregator (flushing every 15 s into
// a serializer that drops the payloads), for the peer benchmark.
//
//   kelvane-statsd-sink --port 8125 [--rcvbuf BYTES]
//
// Runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pkg/aggregator/aggregator.h"
#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/serializer/serializer_testutil.h"
#include "pkg/zepstatsd/server.h"

using namespace kelvane;

int main(int argc, char** argv) {
  int port = 8125;
  long rcvbuf = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rcvbuf") == 0) rcvbuf = std::atol(argv[i + 1]);
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto& cfg = config::Global();
  cfg.Set("zepstatsd_port", port);
  cfg.Set("bind_host", std::string("127.0.0.1"));
  cfg.Set("zepstatsd_so_rcvbuf", static_cast<int>(rcvbuf));
  cfg.Set("aggregator_stop_timeout", 0);

  serializer::testutil::DiscardSerializer ser;
  aggregator::AggregatorOptions o;
  o.serializer = &ser;
  o.hostname = "bench";
  auto agg = aggregator::NewBufferedAggregator(o);
  agg->Start();
  zepstatsd::ServerOptions so;
  so.hostname = "bench";
  auto srv = zepstatsd::NewServer(agg.get(), so);
  if (!srv) {
    std::fprintf(stderr, "%s\n", srv.error().message().c_str());
    return 1;
  }
  std::printf("ready %d workers\n", static_cast<int>((*srv)->WorkerCount()));
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (*srv)->Stop();
  agg->Stop();
  return 0;
}
