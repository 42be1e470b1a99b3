// The built-in check "docker": per-container CPU, memory, I/O, network,
// thread and uptime figures of the local Docker engine (the container
// provider's units: CPU in hundredths of a CPU-second, so docker.cpu.usage
// reads as a percentage of one CPU), counts by image, image, storage and
// volume figures, "docker.service_up", container events, "docker.restart",
// "docker.exit", and each container as a "container_topology" component.
//
//   docker::Register();                  // at process start: the catalog entry "docker"
//   auto check = docker::DockerFactory();
#pragma once

#include "pkg/collector/check/check.h"

namespace kelvane::collector::corechecks::containers::docker {

check::CheckPtr DockerFactory();
void Register();

}  // namespace kelvane::collector::corechecks::containers::docker
