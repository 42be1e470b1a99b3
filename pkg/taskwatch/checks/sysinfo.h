// The host's SystemInfo, read once when the collector is made or the check
// command runs, under the host's roots (`config::ContainerRoots`): in the
// agent's container the host's process folder ("/host/proc") and the tree
// that holds it ("/host") for its os-release and host ID, never the image's.
//
//   auto info = CollectSystemInfo(config::ContainerRoots(config::Global()));
#pragma once

#include <expected>

#include "pkg/taskwatch/checks/check.h"
#include "platform/sysinfo/sysinfo.h"

namespace kelvane::taskwatch::checks {

[[nodiscard]] std::expected<SystemInfo, ::kelvane::util::Error> CollectSystemInfo(
    const platform::sysinfo::Roots& roots);

}  // namespace kelvane::taskwatch::checks
