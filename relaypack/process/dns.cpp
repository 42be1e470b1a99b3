/*
 * Finds the names recorded for an IP address in a compact byte buffer, by hashing the address to a
 * bucket and comparing the keys stored there. Version 1 buffers carry the names in their own tail;
 * version 2 buffers give references into a separate name database. Both go through one lookup that
 * hands references to a callback, and thin wrappers collect the results or pass them on. The
 * buffers stay the caller's, and the string views handed out point into them.
 */
#include "relaypack/process/dns.h"

#include "pkg/util/murmur3.h"
#include "pkg/util/strfmt.h"

namespace kelvane::relaypack::process {

namespace {

// A varint at `at`: its value and byte count; a varint the data cuts off,
// or one past 64 bits, reads as 0 in 0 bytes.
std::pair<uint64_t, size_t> Uvarint(std::string_view b, size_t at) {
  // Seven bits a byte, lowest first, with the high bit set on all but the last: 0xAC 0x02 gives 44
  // + (2 << 7) = 300 in 2 bytes. A real 0 takes 1 byte, so callers tell failure by the count.
  uint64_t x = 0;
  for (size_t i = 0; i < 10 && at + i < b.size(); ++i) {
    const auto c = static_cast<uint8_t>(b[at + i]);
    // Nine bytes fill 63 bits, so the tenth may add only the top one.
    if (i == 9 && c > 1) return {0, 0};
    x |= static_cast<uint64_t>(c & 0x7f) << (7 * i);
    if (c < 0x80) return {x, i + 1};
  }
  return {0, 0};
}

util::Error Err(const char* text) { return util::Error(text); }

// One lookup; `deliver` gets (k, C, the raw reference) of the matching
// entry and returns an error (stop with it), or whether to go on.
template <class Deliver>
util::Error Lookup(std::string_view b, std::string_view ip, bool v1, uint64_t& name_len, size_t& name_at,
                   Deliver&& deliver) {
  // The layout read here: a version byte, the bucket count K in two bytes, low byte first, the
  // varints P, R (version 1 only) and M, then P bytes of bucket positions from S on, then the
  // buckets. In version 1 the last R bytes hold the names.
  const size_t L = b.size();
  if (L < 2) return Err("dns buffer is too short");
  if (L < 3) return Err("dns buffer is too short, invalid preamble");
  const uint32_t K = static_cast<uint8_t>(b[1]) | (static_cast<uint32_t>(static_cast<uint8_t>(b[2])) << 8);
  size_t cur = 3;
  auto [P, np] = Uvarint(b, cur);
  cur += np;
  if (np == 0) return Err("dns buffer is too short, invalid position buffer length");
  if (v1) {
    auto [R, nr] = Uvarint(b, cur);
    cur += nr;
    if (nr == 0 || R > L) return Err("dns buffer is too short, invalid middle bucket position");
    name_len = R;
    name_at = L - R;
  }
  auto [M, nm] = Uvarint(b, cur);
  cur += nm;
  const size_t S = cur;
  if (K == 0) return {};  // no buckets: no names
  const uint32_t bucket = util::Murmur3Sum32(ip) % K;
  uint32_t i = 0;
  // Positions are varints of no fixed width and must be read in turn; M lets a bucket in the upper
  // half start midway. With K = 5, bucket 3 starts at i = 2 and reads two positions instead of
  // four.
  if (bucket >= K / 2) {
    i = K / 2;
    if (M > L - S) return Err("dns buffer is too short, invalid bucket position");
    cur = S + M;
  }
  uint64_t q = 0;
  for (;; ++i) {
    if (cur >= L) return Err("dns buffer is too short, invalid bucket position");
    auto [v, n] = Uvarint(b, cur);
    if (n == 0) return Err("dns buffer is too short, invalid bucket position");
    cur += n;
    if (i == bucket) {
      q = v;
      break;
    }
  }
  // P is checked first, or L - S - P could wrap round and let a bad q through.
  if (P > L - S || q > L - S - P) return Err("dns buffer is too short, invalid bucket length");
  cur = S + P + q;
  auto [E, ne] = Uvarint(b, cur);
  cur += ne;
  for (uint64_t e = 0; e < E; ++e) {
    if (cur >= L) return {};  // the count runs past the data: the walk ends
    auto [KL, nk] = Uvarint(b, cur);
    if (nk == 0) return {};
    cur += nk;
    if (KL > L - cur) return Err("dns buffer is too short, invalid key data`");
    const bool match = KL == ip.size() && b.substr(cur, KL) == ip;
    cur += KL;
    auto [C, nc] = Uvarint(b, cur);
    if (nc == 0) return {};
    cur += nc;
    // References of other entries are decoded too, as only that finds where the next entry starts.
    for (uint64_t k = 0; k < C; ++k) {
      if (cur >= L) return Err("dns buffer is too short, invalid name data`");
      auto [ref, nref] = Uvarint(b, cur);
      if (nref == 0) return Err("dns buffer is too short, invalid name data`");
      cur += nref;
      if (match) {
        bool go_on = true;
        if (auto err = deliver(static_cast<int>(k), static_cast<int>(C), ref, go_on)) return err;
        if (!go_on) return {};
      }
    }
    // The first entry with this key is the only one delivered.
    if (match) return {};
  }
  return {};
}

// The name at a reference of the name buffer (version 1).
util::Error NameAt(std::string_view b, size_t name_at, uint64_t R, uint64_t ref, std::string_view& name) {
  // References count from the start of the name buffer, not of b.
  if (ref > R) return Err("name buffer is too short, invalid name position`");
  const std::string_view nb = b.substr(name_at, R);
  auto [len, n] = Uvarint(nb, ref);
  const uint64_t start = ref + n;
  if (start > R || len > R - start) return Err("name buffer is too short, invalid name`");
  name = nb.substr(start, len);
  return {};
}

util::Error UnsafeIterateV1(std::string_view b, std::string_view ip,
                            const std::function<bool(int, int, std::string_view)>& cb) {
  uint64_t R = 0;
  size_t name_at = 0;
  return Lookup(b, ip, true, R, name_at, [&](int k, int c, uint64_t ref, bool& go_on) -> util::Error {
    std::string_view name;
    if (auto err = NameAt(b, name_at, R, ref, name)) return err;
    go_on = cb(k, c, name);
    return {};
  });
}

util::Error IterateV2(std::string_view b, std::string_view ip, const DNSRefCallback& cb) {
  uint64_t R = 0;
  size_t name_at = 0;
  return Lookup(b, ip, false, R, name_at, [&](int k, int c, uint64_t ref, bool& go_on) -> util::Error {
    // Keeps the low 32 bits, so 0xFFFFFFFF arrives as -1.
    go_on = cb(k, c, static_cast<int32_t>(static_cast<uint32_t>(ref)));
    return {};
  });
}

// Reads b[0], so callers must rule out an empty buffer first.
util::Error Version(std::string_view b, int want) {
  if (static_cast<uint8_t>(b[0]) != want) return util::Error(util::Sprintf("Unexpected version %v", static_cast<int>(static_cast<uint8_t>(b[0]))));
  return {};
}

std::string_view View(const std::optional<std::string>& b) { return b ? std::string_view(*b) : std::string_view(); }

}  // namespace

// An error of the lookup itself is not returned, and names delivered before it are kept; only a
// wrong version fails.
std::expected<DNSNames, util::Error> GetDNS(std::string_view buf, std::string_view ip) {
  DNSNames out;
  if (buf.empty() || ip.empty()) return out;
  if (auto err = Version(buf, 1)) return std::unexpected(err);
  (void)UnsafeIterateV1(buf, ip, [&](int k, int c, std::string_view name) {
    if (k == 0) {
      out.first = std::string(name);
      if (c > 1) out.rest.reserve(static_cast<size_t>(c - 1));
    } else {
      out.rest.emplace_back(name);
    }
    return true;
  });
  return out;
}

// Unlike GetDNS, passes lookup errors on. cb gets its own copy of a name and ends the walk by
// returning false.
util::Error IterateDNS(std::string_view buf, std::string_view ip, const DNSNameCallback& cb) {
  if (buf.empty() || ip.empty()) return {};
  if (auto err = Version(buf, 1)) return err;
  return UnsafeIterateV1(buf, ip, [&](int k, int c, std::string_view name) { return cb(k, c, std::string(name)); });
}

// Needs no address: it skips the buckets and walks the name buffer from its start, in stored
// order. Data that breaks off ends the list without an error.
std::expected<std::vector<std::string>, util::Error> GetDNSNamesV1(std::string_view buf) {
  std::vector<std::string> out;
  if (buf.empty()) return out;
  if (auto err = Version(buf, 1)) return std::unexpected(err);
  size_t cur = 3;
  if (buf.size() < cur) return out;
  auto [P, np] = Uvarint(buf, cur);
  (void)P;
  cur += np;
  auto [R, nr] = Uvarint(buf, cur);
  if (nr == 0 || R > buf.size()) return out;
  const std::string_view nb = buf.substr(buf.size() - R);
  size_t at = 0;
  while (at < nb.size()) {
    auto [len, n] = Uvarint(nb, at);
    if (n == 0) break;
    at += n;
    if (len > nb.size() - at) break;
    out.emplace_back(nb.substr(at, len));
    at += len;
  }
  return out;
}

std::expected<DNSRefs, util::Error> GetDNSV2(std::string_view buf, std::string_view ip) {
  DNSRefs out;
  if (buf.empty() || ip.empty()) return out;
  if (auto err = Version(buf, 2)) return std::unexpected(err);
  (void)IterateV2(buf, ip, [&](int k, int c, int32_t ref) {
    if (k == 0) {
      out.first = ref;
      if (c > 1) out.rest.reserve(static_cast<size_t>(c - 1));
    } else {
      out.rest.push_back(ref);
    }
    return true;
  });
  return out;
}

util::Error IterateDNSV2(std::string_view buf, std::string_view ip, const DNSRefCallback& cb) {
  if (buf.empty() || ip.empty()) return {};
  if (auto err = Version(buf, 2)) return err;
  return IterateV2(buf, ip, cb);
}

// The database opens with two varints, the name count and one not used here, and the
// length-prefixed names follow. The list ends at the count or where the data breaks off, whichever
// comes first.
std::vector<std::string> GetDNSNameListV2(std::string_view db) {
  std::vector<std::string> out;
  auto [D, nd] = Uvarint(db, 0);
  size_t cur = nd;
  auto [second, ns] = Uvarint(db, cur);
  (void)second;
  cur += ns;
  while (out.size() < D && cur < db.size()) {
    auto [len, n] = Uvarint(db, cur);
    if (n == 0) break;
    cur += n;
    if (len > db.size() - cur) break;
    out.emplace_back(db.substr(cur, len));
    cur += len;
  }
  return out;
}

// The offset counts from the start of db, leading varints included, and points at a name's length.
// In 10 bytes, offset 6 with a length byte of 3 gives start 7 and end 10, which fits; a length of
// 4 ends at 11 and is refused.
std::expected<std::string_view, util::Error> GetDNSNameViewByOffset(std::string_view db, int64_t offset) {
  const auto N = static_cast<int64_t>(db.size());
  if (offset < 0 || offset >= N) {
    return std::unexpected(util::Error(util::Sprintf("offset out of range %d >= %d", offset, N)));
  }
  auto [len, n] = Uvarint(db, static_cast<size_t>(offset));
  const uint64_t start = static_cast<uint64_t>(offset) + n;
  const uint64_t end = start + len;
  // len is tested by itself because start + len could wrap to a small end.
  if (len > static_cast<uint64_t>(N) || end > static_cast<uint64_t>(N)) {
    return std::unexpected(util::Error(util::Sprintf("offset out of range [%d:%d] > %d", start, end, N)));
  }
  return db.substr(start, len);
}

std::expected<DNSNames, util::Error> GetDNS(const CollectorConnections& c, const Addr& a) {
  if (c.EncodedDNS) return GetDNS(*c.EncodedDNS, a.Ip);
  if (c.EncodedDnsLookups && c.EncodedDomainDatabase) {
    auto refs = GetDNSV2(*c.EncodedDnsLookups, a.Ip);
    if (!refs) return std::unexpected(refs.error());
    DNSNames out;
    // A first reference of -1 stands for no names.
    if (refs->first == -1) return out;
    auto first = GetDNSNameViewByOffset(*c.EncodedDomainDatabase, refs->first);
    if (!first) return std::unexpected(first.error());
    out.first = std::string(*first);
    for (int32_t r : refs->rest) {
      auto name = GetDNSNameViewByOffset(*c.EncodedDomainDatabase, r);
      if (!name) return std::unexpected(name.error());
      out.rest.emplace_back(*name);
    }
    return out;
  }
  return std::unexpected(util::Error("No DNS encoded information"));
}

util::Error IterateDNS(const CollectorConnections& c, const Addr& a, const DNSNameCallback& cb) {
  if (c.EncodedDNS) return IterateDNS(*c.EncodedDNS, a.Ip, cb);
  if (c.EncodedDnsLookups && c.EncodedDomainDatabase) {
    // The callback can only ask the lookup to stop, and stopping counts as success, so the error
    // of a bad reference is kept here and returned afterwards.
    util::Error failed;
    const std::string_view db = *c.EncodedDomainDatabase;
    auto err = IterateDNSV2(*c.EncodedDnsLookups, a.Ip, [&](int k, int n, int32_t ref) {
      auto name = GetDNSNameViewByOffset(db, ref);
      if (!name) {
        failed = name.error();
        return false;
      }
      return cb(k, n, std::string(*name));
    });
    if (err) return err;
    return failed;
  }
  // No encoding at all is no error here, while GetDNS reports one.
  return {};
}

// Version 2 names come from the database alone, so the lookups need not be set.
std::expected<std::vector<std::string>, util::Error> GetDNSNames(const CollectorConnections& c) {
  if (c.EncodedDNS) return GetDNSNamesV1(*c.EncodedDNS);
  if (c.EncodedDomainDatabase) return GetDNSNameListV2(*c.EncodedDomainDatabase);
  return std::unexpected(util::Error("unknown dns names database"));
}

// Copies the name, so the result does not depend on c staying alive.
std::expected<std::string, util::Error> GetDNSNameByOffset(const CollectorConnections& c, int32_t offset) {
  if (!c.EncodedDomainDatabase) return std::unexpected(util::Error("no domain database"));
  auto v = GetDNSNameViewByOffset(View(c.EncodedDomainDatabase), offset);
  if (!v) return std::unexpected(v.error());
  return std::string(*v);
}

}  // namespace kelvane::relaypack::process
