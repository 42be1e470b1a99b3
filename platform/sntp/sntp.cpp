/*
 * Asks one time server over UDP and turns its reply into a clock offset and a round-trip time.
 * Query sends a packet whose transmit timestamp is a random number, then reads datagrams until
 * ParseResponse accepts one that echoes this number or the time runs out. Rejected datagrams raise
 * a process-wide counter and the wait goes on. Parsing decides only whether a datagram answers
 * this request; whether its time is fit for use is a separate question that the caller puts to
 * Validate.
 */
#include "platform/sntp/sntp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::platform::sntp {
namespace {

constexpr int64_t kNtpToUnix = 2208988800;  // seconds from 1900 to 1970
constexpr size_t kPacketSize = 48;

// Atomic, so that queries on different threads can count without a lock.
std::atomic<uint64_t> ignored{0};

// Each byte goes through uint8_t first: where char is signed, 0x80 would otherwise widen to
// 0xffffff80 and spoil the higher bytes. The index is not checked, so the caller must make sure
// that four bytes follow `at`.
uint32_t Be32(std::string_view p, size_t at) {
  return (uint32_t(uint8_t(p[at])) << 24) | (uint32_t(uint8_t(p[at + 1])) << 16) | (uint32_t(uint8_t(p[at + 2])) << 8) |
         uint32_t(uint8_t(p[at + 3]));
}
uint64_t Be64(std::string_view p, size_t at) { return (uint64_t(Be32(p, at)) << 32) | Be32(p, at + 4); }

// Overwrites eight bytes in place, highest first (shift 56 for i = 0, 0 for i = 7); the string
// must already be long enough.
void Put64(std::string& p, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[at + i] = static_cast<char>(v >> (56 - 8 * i));
}

// An NTP timestamp as nanoseconds since 1970. Era 1 starts in 2036: a
// seconds field below 2^31 is taken as after that.
int64_t NtpToUnixNanos(uint64_t ts) {
  int64_t secs = static_cast<int64_t>(ts >> 32);
  // Seconds 0 thus becomes 2^32 - 2208988800 = 2085978496, a moment in 2036. A reference timestamp
  // of zero therefore lies after any present transmit time, and Validate refuses it.
  if (secs < 0x80000000LL) secs += int64_t{1} << 32;
  // The low half counts units of 2^-32 s: 0x80000000 gives 500000000 ns. The product stays below
  // 2^62, so it fits before the shift.
  const int64_t frac = static_cast<int64_t>(((ts & 0xffffffffULL) * 1000000000ULL) >> 32);
  return (secs - kNtpToUnix) * 1000000000LL + frac;
}

// A short-format (16.16) NTP duration.
std::chrono::nanoseconds Short(uint32_t v) {
  // 0x00018000 is 98304 / 65536 = 1.5 s. Multiplying before shifting keeps the fraction, and even
  // the largest input fits in 64 bits.
  return std::chrono::nanoseconds((static_cast<int64_t>(v) * 1000000000LL) >> 16);
}

// The wall clock, because the offset is measured against it; the timeout in Query uses the steady
// clock instead.
int64_t NowNanos() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Compares family, port and address one by one, as the structures also hold padding and other
// fields that need not match. Lengths are checked before a cast is read through, and a family
// other than IPv4 or IPv6 never matches.
bool SameAddress(const sockaddr_storage& a, socklen_t alen, const sockaddr* b, socklen_t blen) {
  if (a.ss_family != b->sa_family) return false;
  if (a.ss_family == AF_INET && alen >= sizeof(sockaddr_in) && blen >= sizeof(sockaddr_in)) {
    auto* x = reinterpret_cast<const sockaddr_in*>(&a);
    auto* y = reinterpret_cast<const sockaddr_in*>(b);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6 && alen >= sizeof(sockaddr_in6) && blen >= sizeof(sockaddr_in6)) {
    auto* x = reinterpret_cast<const sockaddr_in6*>(&a);
    auto* y = reinterpret_cast<const sockaddr_in6*>(b);
    return x->sin6_port == y->sin6_port && std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
  }
  return false;
}

// Owns a socket, so that every return from Query closes it; it cannot be copied, as two owners
// would close the same descriptor twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};

}  // namespace

util::Error Response::Validate() const {
  // Tested first, because ParseResponse fills KissCode only for stratum 0 and the code tells more
  // than any later check.
  if (Stratum == 0) return util::Errorf("kiss of death received: %s", KissCode);
  if (Stratum > 15) return util::Errorf("invalid stratum in response: %d", Stratum);
  if (Leap == 3) return util::Error("invalid leap second");
  if (TransmitTime < ReferenceTime) return util::Error("invalid time reported");
  // 2^17 s is 131072 s, about 36 hours. The test above has already ruled out a negative
  // difference.
  if (TransmitTime - ReferenceTime > (int64_t{1} << 17) * 1000000000LL) {
    return util::Error("invalid reference timestamp");
  }
  // A delay of 20 s with a dispersion of 7 s gives 10 + 7 = 17 s and is refused.
  if (RootDelay / 2 + RootDispersion > std::chrono::seconds(16)) return util::Error("root distance too large");
  return {};
}

uint64_t IgnoredDatagrams() { return ignored.load(); }

std::string MakeRequest(int version, uint64_t transmit) {
  std::string p(kPacketSize, '\0');
  // Version 4 gives (4 << 3) | 3 = 0x23. The mask keeps a larger version out of the leap bits.
  p[0] = static_cast<char>(((version & 7) << 3) | 3);  // leap 0, client mode
  Put64(p, 40, transmit);
  return p;
}

std::expected<Response, util::Error> ParseResponse(std::string_view packet, uint64_t transmit, int64_t sentNanos,
                                                   int64_t receivedNanos) {
  // Must come first: the reads below use fixed offsets up to byte 47 without checking.
  if (packet.size() < kPacketSize) return std::unexpected(util::Errorf("short answer of %d bytes", packet.size()));
  const int mode = uint8_t(packet[0]) & 7;
  if (mode != 4) return std::unexpected(util::Errorf("answer in mode %d, not server mode", mode));
  // A server copies the request's transmit timestamp (byte 40) into the origin field (byte 24),
  // which ties the answer to the request.
  if (Be64(packet, 24) != transmit) return std::unexpected(util::Error("answer to another request"));
  Response r;
  r.Leap = uint8_t(packet[0]) >> 6;
  r.Stratum = uint8_t(packet[1]);
  if (r.Stratum == 0) {
    for (size_t i = 12; i < 16; ++i) {
      const char c = packet[i];
      // Keeps printable ASCII only, so zero padding and control bytes stay out of the error text.
      if (c >= 0x20 && c < 0x7f) r.KissCode += c;
    }
  }
  r.RootDelay = Short(Be32(packet, 4));
  r.RootDispersion = Short(Be32(packet, 8));
  r.ReferenceTime = NtpToUnixNanos(Be64(packet, 16));
  const int64_t t2 = NtpToUnixNanos(Be64(packet, 32));
  const int64_t t3 = NtpToUnixNanos(Be64(packet, 40));
  r.TransmitTime = t3;
  // With sent = 100 s, received = 102 s and t2 = t3 = 176 s this is (76 + 74) / 2 = 75 s, and the
  // round trip below is 2 - 0 = 2 s. The halving assumes equal travel time both ways.
  r.ClockOffset = std::chrono::nanoseconds(((t2 - sentNanos) + (t3 - receivedNanos)) / 2);
  r.RTT = std::chrono::nanoseconds((receivedNanos - sentNanos) - (t3 - t2));
  return r;
}

std::expected<Response, util::Error> Query(std::string_view host, const QueryOptions& options) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* raw = nullptr;
  const std::string port = std::to_string(options.port);
  if (int rc = getaddrinfo(std::string(host).c_str(), port.c_str(), &hints, &raw); rc != 0) {
    return std::unexpected(util::Errorf("lookup %s: %s", host, gai_strerror(rc)));
  }
  // Frees the whole list on return. `ai` points into it and is still needed in the loop to compare
  // senders.
  std::unique_ptr<addrinfo, AddrInfoDeleter> addrs(raw);
  const addrinfo* ai = addrs.get();
  // The socket is never connected, so datagrams from other addresses can arrive too; SameAddress
  // sorts them out.
  Fd sock(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
  if (sock.get() < 0) return std::unexpected(util::Errorf("socket: %s", std::strerror(errno)));

  static thread_local std::mt19937_64 rng{std::random_device{}()};
  // Stands in the packet where the send time would be; the real send time stays here in `sent`.
  const uint64_t nonce = rng();
  const std::string req = MakeRequest(options.version, nonce);
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  const int64_t sent = NowNanos();
  if (::sendto(sock.get(), req.data(), req.size(), 0, ai->ai_addr, ai->ai_addrlen) < 0) {
    return std::unexpected(util::Errorf("write udp %s:%d: %s", host, options.port, std::strerror(errno)));
  }
  char buf[512];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The remaining time is worked out anew each round, so a stream of ignored datagrams cannot
    // prolong the wait.
    if (left.count() <= 0) break;
    pollfd pfd{sock.get(), POLLIN, 0};
    // The cast to milliseconds rounds down, so one is added: 1.9 ms left waits 2, not 1. The cap
    // keeps the value within int.
    const int n = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    const ssize_t got = ::recvfrom(sock.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    // Taken right after the read, before any check or logging, since a delay here would go into
    // the offset and the round trip.
    const int64_t received = NowNanos();
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(util::Errorf("read udp %s:%d: %s", host, options.port, std::strerror(errno)));
    }
    if (!SameAddress(from, fromLen, ai->ai_addr, ai->ai_addrlen)) {
      ignored++;
      log::Debugf("sntp: ignored a datagram from an address not asked (%s)", host);
      continue;
    }
    auto r = ParseResponse(std::string_view(buf, static_cast<size_t>(got)), nonce, sent, received);
    if (!r) {
      ignored++;
      log::Debugf("sntp: ignored a datagram from %s: %v", host, r.error());
      continue;
    }
    return r;
  }
  return std::unexpected(util::Errorf("read udp %s:%d: i/o timeout", host, options.port));
}

}  // namespace kelvane::platform::sntp
