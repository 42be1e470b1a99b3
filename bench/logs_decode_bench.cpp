// Throughput of the line decoder: 100-byte lines fed in 4096-byte chunks
// through line cutting and the single-line handler (plain, UTF-16 and with
// a multi-line rule).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/bench_util.h"
#include "pkg/logs/config/logs_config.h"
#include "pkg/logs/config/sources.h"
#include "pkg/logs/decoder/decoder.h"
#include "pkg/logs/parser/parser.h"

namespace {

namespace config = kelvane::logs::config;
namespace decoder = kelvane::logs::decoder;
namespace parser = kelvane::logs::parser;

enum Mode { kPlain, kUTF16, kMultiLine };

std::string Lines(Mode mode) {
  std::string line;
  if (mode == kMultiLine) line = "2021-01-01 10:00:00 ";
  while (line.size() < 99) line += "abcdefghij klmnopqrstu ";
  line.resize(99);
  line += '\n';
  std::string all;
  while (all.size() < (1 << 20)) all += line;
  if (mode != kUTF16) return all;
  std::string wide;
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
  auto m = mode == kUTF16 ? decoder::NewBytesSequenceMatcher(std::string("\n\0", 2), 2) : decoder::NewLineMatcher();
  decoder::Decoder d(source, p, std::move(m), decoder::Settings{}, [&](decoder::Message&& msg) {
    benchmark::DoNotOptimize(msg.Content.data());
    ++lines;
  });
  for (auto _ : state) {
    for (size_t off = 0; off < data.size(); off += 4096) {
      d.HandleInput(std::string_view(data).substr(off, 4096));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  state.counters["lines"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(BM_Logs_Decode, plain, kPlain);
BENCHMARK_CAPTURE(BM_Logs_Decode, utf16, kUTF16);
BENCHMARK_CAPTURE(BM_Logs_Decode, multiline, kMultiLine);

}  // namespace
