/*
 * Assembles the common payload fields from the global configuration, the build version and the
 * host ID, looking them up again on each call.
 */
#include "pkg/metadata/common/common.h"

#include <utility>

#include "pkg/config/config.h"
#include "pkg/config/container_roots.h"
#include "pkg/config/keys.h"
#include "pkg/sysinfo/host/host.h"
#include "pkg/util/log/log.h"
#include "pkg/version/version.h"

namespace kelvane::metadata::common {

namespace {

std::string Trim(std::string s) {
  const char* ws = " \t\r\n";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  // Both ends are inclusive, hence the + 1: for " ab \n" the first kept index is 1 and the last is
  // 2, which gives length 2.
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

Payload GetPayload(const std::string& hostname) {
  return Payload{Trim(config::Global().GetString("api_key")), version::StampedVersionOrDefault(version::BuildVersion),
                 GetUUID(), hostname};
}

std::string GetUUID() { return GetUUID(config::ContainerRoots(config::Global())); }

std::string GetUUID(const platform::sysinfo::Roots& roots) {
  auto id = sysinfo::host::HostID(roots);
  if (!id) {
    (void)log::Warnf("%v", id.error());
    return {};
  }
  return std::move(*id);
}

}  // namespace kelvane::metadata::common
