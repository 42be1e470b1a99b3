// The common part of the metadata payloads: API key, agent version,
// machine UUID and host name.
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

// The machine identifier of <etc>/machine-id as 8-4-4-4-12 hexadecimal
// digits in lower case; empty (with a warning) when it is missing or not
// 32 hexadecimal digits. By default the host's etc: the one beside HOST_PROC
// where the agent runs in a container (the host's ID, as "hostid" is).
std::string GetUUID(const std::string& etc_root = platform::sysinfo::HostEtc());

}  // namespace kelvane::metadata::common
