// Trace record codecs: decoding the msgpack trace lists tracers send (the
// map form, the dictionary form, and the same bytes read by libmsgpack-cxx
// into its generic object tree as a reference) and encoding the product
// trace payload. Items are spans.
#define MSGPACK_NO_BOOST
#include <benchmark/benchmark.h>

#include <msgpack.hpp>
#include <string>
#include <unordered_map>

#include "bench/bench_util.h"
#include "pkg/trace/pb/kel/trace_payload.h"
#include "pkg/trace/pb/msgp.h"
#include "pkg/trace/pb/trace.h"
#if KELVANE_BENCH_TRACE_PEER
#include "bench/trace/trace_peer.h"
#endif

namespace pb = kelvane::trace::pb;

namespace {

// One round over the whole list therefore handles 100 * 10 = 1,000 spans, the factor used in every
// item count below.
constexpr int kTraces = 100;
constexpr int kSpansPerTrace = 10;

// A span of about 450 bytes in msgpack: 10 meta entries, 3 metrics.
pb::Span MakeSpan(int trace, int i) {
  pb::Span s;
  s.Service = "checkout-service";
  s.Name = "http.request";
  // Only three different resources occur, so the dictionary form can share them between spans.
  s.Resource = "GET /api/v1/orders/" + std::to_string(i % 3);
  s.TraceID = 0x1234567890abcdefull + static_cast<uint64_t>(trace);
  s.SpanID = 1000 + static_cast<uint64_t>(i);
  // The spans form a chain: span 0 is the root with parent 0, and each later one names its
  // predecessor. Span 3 has ID 1003 and parent 1002.
  s.ParentID = i == 0 ? 0 : 999 + static_cast<uint64_t>(i);
  s.Start = 1700000000000000000 + i * 1000;
  s.Duration = 123456 + i;
  s.Error = i == 7 ? 1 : 0;
  // Meta and Metrics are optional and have to be created before Set. DictionaryForm dereferences
  // both for every span.
  s.Meta.emplace();
  const char* keys[] = {"env",       "version",   "http.method",   "http.url", "http.status_code",
                        "component", "span.kind", "peer.hostname", "language", "runtime-id"};
  const char* values[] = {
      "production", "1.42.0",        "GET", "https://shop.example.com/api/v1/orders/42", "200", "net/http",
      "server",     "db-1.internal", "go",  "8c5d1b9e-8a3a-4f5e-9d7a-2f1c3b4a5d6e"};
  for (int k = 0; k < 10; ++k) s.Meta->Set(keys[k], values[k]);
  s.Metrics.emplace();
  s.Metrics->Set("_sampling_priority_v1", 1);
  s.Metrics->Set("_top_level", 1);
  s.Metrics->Set("_dd.measured", 0.5);
  s.Type = "web";
  return s;
}

pb::Traces MakeTraces() {
  pb::Traces t(kTraces);
  for (int i = 0; i < kTraces; ++i) {
    for (int j = 0; j < kSpansPerTrace; ++j) t[i].push_back(std::make_unique<pb::Span>(MakeSpan(i, j)));
  }
  return t;
}

// Encoded on the first call and kept for the life of the process. The benchmarks take it before
// their loops, so the encoding is not timed, and they all read the same bytes.
const std::string& MapForm() {
  static const std::string bytes = [] {
    std::string out;
    pb::MarshalMsg(MakeTraces(), out);
    return out;
  }();
  return bytes;
}

// The same traces in the dictionary form.
const std::string& DictionaryForm() {
  static const std::string bytes = [] {
    pb::Traces t = MakeTraces();
    std::vector<std::string> table;
    std::unordered_map<std::string, uint32_t> index;
    // Returns the string's position in the table, adding it on first sight. The size is read
    // before the push, so the index equals the new position. The first span's service gets 0, its
    // name 1 and its resource 2; the second span's service gets 0 again.
    auto idx = [&](const std::string& s) {
      auto [it, added] = index.emplace(s, static_cast<uint32_t>(table.size()));
      if (added) table.push_back(s);
      return it->second;
    };
    // The traces go into a buffer of their own because the table, which comes first in the output,
    // is complete only after the last span has been visited.
    std::string body;
    pb::msgp::AppendArrayHeader(body, static_cast<uint32_t>(t.size()));
    for (const auto& tr : t) {
      pb::msgp::AppendArrayHeader(body, static_cast<uint32_t>(tr.size()));
      for (const auto& s : tr) {
        // A span is an array of exactly twelve values without field names. Position alone tells
        // them apart, so the appends below must keep their order and match this count.
        pb::msgp::AppendArrayHeader(body, 12);
        pb::msgp::AppendUint(body, idx(s->Service));
        pb::msgp::AppendUint(body, idx(s->Name));
        pb::msgp::AppendUint(body, idx(s->Resource));
        pb::msgp::AppendUint(body, s->TraceID);
        pb::msgp::AppendUint(body, s->SpanID);
        pb::msgp::AppendUint(body, s->ParentID);
        pb::msgp::AppendInt(body, s->Start);
        pb::msgp::AppendInt(body, s->Duration);
        pb::msgp::AppendInt(body, s->Error);
        pb::msgp::AppendMapHeader(body, static_cast<uint32_t>(s->Meta->size()));
        for (const auto& e : *s->Meta) {
          pb::msgp::AppendUint(body, idx(e.key));
          pb::msgp::AppendUint(body, idx(e.value));
        }
        pb::msgp::AppendMapHeader(body, static_cast<uint32_t>(s->Metrics->size()));
        for (const auto& e : *s->Metrics) {
          pb::msgp::AppendUint(body, idx(e.key));
          // Only the key goes through the table; the number itself is written in place.
          pb::msgp::AppendFloat64(body, e.value);
        }
        pb::msgp::AppendUint(body, idx(s->Type));
      }
    }
    // The outer array has two elements, the string table and the trace list. `body` already starts
    // with its own array header, so it is appended as it is.
    std::string out;
    pb::msgp::AppendArrayHeader(out, 2);
    pb::msgp::AppendArrayHeader(out, static_cast<uint32_t>(table.size()));
    for (const auto& s : table) pb::msgp::AppendString(out, s);
    return out + body;
  }();
  return bytes;
}

void BM_Trace_DecodeMsgpack(benchmark::State& state) {
  const std::string& in = MapForm();
  // One list serves all rounds, so each decode after the first starts from a list already filled.
  // The Fresh variant below starts from an empty one.
  pb::Traces t;
  for (auto _ : state) {
    auto rest = pb::UnmarshalMsg(t, in);
    if (!rest) state.SkipWithError(rest.error().message().c_str());
    benchmark::DoNotOptimize(t.data());
  }
  state.SetItemsProcessed(state.iterations() * kTraces * kSpansPerTrace);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  // The average encoded size, with the list's framing spread over the 1,000 spans.
  state.counters["bytes_per_span"] = static_cast<double>(in.size()) / (kTraces * kSpansPerTrace);
}
BENCHMARK(BM_Trace_DecodeMsgpack);

// The receiver's case: every body into a new list, dropped once used.
void BM_Trace_DecodeMsgpackFresh(benchmark::State& state) {
  const std::string& in = MapForm();
  // Read after MapForm so that building the input is not counted as allocation of the decoder.
  const long before = kelvane::bench::ThreadMallocs();
  for (auto _ : state) {
    pb::Traces t;
    auto rest = pb::UnmarshalMsg(t, in);
    if (!rest) state.SkipWithError(rest.error().message().c_str());
    benchmark::DoNotOptimize(t.data());
  }
  // The difference in the thread's allocation count is divided by all spans decoded: 5,000
  // allocations in one round would be reported as 5 per span.
  kelvane::bench::ReportAllocs(state, "allocs_per_span", kelvane::bench::ThreadMallocs() - before,
                               static_cast<double>(state.iterations()) * kTraces * kSpansPerTrace);
  state.SetItemsProcessed(state.iterations() * kTraces * kSpansPerTrace);
}
BENCHMARK(BM_Trace_DecodeMsgpackFresh);

// The receiver's check of a body it leaves to a worker: the same reading,
// errors and counts, no records.
void BM_Trace_CheckMsgpack(benchmark::State& state) {
  const std::string& in = MapForm();
  size_t texts = 0;
  for (auto _ : state) {
    // The callback for spans adds up two of the reported sizes. With the DoNotOptimize after the
    // loop, this gives the scan a result the compiler has to produce.
    auto rest = pb::ScanMsg(
        in, [](uint32_t) {}, [&](const pb::SpanShape& s) { texts += s.resource + s.metaTextHeap; });
    if (!rest) state.SkipWithError(rest.error().message().c_str());
  }
  benchmark::DoNotOptimize(texts);
  state.SetItemsProcessed(state.iterations() * kTraces * kSpansPerTrace);
}
BENCHMARK(BM_Trace_CheckMsgpack);

void BM_Trace_DecodeMsgpackV05(benchmark::State& state) {
  const std::string& in = DictionaryForm();
  pb::Traces t;
  for (auto _ : state) {
    // This decoder returns an error that tests true on failure, unlike UnmarshalMsg, whose result
    // tests true on success.
    if (auto err = pb::UnmarshalMsgDictionary(t, in)) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(t.data());
  }
  state.SetItemsProcessed(state.iterations() * kTraces * kSpansPerTrace);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_Trace_DecodeMsgpackV05);

// The reference: libmsgpack-cxx reading the same bytes into its object
// tree (no copy into records, no checks).
void BM_Trace_DecodeMsgpackPeer(benchmark::State& state) {
  const std::string& in = MapForm();
  for (auto _ : state) {
    // The handle owns the memory of the object tree and is destroyed at the end of each round, so
    // the timing covers both building and releasing the tree.
    msgpack::object_handle oh = msgpack::unpack(in.data(), in.size());
    benchmark::DoNotOptimize(oh.get().via.array.size);
  }
  state.SetItemsProcessed(state.iterations() * kTraces * kSpansPerTrace);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_Trace_DecodeMsgpackPeer);

// Converts the shared traces into the product's payload types before any timing. The trace ID
// comes from the first span, which exists because every trace has ten.
pb::kel::TracePayload MakePayload() {
  pb::kel::TracePayload p;
  p.HostName = "host-1";
  p.Env = "production";
  pb::Traces t = MakeTraces();
  for (const auto& tr : t) {
    auto& api = p.Traces.emplace_back(std::make_unique<pb::kel::APITrace>());
    api->TraceID = tr[0]->TraceID;
    for (const auto& s : tr) api->Spans.push_back(std::make_unique<pb::kel::Span>(pb::kel::FromSpan(*s)));
  }
  return p;
}

void BM_Trace_EncodeProto(benchmark::State& state) {
  const pb::kel::TracePayload p = MakePayload();
  size_t bytes = 0;
  for (auto _ : state) {
    // Marshal returns a new string in each round, so its allocation is part of the figure.
    std::string out = p.Marshal();
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kTraces * kSpansPerTrace);
  // Uses the size of the last output for all rounds, which holds because the payload is const.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Trace_EncodeProto);

#if KELVANE_BENCH_TRACE_PEER
// The reference: libprotobuf's generated code encoding the same payload.
void BM_Trace_EncodeProtoPeer(benchmark::State& state) {
  // Starts from the same MakeTraces list, and Build sets the same host name and environment as
  // MakePayload, so both encoders get equal content. The copying into the message happens here,
  // outside the loop.
  const auto p = kelvane::bench::trace_peer::Build(MakeTraces());
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = kelvane::bench::trace_peer::Serialize(*p);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kTraces * kSpansPerTrace);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Trace_EncodeProtoPeer);
#endif

}  // namespace
