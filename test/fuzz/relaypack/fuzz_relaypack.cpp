// The relaypack messages: any bytes either fail to decode with an error or
// give a message whose Size() is the length of its encoding, and whose
// encoding decodes and encodes again to the very same bytes.
//
// Input: one byte choosing the message, then its encoding.
#include <cstdint>
#include <string>
#include <string_view>

#include "relaypack/relaypack.h"
#include "test/fuzz/driver/fuzz_check.h"

namespace rp = kelvane::relaypack;

namespace {

template <class T>
void RoundTrip(std::string_view data, const char* name) {
  T msg;
  if (msg.Unmarshal(data)) return;
  const std::string enc = msg.Marshal();
  KELVANE_FUZZ_CHECK(enc.size() == msg.Size(), "%s: Size() %zu, encoding %zu bytes", name, msg.Size(), enc.size());
  T back;
  kelvane::util::Error err = back.Unmarshal(enc);
  KELVANE_FUZZ_CHECK(!err, "%s: its own encoding does not decode: %s", name, err.message().c_str());
  KELVANE_FUZZ_CHECK(back.Marshal() == enc, "%s: re-encoding is not stable", name);
  KELVANE_FUZZ_CHECK(back.Size() == msg.Size(), "%s: size changed after a round trip", name);
  (void)msg.String();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      RoundTrip<rp::MetricPayload>(body, "MetricPayload");
      break;
    case 1:
      RoundTrip<rp::SketchPayload>(body, "SketchPayload");
      break;
    case 2:
      RoundTrip<rp::EventsPayload>(body, "EventsPayload");
      break;
    case 3:
      RoundTrip<rp::CommonMetadata>(body, "CommonMetadata");
      break;
  }
  return 0;
}
