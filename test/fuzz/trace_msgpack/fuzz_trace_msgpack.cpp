// The msgpack readers of spanhub's intake: lists of traces, the dictionary
// form, trace chunks, tracer payloads, client and agent statistics (in
// memory and through the stream reader, fed a few bytes at a time) and
// sampling targets. Any bytes either fail with an error or give a value
// whose encoding is at most Msgsize() bytes, decodes to the same value with
// nothing left over, and encodes again to the same bytes.
//
// Input: one byte choosing the reader (low bits) and the stream reader's
// step (high bits), then the body.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/trace/pb/remote_rates.h"
#include "pkg/trace/pb/stats.h"
#include "pkg/trace/pb/trace.h"
#include "pkg/trace/pb/tracer_payload.h"
#include "pkg/util/msgp/stream.h"
#include "test/fuzz/driver/fuzz_check.h"
#include "test/fuzz/driver/trace_compare.h"

namespace tpb = kelvane::trace::pb;
namespace msgp = kelvane::trace::pb::msgp;
namespace util = kelvane::util;
using kelvane::fuzz::Same;

namespace {

// A stream source over `data` that hands out at most `step` bytes a call.
msgp::StreamReader::Source InSteps(std::string_view data, size_t step) {
  auto pos = std::make_shared<size_t>(0);
  return [data, pos, step](char* buf, size_t n) -> std::expected<size_t, util::Error> {
    const size_t take = std::min({n, step, data.size() - *pos});
    std::memcpy(buf, data.data() + *pos, take);
    *pos += take;
    return take;
  };
}

// Checks the encoding `enc` of a value read from the input: within the
// size bound, read back whole by `decode`, the same value again (`same`),
// and encoded again to the same bytes (`encode`).
template <class T, class Decode, class Encode, class SameFn>
void CheckRoundTrip(const char* name, const T& value, size_t bound, Decode decode, Encode encode, SameFn same) {
  std::string enc;
  encode(value, enc);
  KELVANE_FUZZ_CHECK(enc.size() <= bound, "%s: Msgsize() %zu below the encoding's %zu bytes", name, bound, enc.size());
  T back{};
  auto rest = decode(back, std::string_view(enc));
  KELVANE_FUZZ_CHECK(rest.has_value(), "%s: its own encoding does not decode: %s", name,
                     rest.error().message().c_str());
  KELVANE_FUZZ_CHECK(rest->empty(), "%s: %zu bytes left after its own encoding", name, rest->size());
  KELVANE_FUZZ_CHECK(same(value, back), "%s: the round trip changed the value", name);
  std::string again;
  encode(back, again);
  KELVANE_FUZZ_CHECK(again == enc, "%s: re-encoding is not stable", name);
}

void TraceList(std::string_view body) {
  tpb::Traces t;
  if (!tpb::UnmarshalMsg(t, body)) return;
  CheckRoundTrip(
      "traces", t, tpb::Msgsize(t), [](tpb::Traces& v, std::string_view in) { return tpb::UnmarshalMsg(v, in); },
      [](const tpb::Traces& v, std::string& out) { tpb::MarshalMsg(v, out); },
      [](const tpb::Traces& a, const tpb::Traces& b) { return Same(a, b); });
}

void Dictionary(std::string_view body) {
  tpb::Traces t;
  if (tpb::UnmarshalMsgDictionary(t, body)) return;
  // The dictionary form has no writer: what it read must survive the list form.
  CheckRoundTrip(
      "dictionary traces", t, tpb::Msgsize(t),
      [](tpb::Traces& v, std::string_view in) { return tpb::UnmarshalMsg(v, in); },
      [](const tpb::Traces& v, std::string& out) { tpb::MarshalMsg(v, out); },
      [](const tpb::Traces& a, const tpb::Traces& b) { return Same(a, b); });
  (void)tpb::DropEmpty(t);
}

template <class T>
std::expected<std::string_view, util::Error> Unmarshal(T& v, std::string_view in) {
  return v.UnmarshalMsg(in);
}

template <class T>
void Marshal(const T& v, std::string& out) {
  v.MarshalMsg(out);
}

void Chunk(std::string_view body) {
  tpb::TraceChunk c;
  if (!c.UnmarshalMsg(body)) return;
  CheckRoundTrip("chunk", c, c.Msgsize(), Unmarshal<tpb::TraceChunk>, Marshal<tpb::TraceChunk>,
                 [](const tpb::TraceChunk& a, const tpb::TraceChunk& b) { return Same(a, b); });
}

void Payload(std::string_view body) {
  tpb::TracerPayload p;
  if (!p.UnmarshalMsg(body)) return;
  CheckRoundTrip("tracer payload", p, p.Msgsize(), Unmarshal<tpb::TracerPayload>, Marshal<tpb::TracerPayload>,
                 [](const tpb::TracerPayload& a, const tpb::TracerPayload& b) { return Same(a, b); });
  (void)tpb::DropEmpty(p);
  (void)p.Cut(static_cast<int64_t>(p.Chunks.size() / 2));
}

// A statistics record: in memory and from the stream, which must agree;
// the stream writer writes what MarshalMsg does.
template <class T>
void Stats(const char* name, std::string_view body, size_t step) {
  T mem;
  auto rest = mem.UnmarshalMsg(body);
  T streamed;
  msgp::StreamReader r(InSteps(body, step));
  util::Error serr = streamed.DecodeMsg(r);
  KELVANE_FUZZ_CHECK(rest.has_value() == !serr, "%s: memory and stream readers disagree: %s / %s", name,
                     rest ? "read" : rest.error().message().c_str(), serr ? serr.message().c_str() : "read");
  if (!rest) return;
  KELVANE_FUZZ_CHECK(mem == streamed, "%s: memory and stream readers read different values", name);
  CheckRoundTrip(name, mem, mem.Msgsize(), Unmarshal<T>, Marshal<T>, [](const T& a, const T& b) { return a == b; });

  std::string viaStream;
  msgp::StreamWriter w(
      [&](std::string_view b) -> util::Error {
        viaStream.append(b);
        return {};
      },
      16);
  KELVANE_FUZZ_CHECK(!mem.EncodeMsg(w) && !w.Flush(), "%s: the stream writer failed", name);
  std::string direct;
  mem.MarshalMsg(direct);
  KELVANE_FUZZ_CHECK(viaStream == direct, "%s: stream and memory writers differ", name);
}

bool SameSampling(const tpb::APMSampling& a, const tpb::APMSampling& b) {
  if (a.TargetTps.size() != b.TargetTps.size()) return false;
  for (size_t i = 0; i < a.TargetTps.size(); ++i) {
    const auto& x = a.TargetTps[i];
    const auto& y = b.TargetTps[i];
    if (x.Service != y.Service || x.Env != y.Env || !kelvane::fuzz::SameFloat(x.Value, y.Value)) return false;
  }
  return true;
}

void Sampling(std::string_view body, size_t step) {
  tpb::APMSampling s;
  auto rest = s.UnmarshalMsg(body);
  tpb::APMSampling streamed;
  msgp::StreamReader r(InSteps(body, step));
  util::Error serr = streamed.DecodeMsg(r);
  KELVANE_FUZZ_CHECK(rest.has_value() == !serr, "sampling: memory and stream readers disagree: %s / %s",
                     rest ? "read" : rest.error().message().c_str(), serr ? serr.message().c_str() : "read");
  if (!rest) return;
  KELVANE_FUZZ_CHECK(SameSampling(s, streamed), "sampling: memory and stream readers read different values");
  CheckRoundTrip("sampling", s, s.Msgsize(), Unmarshal<tpb::APMSampling>, Marshal<tpb::APMSampling>, SameSampling);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t step = 1 + (data[0] >> 4);  // 1..16 bytes per read
  switch (data[0] % 8) {
    case 0:
      TraceList(body);
      break;
    case 1:
      Dictionary(body);
      break;
    case 2:
      Chunk(body);
      break;
    case 3:
      Payload(body);
      break;
    case 4:
      Stats<tpb::ClientStatsPayload>("client stats", body, step);
      break;
    case 5:
      Stats<tpb::StatsPayload>("stats payload", body, step);
      break;
    case 6:
      Stats<tpb::ClientStatsBucket>("stats bucket", body, step);
      break;
    case 7:
      Sampling(body, step);
      break;
  }
  return 0;
}
