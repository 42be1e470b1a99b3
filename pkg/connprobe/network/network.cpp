#include "pkg/connprobe/network/network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "pkg/util/log/log.h"

namespace kelvane::connprobe::network {

bool LocalNetworkScanner::ContainsIP(const std::string& address) const {
  in_addr target{};
  in6_addr t6{};
  if (::inet_pton(AF_INET, address.c_str(), &target) != 1) {
    if (::inet_pton(AF_INET6, address.c_str(), &t6) == 1 && IN6_IS_ADDR_V4MAPPED(&t6)) {
      std::memcpy(&target, reinterpret_cast<const uint8_t*>(&t6) + 12, 4);
    } else {
      (void)log::Errorf("Error occured parsing ip [%s]", address);
      return false;
    }
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    (void)log::Errorf("Error getting local networks: %s", std::string(std::strerror(errno)));
    return false;
  }
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || !i->ifa_netmask || i->ifa_addr->sa_family != AF_INET) continue;
    const uint32_t a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    const uint32_t m = reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr;
    found = (a & m) == (target.s_addr & m);
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace kelvane::connprobe::network
