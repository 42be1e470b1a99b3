// Host facts: the processors, file systems, memory, network addresses and
// platform of the host, gathered from Linux sources (/proc, /sys,
// /etc/os-release, uname, getifaddrs, statvfs), and the host-facts record
// the host metadata payload embeds as the JSON text under "vitalis".
//
//   const auto roots = config::ContainerRoots(config::Global());
//   vitalis::Info info = vitalis::GetVitalisInfo(roots);  // failed sections stay empty
//   std::string json = vitalis::MarshalInfo(&info);       // "null" for no record
//   auto cpu = vitalis::GetCpuInfo(roots);                // cpu->at("cpu_cores")
//
// The folders are read under the host's roots the caller hands over
// (sysinfo::Roots: the configured ones in the programs, fixture trees in
// tests). The only child process is `python -V`, bounded to three seconds.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/error.h"
#include "platform/sysinfo/sysinfo.h"

namespace kelvane::vitalis {

using Section = std::map<std::string, std::string>;

// The names this platform reports itself under, in one place: the host
// payload's "os", the stats' "platform", the host information's "os" and
// the platform section's "GOOS" and "GOOARCH".
struct OSNames {
  static constexpr const char* kPayloadOS = "linux";  // host payload "os"
  static constexpr const char* kPlatform = "linux";   // systemStats "platform", host info "os", "GOOS"
  static constexpr const char* kArch = "amd64";       // systemStats "machine", host info "kernelArch", "GOOARCH"
  static constexpr const char* kFamily = "Unknown";   // platform "family": no domain role on this host
};

// The processor facts: every key present whatever failed. The error is
// that of reading the processor description (cpuinfo), with the map
// complete anyway.
struct CpuResult {
  Section facts;
  util::Error err;
};
CpuResult GetCpuInfo(const platform::sysinfo::Roots& roots);

// One block device: "name", "kb_size" ("Unknown" when 0 or unreadable),
// "mounted_on" (its first mount point), in mount order. No list at all
// when the mount table cannot be read.
std::optional<std::vector<Section>> GetFileSystemInfo(const platform::sysinfo::Roots& roots);
// The same from a mountinfo text, sizing each mount point with `size`
// (total bytes, 0 when unknown).
std::vector<Section> ParseMountInfo(std::string_view mountinfo,
                                    const std::function<uint64_t(const std::string& mount_point)>& size);

// "total": physical memory in bytes.
[[nodiscard]] std::expected<Section, util::Error> GetMemoryInfo(const platform::sysinfo::Roots& roots);

// One interface as the platform lists it.
struct IfaceAddress {
  bool v4 = false;
  std::string address;  // text form
  int prefix = 0;
};
struct Iface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<uint8_t> mac;
  std::vector<IfaceAddress> addresses;
};
// The host's interfaces (getifaddrs), in the order the platform lists them.
[[nodiscard]] std::expected<std::vector<Iface>, util::Error> ListInterfaces();

// The network section: "ipaddress" (its last IPv4 address),
// "macaddress" and "ipaddressv6" (its first IPv6 address) of the first up,
// non-loopback interface with an IPv4 address and a hardware address
// ("not connected to the network" without one), and "interfaces": per up,
// non-loopback interface its last IPv4 and IPv6 address with networks and
// its hardware address.
struct Network {
  std::map<std::string, std::string> top;
  std::vector<Section> interfaces;  // absent from the JSON when empty
};
[[nodiscard]] std::expected<Network, util::Error> CollectNetwork(const std::vector<Iface>& ifaces);

// "hostname", "machine", "os", "kernel_name", "kernel_release", "family".
Section GetArchInfo(const platform::sysinfo::Roots& roots);
// The arch facts plus "goV", "pythonV" (when a `python` answers) and
// "GOOS", "GOOARCH".
[[nodiscard]] std::expected<Section, util::Error> GetPlatformInfo(const platform::sysinfo::Roots& roots);
// The version printed by `python -V` ("Python 3.11.2" gives "3.11.2").
[[nodiscard]] std::expected<std::string, util::Error> ParsePythonVersion(std::string_view output);

// The host-facts record; an empty member is written as null.
struct Info {
  std::optional<Section> cpu;
  std::optional<std::vector<Section>> filesystem;
  std::optional<Section> memory;
  std::optional<Network> network;
  std::optional<Section> platform;
};
Info GetVitalisInfo(const platform::sysinfo::Roots& roots);
// The record as compact JSON, maps with sorted keys; "null" for none.
std::string MarshalInfo(const Info* info);

}  // namespace kelvane::vitalis
