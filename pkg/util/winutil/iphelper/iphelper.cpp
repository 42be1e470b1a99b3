/*
 * Builds Windows-style route and interface rows from what platform::sysinfo reads under the given
 * roots. The route table needs two reads, since a route names its interface while a row carries an
 * index; the interface list supplies the match. If a read fails, the call returns an error and no
 * partial table. Nothing is kept between calls, so two tables fetched one after the other are
 * separate snapshots.
 */
#include "pkg/util/winutil/iphelper/iphelper.h"

#include <algorithm>

#include "pkg/util/strfmt.h"

namespace kelvane::iphelper {
namespace {

constexpr size_t kMaxRoutes = 16777216;
constexpr size_t kMaxInterfaces = 1048576;
constexpr uint32_t kRtfGateway = 0x2;  // RTF_GATEWAY

// The code comes from a SourceError found in the cause; an error of another kind is reported with
// kInvalidData. The cause stays wrapped, so its detail can still be reached through Unwrap.
util::Error Unexpected(const util::Error& cause) {
  int code = platform::sysinfo::kInvalidData;
  if (auto* e = util::As<platform::sysinfo::SourceError>(cause)) code = e->code();
  return util::Error(util::Sprintf("Unexpected error %v", code), cause);
}

uint32_t IfType(uint32_t arphrd) {
  switch (arphrd) {
    case 1: return kIfTypeEthernet;      // ARPHRD_ETHER
    case 772: return kIfTypeLoopback;    // ARPHRD_LOOPBACK
    case 801: return kIfTypeIeee80211;   // ARPHRD_IEEE80211
    case 768: case 776: case 778: case 65534:  // IPIP, SIT, GRE, NONE (tun)
      return kIfTypeTunnel;
    default: return kIfTypeOther;
  }
}

MIB_IFROW ToRow(const platform::sysinfo::Interface& i) {
  MIB_IFROW r;
  r.WszName = i.Name;
  r.DwIndex = i.Index;
  r.DwType = IfType(i.Type);
  r.DwMtu = i.Mtu;
  // The speed is capped and not wrapped: 10000 Mbit/s is 10000000000 bit/s, which is stored as
  // 4294967295.
  r.DwSpeed = static_cast<uint32_t>(std::min<uint64_t>(i.SpeedMbps * 1000000, UINT32_MAX));
  // The row has room for 8 address bytes. A longer address is cut there, and the copy below relies
  // on this length to stay inside the array.
  r.DwPhysAddrLen = static_cast<uint32_t>(std::min<size_t>(i.HardwareAddress.size(), r.BPhysAddr.size()));
  std::copy_n(i.HardwareAddress.begin(), r.DwPhysAddrLen, r.BPhysAddr.begin());
  r.DwAdminStatus = i.Up ? kAdminStatusUp : kAdminStatusDown;
  r.DwOperStatus = i.OperUp ? kOperStatusOperational : kOperStatusNonOperational;
  // The casts on the counters keep the low 32 bits, so 4294967396 bytes become 100.
  r.DwInOctets = static_cast<uint32_t>(i.RxBytes);
  // Multicast is limited to the packet total so that the unicast subtraction cannot go below zero:
  // 10 packets with 4 multicast give 4 and 6, while 3 packets with 5 multicast give 3 and 0.
  r.DwInNUcastPkts = static_cast<uint32_t>(std::min(i.RxMulticast, i.RxPackets));
  r.DwInUcastPkts = static_cast<uint32_t>(i.RxPackets - std::min(i.RxMulticast, i.RxPackets));
  r.DwInDiscards = static_cast<uint32_t>(i.RxDrop);
  r.DwInErrors = static_cast<uint32_t>(i.RxErrors);
  r.DwOutOctets = static_cast<uint32_t>(i.TxBytes);
  r.DwOutUcastPkts = static_cast<uint32_t>(i.TxPackets);
  r.DwOutDiscards = static_cast<uint32_t>(i.TxDrop);
  r.DwOutErrors = static_cast<uint32_t>(i.TxErrors);
  r.BDescr = i.Name.substr(0, 256);
  r.DwDescrLen = static_cast<uint32_t>(r.BDescr.size());
  return r;
}

}  // namespace

std::expected<std::vector<MIB_IPFORWARDROW>, util::Error> GetIPv4RouteTable(const platform::sysinfo::Roots& roots) {
  auto routes = platform::sysinfo::ReadIPv4Routes(roots, kMaxRoutes);
  if (!routes) return std::unexpected(Unexpected(routes.error()));
  auto ifs = platform::sysinfo::ReadInterfaces(roots, kMaxInterfaces);
  if (!ifs) return std::unexpected(Unexpected(ifs.error()));
  std::map<std::string, uint32_t, std::less<>> index;
  for (const auto& i : *ifs) index[i.Name] = i.Index;

  std::vector<MIB_IPFORWARDROW> out;
  out.reserve(routes->size());
  for (const auto& r : *routes) {
    MIB_IPFORWARDROW row;
    row.DwForwardDest = r.Destination;
    row.DwForwardMask = r.Mask;
    row.DwForwardNextHop = r.Gateway;
    auto it = index.find(r.Iface);
    row.DwForwardIfIndex = it == index.end() ? 0 : it->second;
    row.DwForwardType = (r.Flags & kRtfGateway) ? kRouteTypeIndirect : kRouteTypeDirect;
    row.DwForwardProto = kRouteProtoNetMgmt;
    row.DwForwardMetric1 = r.Metric;
    out.push_back(row);
  }
  return out;
}

std::expected<std::map<uint32_t, MIB_IFROW>, util::Error> GetIFTable(const platform::sysinfo::Roots& roots) {
  auto ifs = platform::sysinfo::ReadInterfaces(roots, kMaxInterfaces);
  if (!ifs) return std::unexpected(Unexpected(ifs.error()));
  std::map<uint32_t, MIB_IFROW> out;
  for (const auto& i : *ifs) out[i.Index] = ToRow(i);
  return out;
}

}  // namespace kelvane::iphelper
