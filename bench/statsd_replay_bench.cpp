// The statsd capture file: records written by the capture writer (through
// its 4096-byte buffer, plain or through zstd at level 5, to a real file),
// and records read back by the reader from a memory-mapped zstd capture.
//
//   kelvane-bench --benchmark_filter='BM_Capture|BM_Replay'
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/cascara/cascara.h"
#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/schema/zstd.h"
#include "pkg/util/log/log.h"
#include "pkg/zepstatsd/replay/capture.h"
#include "pkg/zepstatsd/replay/format.h"
#include "pkg/zepstatsd/replay/reader.h"

namespace kelvane::zepstatsd::replay {
namespace {

namespace fs = std::filesystem;

// mkdtemp overwrites the trailing XXXXXX in place, so the template is built in a string the
// function owns and is passed as writable data. Each call makes a new directory.
std::string TempFolder() {
  std::string t = (fs::temp_directory_path() / "kelrepXXXXXX").string();
  return ::mkdtemp(t.data());
}

// Statsd lines of the sizes a host sends: 30 to 90 bytes.
std::vector<std::string> Payloads() {
  std::vector<std::string> out;
  for (int i = 0; i < 64; ++i) {
    // The run of x makes the 64 lines differ in length: i = 0 gives 40 bytes, i = 63 gives 106.
    out.push_back("app.requests." + std::to_string(i) + ":" + std::to_string(i * 7) + "|c|#env:prod,service:web" +
                  std::string(static_cast<size_t>(i), 'x'));
  }
  return out;
}

void BM_Capture_Write(benchmark::State& state) {
  const bool compressed = state.range(0) == 1;
  state.SetLabel(compressed ? "zstd" : "plain");
  auto cfg = config::NewConfig("kelvane", "KEL_BENCH_REPLAY", cascara::Replacer{{".", "_"}});
  config::InitConfig(*cfg);
  const std::string dir = TempFolder();
  // Declared before the thread that uses it by reference, and joined below before it goes out of
  // scope.
  TrafficCaptureWriter w(*cfg, 0);
  auto loc = OpenLocation(dir, false);
  if (!loc) {
    state.SkipWithError(loc.error().message().c_str());
    return;
  }
  // Capture gets its own thread because the timed loop has to feed it while it runs. The one-hour
  // limit is far beyond a benchmark run, so StopCapture is what ends it. The wait that follows
  // keeps the first message from being offered before the capture is under way.
  std::thread task([&] { w.Capture(std::move(*loc), std::chrono::hours(1), compressed); });
  while (!w.IsOngoing()) std::this_thread::yield();
  const auto payloads = Payloads();
  int64_t n = 0;
  for (auto _ : state) {
    CaptureBuffer b;
    b.Pb.Timestamp = 1700000000000000000 + n;
    b.Pb.Payload = payloads[static_cast<size_t>(n) & 63];
    // A true result means an error, so the run is marked as failed and left.
    if (w.ProcessMessage(b)) {
      state.SkipWithError("write failed");
      break;
    }
    ++n;
  }
  // The file is measured only after the join, when the capture thread has finished with it.
  w.StopCapture();
  task.join();
  state.SetItemsProcessed(n);
  std::error_code ec;
  // An average over the whole file, with whatever it holds besides the records. The check on n
  // avoids a division by zero when the first write failed.
  state.counters["file_bytes_per_record"] =
      n > 0 ? static_cast<double>(fs::file_size(*w.Path(), ec)) / static_cast<double>(n) : 0;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_Capture_Write)->Arg(0)->Arg(1)->ArgNames({"zstd"});

// A zstd capture of `records` records, written once per process.
const std::string& CaptureOf(int64_t records) {
  static std::string path;
  if (!path.empty()) return path;
  std::string raw(reinterpret_cast<const char*>(kHeader), sizeof(kHeader));
  const auto payloads = Payloads();
  for (int64_t i = 0; i < records; ++i) {
    // The same timestamps and payload cycle as in BM_Capture_Write, so both benchmarks work on
    // like records.
    AppendRecord(raw, {.Timestamp = 1700000000000000000 + i, .Payload = payloads[static_cast<size_t>(i) & 63]});
  }
  raw.append(8, '\0');
  auto z = schema::ZstdCompress(raw, 5);
  path = TempFolder() + "/capture.zst";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before its path is handed out.
  std::ofstream(path, std::ios::binary).write(z->data(), static_cast<std::streamsize>(z->size()));
  return path;
}

void BM_Replay_ReadNext(benchmark::State& state) {
  const int64_t records = state.range(0);
  const std::string& path = CaptureOf(records);
  int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A reader is used up by one pass, so every iteration opens a new one, with the clock stopped.
    auto r = NewTrafficCaptureReader(path, 10, /*mmap=*/true);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    state.ResumeTiming();
    for (;;) {
      auto rec = (*r)->ReadNext();
      if (!rec) break;
      benchmark::DoNotOptimize(rec->Payload.data());
      ++n;
    }
    state.PauseTiming();
    // Destroys the reader here, while timing is paused, instead of at the end of the scope, where
    // its teardown would be measured.
    r->reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_Replay_ReadNext)->Arg(1000000)->ArgNames({"records"})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelvane::zepstatsd::replay
