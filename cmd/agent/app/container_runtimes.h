// What the container runtimes register at process start, before any task
// runs: the container provider, the diagnoses "Docker availability" and
// "Containerd availability", the host metadata source and host tag source
// "docker", the host-name provider "docker" and the workload collectors.
#pragma once

namespace kelvane::agent::app {

void RegisterContainerRuntimes();

}  // namespace kelvane::agent::app
