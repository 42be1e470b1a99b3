// The host's identity, operating system, processors and memory, read once
// at start and shared read-only by the checks.
#pragma once

#include "pkg/taskwatch/checks/sysinfo.h"

namespace kelvane::taskwatch::app {

using checks::SystemInfo;
using checks::CollectSystemInfo;

}  // namespace kelvane::taskwatch::app
