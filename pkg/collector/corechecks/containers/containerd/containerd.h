// The built-in check "containerd": "containerd.health", per-container
// figures of the task cgroups (v1) metrics or Windows statistics of every
// container in the configured namespace, containerd events (one listening
// task per check, ended by the check's Cancel), and each container as a
// "container_topology" component.
//
// It decodes the daemon's protobuf payloads, so it is a part of the gRPC
// module: `RegisterContainerChecks` puts a factory that loads the module in
// the catalog.
//
//   auto c = containerd::ContainerdFactory();
#pragma once

#include "pkg/collector/check/check.h"

namespace kelvane::collector::corechecks::containers::containerd {

check::CheckPtr ContainerdFactory();

}  // namespace kelvane::collector::corechecks::containers::containerd
