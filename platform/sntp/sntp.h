// A small SNTP client: one query of one server over UDP, returning the
// local clock's offset against the server and the fields needed to judge
// the answer.
//
//   auto r = sntp::Query("127.0.0.1", {.timeout = 5s, .version = 3, .port = 12300});
//   if (r && !r->Validate()) use(r->ClockOffset);
//
// Only a genuine answer counts: a datagram that does not come from the
// address and port asked, is shorter than 48 bytes, is not in server mode
// (4), or whose origin timestamp is not the random transmit timestamp of
// our request, is ignored and the wait goes on until the timeout. So a
// spoofed datagram never sets the offset.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "pkg/util/error.h"

namespace kelvane::platform::sntp {

struct QueryOptions {
  std::chrono::nanoseconds timeout = std::chrono::seconds(5);
  int version = 4;
  int port = 123;
};

struct Response {
  // The offset of the local clock against the server's, positive when the
  // local clock is behind: ((T2 - T1) + (T3 - T4)) / 2.
  std::chrono::nanoseconds ClockOffset{0};
  std::chrono::nanoseconds RTT{0};
  int Stratum = 0;
  int Leap = 0;
  std::string KissCode;  // the reference ID as text when the stratum is 0
  // Server times since 1970, in nanoseconds.
  int64_t ReferenceTime = 0;
  int64_t TransmitTime = 0;
  std::chrono::nanoseconds RootDelay{0};
  std::chrono::nanoseconds RootDispersion{0};

  // Why the answer cannot be used: a kiss-of-death code, a stratum above
  // 15, an unsynchronised leap indicator, a reference time more than 2^17 s
  // before the transmit time or after it, a root distance (half the root
  // delay plus the dispersion) above 16 s. No error when usable.
  util::Error Validate() const;
};

// Datagrams ignored since process start because they were no answer to
// the query they arrived during (wrong source, short, wrong mode, wrong
// origin).
uint64_t IgnoredDatagrams();

[[nodiscard]] std::expected<Response, util::Error> Query(std::string_view host, const QueryOptions& options);

// The request's parts and the answer's parsing, exposed for tests.
// A 48-byte packet in client mode carrying `transmit` as its transmit
// timestamp.
std::string MakeRequest(int version, uint64_t transmit);
// The fields of a 48-byte (or longer) answer; an error for a datagram that
// is no answer to the request that carried `transmit`.
[[nodiscard]] std::expected<Response, util::Error> ParseResponse(std::string_view packet, uint64_t transmit,
                                                                 int64_t sentNanos, int64_t receivedNanos);

}  // namespace kelvane::platform::sntp
