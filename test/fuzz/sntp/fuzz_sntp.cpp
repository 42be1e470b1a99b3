// The SNTP client's reading of a server's answer, over any datagram. The
// request's transmit timestamp is taken from the datagram's origin field
// so that most inputs pass the origin check and reach the fields; the
// local send and receive times are near now, as they are in a query. A
// datagram is either refused or read into fields within their formats'
// ranges, and the judgement of the answer never fails to decide.
//
// Input: two bytes of delay between sending and receiving (milliseconds),
// then the datagram.
#include <cstdint>
#include <string_view>

#include "platform/sntp/sntp.h"
#include "test/fuzz/driver/fuzz_check.h"

namespace sntp = kelvane::platform::sntp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int64_t delayNanos = ((int64_t{data[0]} << 8) | data[1]) * 1000000;
  const std::string_view packet(reinterpret_cast<const char*>(data) + 2, size - 2);
  uint64_t origin = 0;
  for (size_t i = 24; i < 32 && i < packet.size(); ++i) origin = (origin << 8) | static_cast<uint8_t>(packet[i]);

  constexpr int64_t kSent = 1797000000LL * 1000000000LL;  // late 2026, in nanoseconds
  auto r = sntp::ParseResponse(packet, origin, kSent, kSent + delayNanos);
  if (!r) return 0;
  KELVANE_FUZZ_CHECK(packet.size() >= 48, "a %zu-byte datagram was read", packet.size());
  KELVANE_FUZZ_CHECK(r->Stratum >= 0 && r->Stratum <= 255, "stratum %d", r->Stratum);
  KELVANE_FUZZ_CHECK(r->Leap >= 0 && r->Leap <= 3, "leap %d", r->Leap);
  KELVANE_FUZZ_CHECK(r->KissCode.size() <= 4, "kiss code of %zu bytes", r->KissCode.size());
  KELVANE_FUZZ_CHECK(r->RootDelay.count() >= 0 && r->RootDispersion.count() >= 0, "a negative root delay");
  (void)r->Validate();
  return 0;
}
