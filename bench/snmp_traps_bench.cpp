// The traps server's work per datagram: BER decoding, the credentials check
// and the record put on the packet queue (drained as it fills), for a trap
// of about 200 bytes with six variables, as snmptrap sends them.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>

#include "bench/bench_util.h"
#include "pkg/snmp/traps/server_impl.h"
#include "pkg/snmp/traps/traps.h"
#include "pkg/snmp/traps/traps_testutil.h"

namespace kelvane::snmp::traps {
namespace {

Sender Loopback() {
  Sender s;
  auto* a = reinterpret_cast<sockaddr_in*>(&s.Addr);
  a->sin_family = AF_INET;
  a->sin_port = htons(40000);
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  s.Len = sizeof(sockaddr_in);
  return s;
}

void BM_Traps_Handle(benchmark::State& state) {
  bench::QuietLogger();
  auto queue = std::make_shared<PacketChan>(TrapServer::kQueueSize);
  Handler handler({"private", "public"}, "127.0.0.1:9162", queue);
  const std::string trap = testutil::SixVariableTrap();
  const Sender from = Loopback();
  const long before = bench::ThreadMallocs();
  for (auto _ : state) {
    benchmark::DoNotOptimize(handler.Handle(trap, from));
    auto p = queue->TryRecv();
    benchmark::DoNotOptimize(p);
  }
  bench::ReportAllocs(state, "allocs_per_trap", bench::ThreadMallocs() - before, static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes"] = static_cast<double>(trap.size());
}
BENCHMARK(BM_Traps_Handle);

// The logs input's share: the trap record, its JSON form and tags.
void BM_Traps_Format(benchmark::State& state) {
  auto queue = std::make_shared<PacketChan>(1);
  Handler handler({"public"}, "127.0.0.1:9162", queue);
  (void)handler.Handle(testutil::SixVariableTrap(), Loopback());
  const SnmpPacket packet = *queue->TryRecv();
  for (auto _ : state) {
    auto record = FormatPacketToJSON(packet);
    auto json = EncodeJSON(*record);
    benchmark::DoNotOptimize(json);
    benchmark::DoNotOptimize(GetTags(packet));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Traps_Format);

}  // namespace
}  // namespace kelvane::snmp::traps
