// The IPv4 route table and the interface table, as the Windows container
// provider reads them: it looks up each route's interface index in the
// interface map and reports the interface name with the route's
// destination and mask.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "platform/sysinfo/sysinfo.h"
#include "pkg/util/error.h"

namespace kelvane::iphelper {

// Addresses hold the address bytes in network order.
struct MIB_IPFORWARDROW {
  uint32_t DwForwardDest = 0;
  uint32_t DwForwardMask = 0;
  uint32_t DwForwardPolicy = 0;
  uint32_t DwForwardNextHop = 0;
  uint32_t DwForwardIfIndex = 0;  // 0 when the route's interface is not listed
  uint32_t DwForwardType = 0;     // 3 direct, 4 through a gateway
  uint32_t DwForwardProto = 0;    // 3 set by management
  uint32_t DwForwardAge = 0;
  uint32_t DwForwardNextHopAS = 0;
  uint32_t DwForwardMetric1 = 0;
  uint32_t DwForwardMetric2 = 0;
  uint32_t DwForwardMetric3 = 0;
  uint32_t DwForwardMetric4 = 0;
  uint32_t DwForwardMetric5 = 0;
};

constexpr uint32_t kRouteTypeDirect = 3;
constexpr uint32_t kRouteTypeIndirect = 4;
constexpr uint32_t kRouteProtoNetMgmt = 3;

// Interface kinds, admin and operational states.
constexpr uint32_t kIfTypeOther = 1;
constexpr uint32_t kIfTypeEthernet = 6;
constexpr uint32_t kIfTypeLoopback = 24;
constexpr uint32_t kIfTypeIeee80211 = 71;
constexpr uint32_t kIfTypeTunnel = 131;
constexpr uint32_t kAdminStatusUp = 1;
constexpr uint32_t kAdminStatusDown = 2;
constexpr uint32_t kOperStatusNonOperational = 0;
constexpr uint32_t kOperStatusOperational = 5;

// Counters are 32-bit: they wrap as the system's own do.
struct MIB_IFROW {
  std::string WszName;  // the interface name
  uint32_t DwIndex = 0;
  uint32_t DwType = 0;
  uint32_t DwMtu = 0;
  uint32_t DwSpeed = 0;  // bits per second, at most 4294967295
  uint32_t DwPhysAddrLen = 0;
  std::array<uint8_t, 8> BPhysAddr{};
  uint32_t DwAdminStatus = 0;
  uint32_t DwOperStatus = 0;
  uint32_t DwLastChange = 0;
  uint32_t DwInOctets = 0;
  uint32_t DwInUcastPkts = 0;
  uint32_t DwInNUcastPkts = 0;
  uint32_t DwInDiscards = 0;
  uint32_t DwInErrors = 0;
  uint32_t DwInUnknownProtos = 0;
  uint32_t DwOutOctets = 0;
  uint32_t DwOutUcastPkts = 0;
  uint32_t DwOutNUcastPkts = 0;
  uint32_t DwOutDiscards = 0;
  uint32_t DwOutErrors = 0;
  uint32_t DwOutQLen = 0;
  uint32_t DwDescrLen = 0;
  std::string BDescr;  // at most 256 bytes
};

// The routes in the system's order. A failed read is "Unexpected error N"
// with the system's error code (13 for contents that do not parse), and
// wraps the detailed cause.
[[nodiscard]] std::expected<std::vector<MIB_IPFORWARDROW>, util::Error> GetIPv4RouteTable(
    const platform::sysinfo::Roots& roots);

// The interfaces by index; a later row with the same index replaces an
// earlier one.
[[nodiscard]] std::expected<std::map<uint32_t, MIB_IFROW>, util::Error> GetIFTable(
    const platform::sysinfo::Roots& roots);

}  // namespace kelvane::iphelper
