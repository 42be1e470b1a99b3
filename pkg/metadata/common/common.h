// The common part of the metadata payloads: API key, agent version,
// machine UUID and host name.
//
//   common::Payload c = common::GetPayload("barhost");
//   std::string uuid = common::GetUUID();   // 8-4-4-4-12, lower case, or empty
#pragma once

#include <string>

#include "pkg/config/config.h"

namespace kelvane::metadata::common {

struct Payload {
  std::string APIKey;
  std::string AgentVersion;
  std::string UUID;
  std::string InternalHostname;
};

Payload GetPayload(const std::string& hostname);

// The host's etc folder: the one beside `container_proc_root`'s process
// folder ("/host/etc" for "/host/proc", "/etc" for "/proc"), in the tree
// where the status page's host record is read.
std::string HostEtc(const config::Config& cfg);

// The machine identifier of <etc>/machine-id as 8-4-4-4-12 hexadecimal
// digits in lower case; empty (with a warning) when it is missing or not
// 32 hexadecimal digits.
std::string GetUUID(const std::string& etc_root);
// The host's: in HostEtc(config::Global()).
std::string GetUUID();

}  // namespace kelvane::metadata::common
