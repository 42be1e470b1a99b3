// One run of the "snmp" check against a device of 500 interfaces, as
// bench/snmp_peers.sh serves it with snmpsim (v2c, a 9-metric interface
// profile, metadata on), through a started aggregator that never flushes:
// BM_SNMPCheck_Run500. Process CPU time; skipped unless the peer is given
// in KELVANE_SNMP_BENCH_PEER ("127.0.0.2:16161").
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "bench/bench_util.h"
#include "pkg/aggregator/aggregator.h"
#include "pkg/collector/corechecks/snmp/snmp.h"
#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/serializer/serializer_testutil.h"

namespace {

using namespace kelvane;

// The interface profile: nine ifTable/ifXTable columns tagged by ifName.
constexpr const char* kInit = R"(
profiles:
  bench-if:
    definition:
      metrics:
        - symbols:
            - {OID: 1.3.6.1.2.1.31.1.1.1.6, name: ifHCInOctets}
            - {OID: 1.3.6.1.2.1.31.1.1.1.10, name: ifHCOutOctets}
            - {OID: 1.3.6.1.2.1.31.1.1.1.15, name: ifHighSpeed}
            - {OID: 1.3.6.1.2.1.2.2.1.14, name: ifInErrors}
            - {OID: 1.3.6.1.2.1.2.2.1.20, name: ifOutErrors}
            - {OID: 1.3.6.1.2.1.2.2.1.13, name: ifInDiscards}
            - {OID: 1.3.6.1.2.1.2.2.1.19, name: ifOutDiscards}
            - {OID: 1.3.6.1.2.1.2.2.1.7, name: ifAdminStatus}
            - {OID: 1.3.6.1.2.1.2.2.1.8, name: ifOperStatus}
          metric_tags:
            - column: {OID: 1.3.6.1.2.1.31.1.1.1.1, name: ifName}
              tag: interface
)";

// Owns the config and the serializer that the aggregator gets as plain pointers, so it must
// outlive the aggregator's use of them. Both members are initialized before the constructor body
// takes their addresses.
struct Harness {
  std::shared_ptr<config::Config> cfg = config::NewConfig("kelvane", "KEL", std::nullopt);
  serializer::testutil::DiscardSerializer serializer;
  aggregator::BufferedAggregator* agg = nullptr;

  Harness() {
    config::InitConfig(*cfg);
    aggregator::AggregatorOptions opts;
    opts.serializer = &serializer;
    opts.hostname = "bench";
    opts.flushInterval = util::Duration::zero();
    opts.cfg = cfg.get();
    agg = aggregator::InitAggregatorWithOptions(opts);
  }
};

void BM_SNMPCheck_Run500(benchmark::State& state) {
  const char* peer = std::getenv("KELVANE_SNMP_BENCH_PEER");
  // Unset and empty are treated alike, and the return comes before the harness starts an
  // aggregator.
  if (!peer || !*peer) {
    state.SkipWithError("KELVANE_SNMP_BENCH_PEER is not set (bench/snmp_peers.sh sets it)");
    return;
  }
  bench::QuietLogger();
  // Static because the library may call this function several times with growing iteration counts:
  // the first call to get here builds the harness, later ones reuse it.
  static Harness h;
  const std::string target(peer);
  const size_t colon = target.rfind(':');
  // The profile name must match the key under "profiles" in kInit.
  const std::string instance = "ip_address: " + target.substr(0, colon) + "\nport: " + target.substr(colon + 1) +
                               "\ncommunity_string: public\nprofile: bench-if\ntimeout: 5\n";
  auto chk = collector::corechecks::snmp::NewSNMPCheck();
  // Configured once, outside the timed loop, so that an iteration measures Run alone.
  if (auto err = chk->Configure(instance, kInit, "bench")) {
    state.SkipWithError(err.message().c_str());
    return;
  }
  for (auto _ : state) {
    if (auto err = chk->Run()) {
      state.SkipWithError(err.message().c_str());
      return;
    }
  }
}
// Process CPU time counts the work of every thread here, not just the one calling Run. Waiting for
// the device's replies costs wall time but almost no CPU time.
BENCHMARK(BM_SNMPCheck_Run500)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace
