// Host facts the built-in host checks read, from Linux sources: the type
// of a drive or block device (/sys/class/block), the time since boot
// (CLOCK_BOOTTIME), the processor description (/proc/cpuinfo) and the NTP
// servers the host's own time service is configured with (chrony, else
// systemd-timesyncd), each read under the host's roots the caller hands
// over (`config::ContainerRoots` in the programs, fixture trees in tests).
//
//   const sysinfo::Roots roots = config::ContainerRoots(config::Global());
//   if (hostfacts::GetDriveType("sda", roots) == hostfacts::DriveType::Fixed) ...
//   uint64_t ms = hostfacts::GetTickCount64();
//   auto info = hostfacts::GetCpuInfo(roots);  // info->at("cpu_logical_processors")
//   auto servers = hostfacts::ReadLocalNtpServers(roots);  // "a.example,0x8 b.example,0x8"
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "pkg/util/error.h"
#include "platform/sysinfo/sysinfo.h"

namespace kelvane::platform::hostfacts {

// The drive types as the system's drive-type query numbers them.
enum class DriveType : uint32_t {
  Unknown = 0,
  NoRootDir = 1,
  Removable = 2,
  Fixed = 3,
  Remote = 4,
  Cdrom = 5,
  Ramdisk = 6,
};

// The type of a drive root ("C:\": there are no drive letters here, so
// NoRootDir) or of a block device by its kernel name ("sda", "nvme0n1p2",
// "dm-0"). A device is Fixed unless it is removable (its own or its
// disk's "removable" flag), a loop device (Unknown), a RAM disk (ram*,
// zram*: Ramdisk), optical (sr*, or SCSI type 5: Cdrom) or a network
// block device (nbd*, rbd*: Remote). A name that is no block device, or
// that tries to leave the block folder, is NoRootDir.
DriveType GetDriveType(std::string_view name, const sysinfo::Roots& roots);

// Milliseconds since the system started, suspended time included.
uint64_t GetTickCount64();

// The processor description of <proc>/cpuinfo: "cpu_logical_processors"
// (the number of "processor" entries, in decimal), and from the first
// entry "vendor_id", "model_name", "family", "model", "stepping", "mhz"
// and "cache_size" when present. An unreadable file or one without any
// processor entry is an error.
[[nodiscard]] std::expected<std::map<std::string, std::string>, util::Error> GetCpuInfo(const sysinfo::Roots& roots);
// The same from a cpuinfo text.
[[nodiscard]] std::expected<std::map<std::string, std::string>, util::Error> ParseCpuInfo(std::string_view text);

// The NTP servers of the host's time service, in the form of the "NtpServer"
// setting: entries "name,0x8" separated by a space, in configuration order.
// chrony's "server" and "pool" lines (<etc>/chrony/chrony.conf or
// <etc>/chrony.conf, with the files of its "confdir" (*.conf) and
// "sourcedir" (*.sources) folders) come first; without any, the "NTP="
// of systemd-timesyncd ([Time] of <etc>/systemd/timesyncd.conf and of
// <etc>/systemd/timesyncd.conf.d/*.conf, a later setting replacing an
// earlier one). Every file and folder, those a configuration names
// included, is read inside `roots.tree` with its links resolved there
// (ReadInTree). One reading lists at most 64 folders and reads at most 1024
// files and 4 MiB, whatever the files name. No server at all is an error.
[[nodiscard]] std::expected<std::string, util::Error> ReadLocalNtpServers(const sysinfo::Roots& roots);

}  // namespace kelvane::platform::hostfacts
