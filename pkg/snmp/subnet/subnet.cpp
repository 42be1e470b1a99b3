/*
 * Parses CIDR texts, computes the addresses of a subnet and keeps lists of device addresses in the
 * persistent cache as JSON. ParseCIDR clears the host bits, and Count and Address rely on that and
 * on the family it sets. ReadDevices passes each stored text through CanonicalIP, so callers can
 * compare addresses as strings.
 */
#include "pkg/snmp/subnet/subnet.h"

#include <arpa/inet.h>

#include <algorithm>
#include "pkg/util/nlohmann/json.h"
#include <stdexcept>

#include "pkg/persistentcache/persistentcache.h"
#include "pkg/util/json_writer.h"
#include "pkg/util/strfmt.h"

namespace kelvane::snmp::subnet {

size_t Subnet::AddressBytes() const { return family == AF_INET6 ? 16 : 4; }

std::expected<uint64_t, util::Error> Subnet::Count(uint64_t limit) const {
  const int hostBits = static_cast<int>(AddressBytes() * 8) - prefix;
  // The test for 63 must come first: shifting a 64-bit value by 64 or more, as fe80::/64 would
  // need, is undefined.
  if (hostBits > 63 || (uint64_t{1} << hostBits) > limit) {
    return std::unexpected(util::Errorf("subnet %s holds more than %d addresses", text, limit));
  }
  return uint64_t{1} << hostBits;
}

std::string Subnet::Address(uint64_t n) const {
  std::array<uint8_t, 16> b = first;
  uint64_t carry = n;
  for (size_t i = AddressBytes(); i-- > 0 && carry != 0;) {
    const uint64_t v = b[i] + (carry & 0xff);
    b[i] = static_cast<uint8_t>(v);
    carry = (carry >> 8) + (v >> 8);
  }
  char out[INET6_ADDRSTRLEN];
  return inet_ntop(family, b.data(), out, sizeof(out)) ? std::string(out) : std::string();
}

std::expected<Subnet, util::Error> ParseCIDR(std::string_view text) {
  auto bad = [&] { return std::unexpected(util::Errorf("invalid CIDR address: %s", text)); };
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return bad();
  const std::string addr(text.substr(0, slash));
  const std::string_view bits = text.substr(slash + 1);
  // Digits only, as std::stoi would also take "+8"; at most three, so it cannot overflow.
  if (bits.empty() || bits.size() > 3 || !std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return bad();
  }
  Subnet s;
  s.text = std::string(text);
  if (inet_pton(AF_INET, addr.c_str(), s.first.data()) == 1) {
    s.family = AF_INET;
  } else if (inet_pton(AF_INET6, addr.c_str(), s.first.data()) == 1) {
    s.family = AF_INET6;
  } else {
    return bad();
  }
  s.prefix = std::stoi(std::string(bits));
  const int width = static_cast<int>(s.AddressBytes() * 8);
  if (s.prefix > width) return bad();
  for (int i = s.prefix; i < width; ++i) s.first[i / 8] &= static_cast<uint8_t>(~(0x80 >> (i % 8)));
  return s;
}

std::optional<std::string> CanonicalIP(std::string_view text) {
  const std::string s(text);
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1 && inet_ntop(AF_INET, buf, out, sizeof(out))) return std::string(out);
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(kMapped, kMapped + 12, buf) && inet_ntop(AF_INET, buf + 12, out, sizeof(out))) {
      return std::string(out);
    }
    if (inet_ntop(AF_INET6, buf, out, sizeof(out))) return std::string(out);
  }
  return std::nullopt;
}

std::expected<std::vector<std::string>, CacheError> ReadDevices(const std::string& key) {
  auto value = persistentcache::Read(key);
  if (!value) return std::unexpected(CacheError{CacheError::Step::kRead, value.error()});
  std::vector<std::string> ips;
  // Must precede the parse, which would throw on an empty text.
  if (value->empty()) return ips;
  // Parser errors and the ones thrown below all end in the one handler as kDecode. A single bad
  // element fails the whole list; no partial result is returned.
  try {
    const auto doc = nlohmann::json::parse(*value);
    if (!doc.is_array()) throw std::runtime_error("json: cannot unmarshal into []net.IP");
    for (const auto& e : doc) {
      if (!e.is_string()) throw std::runtime_error("json: cannot unmarshal into net.IP");
      auto canonical = CanonicalIP(e.get<std::string>());
      if (!canonical) throw std::runtime_error("invalid IP address: " + e.get<std::string>());
      ips.push_back(std::move(*canonical));
    }
  } catch (const std::exception& e) {
    return std::unexpected(CacheError{CacheError::Step::kDecode, util::Error(e.what())});
  }
  return ips;
}

std::optional<CacheError> WriteDevices(const std::string& key, const std::vector<std::string>& ips) {
  std::string out;
  util::JsonWriter w(out);
  w.BeginArray();
  for (const auto& ip : ips) w.String(ip);
  w.EndArray();
  // Encoding finishes before the cache is touched, so a kEncode failure leaves the old entry in
  // place.
  if (util::Error err = w.Finish()) return CacheError{CacheError::Step::kEncode, err};
  if (util::Error err = persistentcache::Write(key, out)) return CacheError{CacheError::Step::kWrite, err};
  return std::nullopt;
}

}  // namespace kelvane::snmp::subnet
