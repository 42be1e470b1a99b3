// Throughput of the line decoder: 100-byte lines fed in 4096-byte chunks
// through line cutting and the single-line handler (plain, UTF-16 and with
// a multi-line rule); and the processor time the file input spends on 100
// idle files (goal: under 1% of a core).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bench/bench_util.h"
#include "pkg/logs/config/logs_config.h"
#include "pkg/logs/config/sources.h"
#include "pkg/logs/decoder/decoder.h"
#include "pkg/logs/input/file/scanner.h"
#include "pkg/logs/parser/parser.h"

namespace {

namespace config = kelvane::logs::config;
namespace decoder = kelvane::logs::decoder;
namespace parser = kelvane::logs::parser;

enum Mode { kPlain, kUTF16, kMultiLine };

// Builds at least 1 MiB of identical lines: 10,486 of them, 1,048,600 bytes, and twice that many
// bytes for UTF-16.
std::string Lines(Mode mode) {
  std::string line;
  // Every line starts with a date that the multi-line rule's pattern matches, so this mode pays
  // for the match on each line.
  if (mode == kMultiLine) line = "2021-01-01 10:00:00 ";
  while (line.size() < 99) line += "abcdefghij klmnopqrstu ";
  // Cuts to 99 bytes so that the line feed makes exactly 100.
  line.resize(99);
  line += '\n';
  std::string all;
  while (all.size() < (1 << 20)) all += line;
  if (mode != kUTF16) return all;
  std::string wide;
  // A zero byte after each ASCII character gives UTF-16 with the low byte first, matching the
  // LittleEndian parser chosen in BM_Logs_Decode.
  for (char c : all) {
    wide.push_back(c);
    wide.push_back('\0');
  }
  return wide;
}

void BM_Logs_Decode(benchmark::State& state, Mode mode) {
  kelvane::bench::QuietLogger();
  auto cfg = std::make_shared<config::LogsConfig>();
  cfg->Type = "file";
  cfg->Path = "/x";
  if (mode == kMultiLine) {
    config::ProcessingRule r;
    r.Type = "multi_line";
    r.Name = "ml";
    r.Pattern = "\\d{4}-\\d{2}-\\d{2}";
    cfg->ProcessingRules.push_back(r);
  }
  (void)cfg->Validate();
  auto source = config::NewLogSource("bench", cfg);
  const std::string data = Lines(mode);
  int64_t lines = 0;
  auto p = mode == kUTF16 ? parser::NewEncodedText(parser::ByteOrder::LittleEndian) : parser::Noop();
  // The length is given explicitly because the separator contains a zero byte, at which a plain C
  // string would end.
  auto m = mode == kUTF16 ? decoder::NewBytesSequenceMatcher(std::string("\n\0", 2), 2) : decoder::NewLineMatcher();
  // The callback runs for each decoded message and captures the counter by reference; the counter
  // is declared earlier and so outlives the decoder.
  decoder::Decoder d(source, p, std::move(m), decoder::Settings{}, [&](decoder::Message&& msg) {
    benchmark::DoNotOptimize(msg.Content.data());
    ++lines;
  });
  for (auto _ : state) {
    // 4096 is no multiple of 100, so chunks cut lines apart: the first one ends 96 bytes into the
    // 41st line. The decoder has to carry the rest over, as with real reads. For UTF-16 the even
    // size never splits a character.
    for (size_t off = 0; off < data.size(); off += 4096) {
      d.HandleInput(std::string_view(data).substr(off, 4096));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  state.counters["lines"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
}

// Knows no earlier position for any file, so no state from another run affects where tailing
// starts.
class NoRegistry final : public kelvane::logs::auditor::Registry {
 public:
  std::string GetOffset(std::string_view) const override { return {}; }
  std::string GetTailingMode(std::string_view) const override { return {}; }
};

class OnePipeline final : public kelvane::logs::pipeline::Provider {
 public:
  // Nothing reads this queue. The 100 files hold one line each, so its 1000 slots would take them
  // all without blocking a tailer.
  kelvane::logs::message::MessageChan chan{1000};
  void Flush(const kelvane::util::Context&) override {}
  kelvane::logs::message::MessageChan* NextPipelineChan() override { return &chan; }
  void Start() override {}
  void Stop() override {}
};

// User plus system time of the whole process, all threads together, since the file input works on
// threads other than the benchmark's.
double ProcessCPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Share of one core used while 100 tailed files stay idle for 3 seconds.
void BM_Logs_IdleFiles(benchmark::State& state) {
  namespace file = kelvane::logs::input::file;
  namespace fs = std::filesystem;
  kelvane::bench::QuietLogger();
  // Must be a writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/kelvane-idle-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  for (int i = 0; i < 100; ++i) std::ofstream(dir + "/f" + std::to_string(i) + ".log") << "x\n";
  config::LogSources sources;
  OnePipeline pipes;
  NoRegistry registry;
  file::ScannerOptions opts;
  // Above the 100 files created, so the limit keeps none of them from being tailed.
  opts.openFilesLimit = 200;
  file::Scanner scanner(sources, pipes, registry, opts);
  scanner.Start();
  auto cfg = std::make_shared<config::LogsConfig>();
  cfg->Type = "file";
  cfg->Path = dir + "/*.log";
  cfg->TailingMode = "end";
  (void)cfg->Validate();
  sources.AddSource(config::NewLogSource("idle", cfg));
  // Lets the scanner find and open the files first, so that this start-up work stays out of the
  // idle measurement.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  double share = 0;
  for (auto _ : state) {
    double cpu0 = ProcessCPUSeconds();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // For example, 0.03 s of processor time over 3 s gives 0.01, reported as 1 percent. The wall
    // time is measured, as the sleep can overrun.
    share = (ProcessCPUSeconds() - cpu0) / wall;
  }
  // The scanner is stopped before its files are deleted, so the removal is not seen as a change to
  // tailed files.
  scanner.Stop();
  fs::remove_all(dir);
  state.counters["core_percent"] = share * 100;
}
// One iteration is fixed because each takes 3 seconds, and what counts is the core_percent
// counter, not the iteration time.
BENCHMARK(BM_Logs_IdleFiles)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(BM_Logs_Decode, plain, kPlain);
BENCHMARK_CAPTURE(BM_Logs_Decode, utf16, kUTF16);
BENCHMARK_CAPTURE(BM_Logs_Decode, multiline, kMultiLine);

}  // namespace
