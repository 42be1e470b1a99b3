// The subnets the SNMP device discoveries walk (the "snmp" check's network
// mode and the SNMP listener of autodiscovery), and the list of a subnet's
// devices kept in the persistent cache.
//
//   auto s = subnet::ParseCIDR("10.0.0.77/30");   // or "invalid CIDR address: ..."
//   auto n = s->Count(subnet::kMaxAddresses);     // 4, or "subnet ... holds more than ..."
//   for (uint64_t i = 0; i < *n; ++i) probe(s->Address(i));   // 10.0.0.76 ... 10.0.0.79
//
//   auto ips = subnet::ReadDevices("snmp:" + digest);   // canonical address texts
//   if (auto err = subnet::WriteDevices(key, ips)) ...  // err->step says which step failed
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/error.h"

namespace kelvane::snmp::subnet {

// The most addresses one walked subnet may hold (a /16 of IPv4).
inline constexpr uint64_t kMaxAddresses = uint64_t{1} << 16;

// A subnet in CIDR notation.
struct Subnet {
  std::string text;                  // as configured
  int family = 0;                    // AF_INET or AF_INET6
  std::array<uint8_t, 16> first{};   // the network address (host bits cleared); 4 or 16 bytes used
  int prefix = 0;                    // the prefix length in bits

  size_t AddressBytes() const;
  // How many addresses it holds, or why it is not walked: "subnet %s holds
  // more than %d addresses" past `limit`.
  [[nodiscard]] std::expected<uint64_t, util::Error> Count(uint64_t limit) const;
  // The text of the address `n` places above the network address, counting
  // the bytes as one big-endian number (n below Count()).
  std::string Address(uint64_t n) const;
};

// An IPv4 or IPv6 address, "/" and a prefix length of at most its bits;
// "invalid CIDR address: %s" otherwise.
[[nodiscard]] std::expected<Subnet, util::Error> ParseCIDR(std::string_view text);

// The canonical text of an IP address: dotted decimal for IPv4 (also an
// IPv4-mapped IPv6 address), the compressed form of RFC 5952 for IPv6;
// nothing for a text that is no address.
std::optional<std::string> CanonicalIP(std::string_view text);

// What a cache step failed at, and why.
struct CacheError {
  enum class Step { kRead, kDecode, kEncode, kWrite };
  Step step;
  util::Error err;
};

// The addresses stored under `key` (a JSON array of their texts), in their
// canonical text; none for a missing or empty entry. A value that is no
// such array, or holds a text that is no address, is a kDecode error.
[[nodiscard]] std::expected<std::vector<std::string>, CacheError> ReadDevices(const std::string& key);

// Replaces the entry under `key` by the JSON array of `ips` ([] for none).
[[nodiscard]] std::optional<CacheError> WriteDevices(const std::string& key, const std::vector<std::string>& ips);

}  // namespace kelvane::snmp::subnet
