// The protobuf readers of the trace records: spans, chunks, tracer and
// agent payloads, statistics, sampling targets and the product trace
// payload. Any bytes either fail with an error or give a record whose
// Size() is the length of its encoding, whose encoding decodes to the same
// record, and whose encoding is stable.
//
// Input: one byte choosing the record, then its encoding.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/trace/pb/agent_payload.h"
#include "pkg/trace/pb/kel/trace_payload.h"
#include "pkg/trace/pb/remote_rates.h"
#include "pkg/trace/pb/span.h"
#include "pkg/trace/pb/stats.h"
#include "pkg/trace/pb/tracer_payload.h"
#include "test/fuzz/driver/fuzz_check.h"
#include "test/fuzz/driver/trace_compare.h"

namespace tpb = kelvane::trace::pb;
namespace kel = kelvane::trace::pb::kel;
namespace util = kelvane::util;

namespace {

// Default comparison for RoundTrip. It accepts whatever pair it is given, so a record type that
// passes no comparison of its own is checked through its bytes instead: the size, the decoding of
// its own encoding and the re-encoding.
struct AlwaysSame {
  template <class T>
  bool operator()(const T&, const T&) const {
    return true;
  }
};

// The checks compare msg with its own encoding, never with body, so input that is valid but
// encoded differently from what Marshal writes still passes. Input that Unmarshal refuses ends the
// run quietly, since an error is an allowed outcome.
template <class T, class SameFn = AlwaysSame>
void RoundTrip(const char* name, std::string_view body, SameFn same = {}) {
  T msg;
  if (msg.Unmarshal(body)) return;
  const std::string enc = msg.Marshal();
  KELVANE_FUZZ_CHECK(enc.size() == msg.Size(), "%s: Size() %zu, encoding %zu bytes", name, msg.Size(), enc.size());
  T back;
  util::Error err = back.Unmarshal(enc);
  KELVANE_FUZZ_CHECK(!err, "%s: its own encoding does not decode: %s", name, err.message().c_str());
  KELVANE_FUZZ_CHECK(same(msg, back), "%s: the round trip changed the record", name);
  // Where SameFn is AlwaysSame, this is the check that notices content changed between msg and
  // back.
  KELVANE_FUZZ_CHECK(back.Marshal() == enc, "%s: re-encoding is not stable", name);
  (void)msg.String();
}

// RoundTrip keeps its record to itself, so the body is decoded a second time here to get one for
// the measured writer.
void ProductPayload(std::string_view body) {
  RoundTrip<kel::TracePayload>("product trace payload", body);
  kel::TracePayload p;
  if (p.Unmarshal(body)) return;
  // The writer's measured path writes what Marshal does.
  kel::TracePayload::Sizes sizes;
  // Measure must run first: its total sizes the buffer exactly, and WriteMeasured reads the same
  // sizes, so p must not change between the two calls.
  p.Measure(sizes);
  std::string buf(sizes.total, '\0');
  const size_t n = p.WriteMeasured(sizes, buf.data());
  KELVANE_FUZZ_CHECK(n == sizes.total, "measured %zu bytes, wrote %zu", sizes.total, n);
  // An equal byte count does not show equal content, so the bytes are compared as well.
  KELVANE_FUZZ_CHECK(buf == p.Marshal(), "the measured encoding differs from Marshal");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  using kelvane::fuzz::Same;
  // The modulus must match the number of cases. A first byte of 27, for example, gives 27 % 12 =
  // 3, the agent payload.
  switch (data[0] % 12) {
    case 0:
      RoundTrip<tpb::Span>("span", body,
                           [](const tpb::Span& a, const tpb::Span& b) { return kelvane::fuzz::SameSpan(a, b); });
      break;
    case 1:
      RoundTrip<tpb::TraceChunk>("chunk", body,
                                 [](const tpb::TraceChunk& a, const tpb::TraceChunk& b) { return Same(a, b); });
      break;
    case 2:
      RoundTrip<tpb::TracerPayload>(
          "tracer payload", body, [](const tpb::TracerPayload& a, const tpb::TracerPayload& b) { return Same(a, b); });
      break;
    case 3:
      RoundTrip<tpb::AgentPayload>("agent payload", body);
      break;
    case 4:
      // The statistics records are compared with their own operator==, which std::equal_to<>
      // calls.
      RoundTrip<tpb::StatsPayload>("stats payload", body, std::equal_to<>());
      break;
    case 5:
      RoundTrip<tpb::ClientStatsPayload>("client stats", body, std::equal_to<>());
      break;
    case 6:
      RoundTrip<tpb::ClientStatsBucket>("stats bucket", body, std::equal_to<>());
      break;
    case 7:
      RoundTrip<tpb::ClientGroupedStats>("grouped stats", body, std::equal_to<>());
      break;
    case 8:
      RoundTrip<tpb::APMSampling>("sampling", body);
      break;
    case 9:
      RoundTrip<kel::Span>("product span", body,
                           [](const kel::Span& a, const kel::Span& b) { return kelvane::fuzz::SameSpan(a, b); });
      break;
    case 10:
      RoundTrip<kel::APITrace>("product trace", body);
      break;
    case 11:
      ProductPayload(body);
      // SkipStats gets the raw body whether or not it decoded as a payload. Its result is dropped,
      // and an empty body is not passed to it.
      if (body.size() > 0) (void)tpb::SkipStats(body);
      break;
  }
  return 0;
}
