// The DNS encodings of CollectorConnections: version 1 (encodedDNS, a
// hashed table of address texts to offsets into a trailing name buffer) and
// version 2 (encodedDnsLookups, the same table with references into the
// separate domain database encodedDomainDatabase). Buckets are chosen by
// MurmurHash3 (x86, 32-bit, seed 0) of the address text.
//
//   auto r = process::GetDNS(conns, addr);   // first name, further names
//   if (!r) ... r.error() ...
//
// A malformed buffer never makes a reader look outside it, loop without end
// or divide: a bucket count of 0 gives no names, counts past the data end
// the walk.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/util/error.h"
#include "proto/process/agent.kv.h"

namespace kelvane::relaypack::process {

struct DNSNames {
  std::string first;
  std::vector<std::string> rest;
};

struct DNSRefs {
  int32_t first = -1;
  std::vector<int32_t> rest;
};

// (position, count of the entry's names, name or reference) -> go on?
using DNSNameCallback = std::function<bool(int k, int c, std::string name)>;
using DNSRefCallback = std::function<bool(int k, int c, int32_t ref)>;

// Version 1: a DNS buffer.
std::expected<DNSNames, util::Error> GetDNS(std::string_view buf, std::string_view ip);
util::Error IterateDNS(std::string_view buf, std::string_view ip, const DNSNameCallback& cb);
// Every name of the name buffer, in stored order.
std::expected<std::vector<std::string>, util::Error> GetDNSNamesV1(std::string_view buf);

// Version 2: a lookups buffer, and the domain database.
std::expected<DNSRefs, util::Error> GetDNSV2(std::string_view buf, std::string_view ip);
util::Error IterateDNSV2(std::string_view buf, std::string_view ip, const DNSRefCallback& cb);
std::vector<std::string> GetDNSNameListV2(std::string_view db);
std::expected<std::string_view, util::Error> GetDNSNameViewByOffset(std::string_view db, int64_t offset);

// Accessors of the message.
std::expected<DNSNames, util::Error> GetDNS(const CollectorConnections& c, const Addr& a);
util::Error IterateDNS(const CollectorConnections& c, const Addr& a, const DNSNameCallback& cb);
std::expected<std::vector<std::string>, util::Error> GetDNSNames(const CollectorConnections& c);
std::expected<std::string, util::Error> GetDNSNameByOffset(const CollectorConnections& c, int32_t offset);

}  // namespace kelvane::relaypack::process
