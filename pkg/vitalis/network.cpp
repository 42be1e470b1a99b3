/*
 * Lists the host's interfaces and distils them into the network section. ListInterfaces turns the
 * system's entries, one per address, into one Iface per name; CollectNetwork works on that list
 * alone, without asking the system, and picks the main adapter while describing each usable one.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "pkg/util/strfmt.h"
#include "pkg/vitalis/vitalis.h"

namespace kelvane::vitalis {

namespace {

std::string MacText(const std::vector<uint8_t>& mac) {
  std::string out;
  // Room for ":ff" and the closing zero byte.
  char buf[4];
  for (size_t i = 0; i < mac.size(); ++i) {
    std::snprintf(buf, sizeof buf, i == 0 ? "%02x" : ":%02x", mac[i]);
    out += buf;
  }
  return out;
}

int PrefixLength(const sockaddr* mask) {
  if (!mask) return 0;
  const uint8_t* b = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += __builtin_popcount(b[i]);
  return bits;
}

// The network of an address: the address with the bits past the prefix
// cleared, "/", the prefix.
std::string NetworkText(const IfaceAddress& a) {
  uint8_t buf[16] = {};
  const int family = a.v4 ? AF_INET : AF_INET6;
  if (inet_pton(family, a.address.c_str(), buf) != 1) return {};
  const int n = a.v4 ? 4 : 16;
  for (int i = 0; i < n; ++i) {
    const int keep = std::max(0, std::min(8, a.prefix - i * 8));
    buf[i] &= static_cast<uint8_t>(keep == 0 ? 0 : (0xff << (8 - keep)) & 0xff);
  }
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(family, buf, text, sizeof text);
  return std::string(text) + "/" + std::to_string(a.prefix);
}

// Judges the address and not the interface, so a loopback address placed on an ordinary adapter is
// left out too.
bool IsLoopbackAddress(const IfaceAddress& a) {
  if (a.v4) return a.address.starts_with("127.");
  return a.address == "::1";
}

}  // namespace

std::expected<std::vector<Iface>, util::Error> ListInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::unexpected(util::Errorf("getifaddrs: %s", std::strerror(errno)));
  std::vector<Iface> out;
  // The reference points into the vector, and adding an interface may move its elements. It is
  // therefore fetched anew for each entry and not kept across passes.
  auto find = [&](const char* name) -> Iface& {
    for (auto& i : out) {
      if (i.name == name) return i;
    }
    out.push_back(Iface{.name = name});
    return out.back();
  };
  for (ifaddrs* p = list; p; p = p->ifa_next) {
    if (!p->ifa_name) continue;
    Iface& i = find(p->ifa_name);
    i.up = (p->ifa_flags & IFF_UP) != 0;
    i.loopback = (p->ifa_flags & IFF_LOOPBACK) != 0;
    // An entry without an address still registers its interface and flags.
    if (!p->ifa_addr) continue;
    const int family = p->ifa_addr->sa_family;
    if (family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(p->ifa_addr);
      i.mac.assign(ll->sll_addr, ll->sll_addr + std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr));
      // A hardware address of zeros only is cleared, so that it counts as absent when
      // CollectNetwork picks the main adapter.
      bool zero = true;
      for (uint8_t b : i.mac) zero = zero && b == 0;
      if (zero) i.mac.clear();
    } else if (family == AF_INET || family == AF_INET6) {
      char text[INET6_ADDRSTRLEN] = {};
      const void* src = family == AF_INET
                            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(p->ifa_addr)->sin_addr)
                            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(p->ifa_addr)->sin6_addr);
      if (!inet_ntop(family, src, text, sizeof text)) continue;
      i.addresses.push_back(IfaceAddress{family == AF_INET, text, PrefixLength(p->ifa_netmask)});
    }
  }
  ::freeifaddrs(list);
  return out;
}

std::expected<Network, util::Error> CollectNetwork(const std::vector<Iface>& ifaces) {
  Network n;
  bool chosen = false;
  for (const auto& i : ifaces) {
    if (!i.up || i.loopback) continue;
    Section obj;
    std::string lastV4, firstV6;
    // Later addresses overwrite earlier ones in obj, so the last of each family stays, while
    // firstV6 holds on to the first.
    for (const auto& a : i.addresses) {
      if (IsLoopbackAddress(a)) continue;
      if (a.v4) {
        obj["ipv4"] = a.address;
        obj["ipv4-network"] = NetworkText(a);
        lastV4 = a.address;
      } else {
        obj["ipv6"] = a.address;
        obj["ipv6-network"] = NetworkText(a);
        if (firstV6.empty()) firstV6 = a.address;
      }
      // Set only beside an address: an interface with a hardware address alone leaves obj empty
      // and is not listed.
      if (!i.mac.empty()) obj["macaddress"] = MacText(i.mac);
    }
    if (!obj.empty()) {
      obj["name"] = i.name;
      n.interfaces.push_back(std::move(obj));
    }
    // The first connected adapter: up, with an IPv4 address and a
    // hardware address.
    if (!chosen && !lastV4.empty() && !i.mac.empty()) {
      chosen = true;
      n.top["ipaddress"] = lastV4;
      n.top["macaddress"] = MacText(i.mac);
      n.top["ipaddressv6"] = firstV6;
    }
  }
  // The interfaces gathered so far are discarded here, for instance on a host with IPv6 addresses
  // only.
  if (!chosen) return std::unexpected(util::Error("not connected to the network"));
  return n;
}

}  // namespace kelvane::vitalis
