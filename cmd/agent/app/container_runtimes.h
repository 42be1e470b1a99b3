// What the container runtimes register for the agent alone at process
// start, before any task runs: the diagnoses "Docker availability" and
// "Containerd availability", the host metadata source and host tag source
// "docker", the container listing's sources and metrics. What the programs
// share (the engine's host name, the workload and tag collectors, the
// cgroup provider) is pkg/setup's.
#pragma once

namespace kelvane::agent::app {

void RegisterContainerRuntimes();

}  // namespace kelvane::agent::app
