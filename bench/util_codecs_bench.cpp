/*
 * Measures two hash functions, a base64 round trip and a strict YAML parse followed by sorted
 * emission, reporting throughput in bytes. The hash and base64 cases share one deterministic text
 * generator, sized by the benchmark argument, while the YAML case builds its own document. Input
 * is built before the timed loop, so only the library calls are timed.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "pkg/util/base64.h"
#include "pkg/util/fnv.h"
#include "pkg/util/murmur3.h"
#include "pkg/util/yaml.h"

namespace {

std::string Payload(size_t n) {
  std::string s(n, '\0');
  // As 7 and 26 share no factor, the text runs through all 26 letters before it repeats: a, h, o,
  // v, c and so on.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i * 7 % 26);
  return s;
}

void BM_Util_Fnv1_64(benchmark::State& state) {
  const std::string in = Payload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kelvane::util::Fnv1_64(in));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Util_Fnv1_64)->Arg(16)->Arg(64)->Arg(1024);

void BM_Util_Murmur3Sum128(benchmark::State& state) {
  const std::string in = Payload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kelvane::util::Murmur3Sum128(in, 42));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Util_Murmur3Sum128)->Arg(16)->Arg(64)->Arg(1024);

void BM_Util_Base64RoundTrip(benchmark::State& state) {
  const std::string in = Payload(static_cast<size_t>(state.range(0)));
  const auto& enc = kelvane::util::Base64StdEncoding();
  for (auto _ : state) {
    auto back = enc.Decode(enc.Encode(in));
    benchmark::DoNotOptimize(back);
  }
  // Counts the plain input once per iteration, although each byte is both encoded and decoded.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Util_Base64RoundTrip)->Arg(1024);

// Strict parse and sorted emission of a configuration-sized document.
void BM_Util_YamlStrictParseAndEmit(benchmark::State& state) {
  std::string doc;
  for (int s = 0; s < 40; ++s) {
    doc += "section_" + std::to_string(s) + ":\n";
    for (int k = 0; k < 10; ++k) doc += "  key_" + std::to_string(k) + ": \"value " + std::to_string(k) + "\"\n";
    doc += "  list: [a, b, c]\n";
  }
  for (auto _ : state) {
    auto node = kelvane::util::ParseYaml(doc, {.strict = true});
    if (!node) {
      // The iteration must end here, since the emitter below dereferences the parsed node.
      state.SkipWithError("parse failed");
      return;
    }
    benchmark::DoNotOptimize(kelvane::util::EmitSortedYaml(*node));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_Util_YamlStrictParseAndEmit);

}  // namespace
