// Container helpers shared by the tagger and the workload store: image-name
// splitting and the ID of the container the agent itself runs in.
//
//   auto parts = containers::SplitImageName("ns/viz:1.2");   // {"ns/viz", "viz", "1.2"}
//   auto cid = containers::GetAgentCID();                    // "" outside a container
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "pkg/util/error.h"

namespace kelvane::containers {

struct ImageNameParts {
  std::string longName;
  std::string shortName;
  std::string tag;
};

// "empty image name" for "", "invalid image name (is a sha256)" for a name
// that begins with "sha256:"; otherwise never fails. A digest suffix is cut
// off; the tag is what follows a last ":" that stands after the last "/".
// The two errors are fixed values: compare with ErrEmptyImageName() and
// ErrImageIsSha256() (operator== compares identity).
std::expected<ImageNameParts, util::Error> SplitImageName(std::string_view image);
const util::Error& ErrEmptyImageName();
const util::Error& ErrImageIsSha256();

// The ID of the container the agent runs in, or "" when it runs outside a
// container: read once, from the process's control groups or, where those
// are a namespace of the container's own, from the files its mount table
// says the engine mounted (/etc/hostname, /etc/hosts, /etc/resolv.conf),
// where all those mounted come from one container's folder: a pod's
// container, whose files come from its sandbox and the kubelet, gets "".
std::expected<std::string, util::Error> GetAgentCID();
// Reads these files instead of the process's own (tests).
std::expected<std::string, util::Error> AgentCIDFromFiles(const std::string& cgroupFile,
                                                          const std::string& mountInfoFile);

}  // namespace kelvane::containers
