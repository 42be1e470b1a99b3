#include <benchmark/benchmark.h>

#include <thread>

#include "pkg/util/chan.h"
#include "pkg/util/select.h"

namespace {

using kelvane::util::Chan;
using kelvane::util::Select;

// Producer on the benchmark thread, consumer on another, through a
// buffered channel.
void BM_Util_ChanBuffered(benchmark::State& state) {
  Chan<int64_t> ch(static_cast<size_t>(state.range(0)));
  int64_t received = 0;
  std::thread consumer([&] {
    while (auto v = ch.Recv()) received += *v;
  });
  int64_t sent = 0;
  for (auto _ : state) {
    ch.Send(1);
    ++sent;
  }
  ch.Close();
  consumer.join();
  if (received != sent) state.SkipWithError("values lost");
  state.SetItemsProcessed(sent);
}
BENCHMARK(BM_Util_ChanBuffered)->Arg(1)->Arg(128)->UseRealTime();

// Ping-pong over two hand-over channels: each iteration is a round trip.
void BM_Util_ChanUnbuffered(benchmark::State& state) {
  Chan<int> ping(0), pong(0);
  std::thread echo([&] {
    while (auto v = ping.Recv()) pong.Send(*v + 1);
  });
  int v = 0;
  for (auto _ : state) {
    ping.Send(v);
    v = *pong.Recv();
  }
  ping.Close();
  echo.join();
  benchmark::DoNotOptimize(v);
}
BENCHMARK(BM_Util_ChanUnbuffered)->UseRealTime();

// A select over four channels of which one is ready.
void BM_Util_Select(benchmark::State& state) {
  Chan<int> a(1), b(1), c(1), d(1);
  int got = 0;
  for (auto _ : state) {
    c.TrySend(3);
    Select()
        .Recv(a, [&](std::optional<int> v) { got += *v; })
        .Recv(b, [&](std::optional<int> v) { got += *v; })
        .Recv(c, [&](std::optional<int> v) { got += *v; })
        .Recv(d, [&](std::optional<int> v) { got += *v; })
        .Wait();
  }
  benchmark::DoNotOptimize(got);
}
BENCHMARK(BM_Util_Select);

}  // namespace
