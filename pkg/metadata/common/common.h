// The common part of the metadata payloads: API key, agent version,
// host ID and host name.
//
//   common::Payload c = common::GetPayload("barhost");
//   std::string uuid = common::GetUUID();   // 8-4-4-4-12, lower case, or empty
#pragma once

#include <string>

#include "platform/sysinfo/sysinfo.h"

namespace kelvane::metadata::common {

struct Payload {
  std::string APIKey;
  std::string AgentVersion;
  std::string UUID;
  std::string InternalHostname;
};

Payload GetPayload(const std::string& hostname);

// The host ID of `roots` (`sysinfo::host::HostID`: the tree's
// etc/machine-id as 8-4-4-4-12 hexadecimal digits in lower case), the
// value the status page shows as "hostid"; empty, with a warning, when it
// cannot be read or is not such an ID.
std::string GetUUID(const platform::sysinfo::Roots& roots);
// The host's: under config::ContainerRoots(config::Global()).
std::string GetUUID();

}  // namespace kelvane::metadata::common
