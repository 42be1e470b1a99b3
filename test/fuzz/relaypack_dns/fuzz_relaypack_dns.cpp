// The tag and DNS readers of CollectorConnections over any buffers: they
// never read outside, never loop without end, never divide by zero.
//
// Input: one byte choosing the reader, a byte of address length, the
// address text, then the buffer (for the accessors split in two halves:
// lookups and domain database).
#include <cstdint>
#include <string>
#include <string_view>

#include "relaypack/process/dns.h"
#include "relaypack/process/tags.h"

namespace p = kelvane::relaypack::process;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int which = data[0] % 6;
  const size_t alen = std::min<size_t>(data[1], size - 2);
  const std::string ip(reinterpret_cast<const char*>(data) + 2, alen);
  const std::string_view buf(reinterpret_cast<const char*>(data) + 2 + alen, size - 2 - alen);
  auto count = [](int, int, auto) { return true; };
  switch (which) {
    case 0:
      (void)p::IterateDNS(buf, ip, count);
      (void)p::GetDNS(buf, ip);
      break;
    case 1:
      (void)p::IterateDNSV2(buf, ip, count);
      (void)p::GetDNSV2(buf, ip);
      break;
    case 2:
      (void)p::GetDNSNamesV1(buf);
      (void)p::GetDNSNameListV2(buf);
      for (int64_t off = -1; off < static_cast<int64_t>(buf.size()) + 1 && off < 64; ++off) {
        (void)p::GetDNSNameViewByOffset(buf, off);
      }
      break;
    case 3: {
      p::CollectorConnections c;
      c.EncodedDnsLookups = std::string(buf.substr(0, buf.size() / 2));
      c.EncodedDomainDatabase = std::string(buf.substr(buf.size() / 2));
      p::Addr a;
      a.Ip = ip;
      (void)p::GetDNS(c, a);
      (void)p::IterateDNS(c, a, count);
      (void)p::GetDNSNames(c);
      break;
    }
    default:
      for (int64_t t = -1; t < 40; ++t) {
        (void)p::GetTagsAt(buf, t);
      }
      (void)p::GetTagsAt(buf, static_cast<int64_t>(alen) << 24);
      break;
  }
  return 0;
}
