// The generated schema classes against libprotobuf's generated code for the
// same schema file, on the same bytes: a process-schema CollectorProc of 500
// processes (4 to 8 arguments, user, memory, CPU, I/O, 3 tags; that schema
// has no tags on a process, so they go on its host record). The taskwatch
// twin of the message is measured beside it (libprotobuf cannot hold both
// schema files in one process: they share their full names).
#include <benchmark/benchmark.h>

#include <string>

#include "agent.kv.h"
#include "bench/schema/schema_peer.h"
#include "cmd/taskwatch/model/envelope.h"
#include "pkg/schema/zstd.h"
#include "proto/process/agent.kv.h"
#include "relaypack/process/envelope.h"

namespace {

namespace proc = kelvane::relaypack::process;
namespace tw = kelvane::taskwatch::model;

template <class Collector, class Process>
Collector Make() {
  Collector c;
  c.HostName = "bench-host-01";
  c.GroupId = 42;
  c.GroupSize = 1;
  for (int i = 0; i < 500; ++i) {
    Process& p = c.Processes.emplace_back();
    p.Pid = 1000 + i;
    p.CreateTime = 1700000000000 + i;
    auto& cmd = p.Command.emplace();
    const int nargs = 4 + i % 5;
    cmd.Args.push_back("/usr/lib/jvm/bin/java");
    for (int a = 1; a < nargs; ++a) cmd.Args.push_back("--option-" + std::to_string(a) + "=value" + std::to_string(i));
    cmd.Cwd = "/srv/app";
    cmd.Ppid = 1;
    cmd.Exe = "/usr/lib/jvm/bin/java";
    p.User.emplace().Name = "svc-" + std::to_string(i % 7);
    auto& mem = p.Memory.emplace();
    mem.Rss = 123456789 + i;
    mem.Vms = 987654321 + i;
    mem.Swap = i;
    auto& cpu = p.Cpu.emplace();
    cpu.LastCpu = "cpu";
    cpu.TotalPct = 12.5f + i;
    cpu.UserPct = 10.25f;
    cpu.SystemPct = 2.25f;
    cpu.NumThreads = 20 + i % 9;
    cpu.UserTime = 1000 + i;
    cpu.SystemTime = 500 + i;
    auto& io = p.IoStat.emplace();
    io.ReadRate = 1.5f;
    io.WriteRate = 2.5f;
    io.ReadBytesRate = 4096.0f;
    io.WriteBytesRate = 8192.0f;
    p.OpenFdCount = 64;
    p.State = 3;
    std::vector<std::string> tags = {"env:prod", "service:api-" + std::to_string(i % 11), "team:core"};
    if constexpr (requires { p.Tags; }) {
      p.Tags = std::move(tags);
    } else {
      // The agent's schema carries a process's tags on its host record.
      p.Host.emplace().AllTags = std::move(tags);
    }
  }
  return c;
}

const proc::CollectorProc& ProcessMessage() {
  static const proc::CollectorProc m = Make<proc::CollectorProc, proc::Process>();
  return m;
}

const tw::CollectorProc& TaskwatchMessage() {
  static const tw::CollectorProc m = Make<tw::CollectorProc, tw::Process>();
  return m;
}

void BM_Schema_Encode(benchmark::State& state) {
  const auto& m = ProcessMessage();
  size_t n = 0;
  for (auto _ : state) {
    std::string out = m.Marshal();
    n = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_Schema_Encode);

void BM_Schema_Encode_Peer(benchmark::State& state) {
  const std::string bytes = ProcessMessage().Marshal();
  auto peer = kelvane::bench::schema_peer::Parse(bytes);
  for (auto _ : state) {
    std::string out = kelvane::bench::schema_peer::Serialize(*peer);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Schema_Encode_Peer);

void BM_Schema_Decode(benchmark::State& state) {
  const std::string bytes = ProcessMessage().Marshal();
  for (auto _ : state) {
    proc::CollectorProc m;
    if (m.Unmarshal(bytes)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(m.Processes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Schema_Decode);

void BM_Schema_Decode_Peer(benchmark::State& state) {
  const std::string bytes = ProcessMessage().Marshal();
  for (auto _ : state) {
    auto p = kelvane::bench::schema_peer::Parse(bytes);
    benchmark::DoNotOptimize(p.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Schema_Decode_Peer);

void BM_Schema_TaskwatchEncode(benchmark::State& state) {
  const auto& m = TaskwatchMessage();
  size_t n = 0;
  for (auto _ : state) {
    std::string out = m.Marshal();
    n = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_Schema_TaskwatchEncode);

void BM_Schema_TaskwatchDecode(benchmark::State& state) {
  const std::string bytes = TaskwatchMessage().Marshal();
  for (auto _ : state) {
    tw::CollectorProc m;
    if (m.Unmarshal(bytes)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(m.Processes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Schema_TaskwatchDecode);

// The 0.5 frame of encoding 2 over the encoded body (the envelope's own
// cost beside the body's encoding).
void BM_Schema_Envelope2(benchmark::State& state) {
  const std::string bytes = ProcessMessage().Marshal();
  size_t n = 0;
  for (auto _ : state) {
    std::string out = kelvane::schema::Zstd05Frame(bytes);
    n = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.counters["body_bytes"] = static_cast<double>(bytes.size());
  state.counters["frame_bytes"] = static_cast<double>(n);
}
BENCHMARK(BM_Schema_Envelope2);

// A taskwatch process post (the 500-process message) in encoding 1 (JSON)
// and 2 (protobuf in a compressed 0.5 frame): the envelope's bytes, and
// the CPU per MB of the message's protobuf form.
void BM_Schema_TaskwatchPost(benchmark::State& state) {
  const auto& m = TaskwatchMessage();
  const auto encoding = static_cast<uint8_t>(state.range(0));
  const double protobuf = static_cast<double>(m.Marshal().size());
  size_t n = 0;
  for (auto _ : state) {
    auto env = tw::EncodeMessage({.Version = 3, .Encoding = encoding, .Type = 12}, m);
    n = env->size();
    benchmark::DoNotOptimize(env->data());
  }
  state.counters["protobuf_bytes"] = protobuf;
  state.counters["envelope_bytes"] = static_cast<double>(n);
  state.counters["cpu_per_MB"] = benchmark::Counter(static_cast<double>(state.iterations()) * protobuf / 1e6,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Schema_TaskwatchPost)->ArgName("encoding")->Arg(1)->Arg(2);

// The whole envelope of encoding 2 and, for comparison of sizes, of 4.
void BM_Schema_EnvelopeEncode(benchmark::State& state) {
  const auto& m = ProcessMessage();
  const int encoding = static_cast<int>(state.range(0));
  size_t n = 0;
  for (auto _ : state) {
    auto env = proc::EncodeMessage({.Version = 3, .Encoding = static_cast<uint8_t>(encoding), .Type = 12}, m);
    n = env->size();
    benchmark::DoNotOptimize(env->data());
  }
  state.counters["envelope_bytes"] = static_cast<double>(n);
}
BENCHMARK(BM_Schema_EnvelopeEncode)->Arg(2)->Arg(4);

}  // namespace
