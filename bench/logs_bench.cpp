/*
 * Measures what one log message costs in the processing stage, in time and, for two of the
 * benchmarks, in heap allocations. Small helpers build compiled rules, sample lines and a message
 * origin. The benchmarks then drive either a whole processor, a single encoder or the redaction
 * step alone. All of it runs on the benchmark's own thread, with no pipeline started, which is why
 * a per-thread allocation count is enough. Setup is done before the count and the loop begin, so
 * only work per message is reported.
 */
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "pkg/logs/config/logs_config.h"
#include "pkg/logs/message/message.h"
#include "pkg/logs/processor/encoder.h"
#include "pkg/logs/processor/processor.h"

namespace {

namespace bench = kelvane::bench;
namespace config = kelvane::logs::config;
namespace message = kelvane::logs::message;
namespace processor = kelvane::logs::processor;
namespace util = kelvane::util;

config::ProcessingRule Rule(std::string type, std::string pattern, std::string placeholder = "") {
  config::ProcessingRule r;
  r.Type = std::move(type);
  r.Name = "r";
  r.Pattern = std::move(pattern);
  r.ReplacePlaceholder = std::move(placeholder);
  return r;
}

// Takes the rules by value, compiles that copy in place and returns it. Both calls give something
// true on failure, and the program then aborts, since timings taken with unusable rules would mean
// nothing.
config::ProcessingRules Compiled(config::ProcessingRules rules) {
  if (config::ValidateProcessingRules(rules) || config::CompileProcessingRules(rules)) std::abort();
  return rules;
}

// 200-byte lines; one in ten carries a 16-digit card number.
std::vector<std::string> Lines(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; i++) {
    // Adding 10 keeps the seconds at two digits, from 10 to 59, and the request id has seven
    // digits throughout. Neither is long enough to match the 16-digit mask.
    std::string l = "2024-03-01T12:00:" + std::to_string(10 + i % 50) +
                    "Z INFO service=checkout request_id=" + std::to_string(1000000 + i) + " path=/api/v1/orders/" +
                    std::to_string(i) + " status=200";
    if (i % 10 == 0) l += " card=4111111111111111";
    l += " user_agent=Mozilla/5.0";
    // Pads with blanks and cuts nothing: the longest line made for 1000 entries, with a card
    // number, is 141 bytes before this.
    l.resize(200, ' ');
    out.push_back(std::move(l));
  }
  return out;
}

std::shared_ptr<message::Origin> Origin(config::ProcessingRules sourceRules) {
  auto c = std::make_shared<config::LogsConfig>();
  c->Type = "file";
  c->Path = "/var/log/app.log";
  c->Service = "checkout";
  c->Source = "nginx";
  c->ProcessingRules = Compiled(std::move(sourceRules));
  auto o = std::make_shared<message::Origin>(config::NewLogSource("app", c));
  o->SetTags({"env:prod", "team:payments", "version:1.2.3"});
  return o;
}

// One message through the processing of a pipeline: global exclude on a
// literal, source include, mask of 16-digit numbers, JSON encoding and the
// hand-off to the sender's queue.
void BM_Logs_Process(benchmark::State& state) {
  bench::QuietLogger();
  message::SetAgentHostnameForTest("web-01.example.internal");
  // No sample line contains this literal and all of them contain "service=", so each message
  // passes both filters. The loop relies on that, as it takes one message out for each one it puts
  // in.
  auto global = std::make_shared<const config::ProcessingRules>(Compiled({Rule("exclude_at_match", "healthcheck")}));
  auto origin = Origin({Rule("include_at_match", "service="), Rule("mask_sequences", "\\d{16}", "[masked]")});
  const auto lines = Lines(1000);
  // One slot is enough, because the loop empties the output after each message. Without that, the
  // hand-off would find the queue full on the only thread that could drain it.
  message::MessageChan in(1), out(1);
  processor::Processor p(in, out, global, processor::JsonEncoderInstance(), nullptr);
  auto msg = message::NewMessage("", origin, "info", 0);
  msg->Timestamp = util::Time{} + std::chrono::seconds(1700000000);
  size_t i = 0;
  int64_t items = 0;
  const long before = bench::ThreadMallocs();
  for (auto _ : state) {
    // The message that came back carries the result of the previous round, so its content is set
    // anew each time. This copy lies inside the measured part.
    msg->Content = lines[i];
    if (++i == lines.size()) i = 0;
    p.ProcessMessage(std::move(msg));
    // Takes the same message back from the output queue, so a single message object serves the
    // whole run and its creation is not counted.
    msg = std::move(*out.TryRecv());
    items++;
  }
  bench::ReportAllocs(state, "allocs_per_msg", bench::ThreadMallocs() - before, static_cast<double>(items));
  state.SetItemsProcessed(items);
}
BENCHMARK(BM_Logs_Process);

// One 200-byte message with 3 tags through the JSON encoder.
void BM_Logs_EncodeJSON(benchmark::State& state) {
  message::SetAgentHostnameForTest("web-01.example.internal");
  auto msg = message::NewMessage(Lines(1)[0], Origin({}), "info", 0);
  msg->Timestamp = util::Time{} + std::chrono::seconds(1700000000);
  const auto& enc = processor::JsonEncoderInstance();
  // Declared outside the loop so that its buffer can be reused from one message to the next.
  std::string out;
  int64_t items = 0;
  const long before = bench::ThreadMallocs();
  for (auto _ : state) {
    if (enc.Encode(*msg, msg->Content, out)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data());
    items++;
  }
  bench::ReportAllocs(state, "allocs_per_msg", bench::ThreadMallocs() - before, static_cast<double>(items));
  state.SetItemsProcessed(items);
}
BENCHMARK(BM_Logs_EncodeJSON);

void BM_Logs_EncodeProto(benchmark::State& state) {
  message::SetAgentHostnameForTest("web-01.example.internal");
  auto msg = message::NewMessage(Lines(1)[0], Origin({}), "info", 0);
  const auto& enc = processor::ProtoEncoderInstance();
  std::string out;
  int64_t items = 0;
  for (auto _ : state) {
    if (enc.Encode(*msg, msg->Content, out)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data());
    items++;
  }
  state.SetItemsProcessed(items);
}
BENCHMARK(BM_Logs_EncodeProto);

// A 1 MB line under "(a*)*b" (mask) and an include that cannot match: the
// time grows with the line's length only (compare the sizes).
void BM_Logs_PathologicalLine(benchmark::State& state) {
  // The input is nothing but the letter a, so the missing b and c defeat both patterns only after
  // the line has been searched. Nested repeats like these are what drives a backtracking matcher
  // into exponential time.
  config::ProcessingRules global =
      Compiled({Rule("mask_sequences", "(a*)*b", "X"), Rule("include_at_match", "(a|aa)*c")});
  auto msg = message::NewMessage(std::string(static_cast<size_t>(state.range(0)), 'a'), Origin({}), "info", 0);
  for (auto _ : state) {
    std::string_view redacted;
    benchmark::DoNotOptimize(processor::ApplyRedactingRules(global, *msg, redacted));
  }
  // With time linear in length, the bytes per second stay about level from 64 KiB to 1 MiB; a
  // falling rate shows worse growth.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Logs_PathologicalLine)->Arg(64 << 10)->Arg(256 << 10)->Arg(1 << 20);

}  // namespace
