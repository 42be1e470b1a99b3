// The msgpack readers of the remote-configuration backend's answer and of
// the records it holds. Any bytes either fail with an error or give a
// record whose encoding is at most Msgsize() bytes and decodes to the same
// record.
//
// Input: one byte choosing the record, then the body.
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/config/remote/messages.h"
#include "test/fuzz/driver/fuzz_check.h"

namespace pbgo = kelvane::config::remote::pbgo;

namespace {

template <class T>
void RoundTrip(std::string_view in) {
  T r;
  if (!r.UnmarshalMsg(in)) return;
  std::string out;
  r.MarshalMsg(out);
  KELVANE_FUZZ_CHECK(out.size() <= r.Msgsize(), "encoded %zu bytes, bound %zu", out.size(), r.Msgsize());
  T back;
  auto rest = back.UnmarshalMsg(out);
  KELVANE_FUZZ_CHECK(rest.has_value() && rest->empty(), "the encoding does not decode whole");
  KELVANE_FUZZ_CHECK(back == r, "round trip changed the record");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: RoundTrip<pbgo::LatestConfigsResponse>(in); break;
    case 1: RoundTrip<pbgo::ClientLatestConfigsRequest>(in); break;
    case 2: RoundTrip<pbgo::ConfigResponse>(in); break;
    case 3: RoundTrip<pbgo::ConfigMetas>(in); break;
    default: RoundTrip<pbgo::TopMeta>(in); break;
  }
  return 0;
}
