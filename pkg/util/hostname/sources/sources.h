// The host-name resolution's cloud-metadata, container-runtime and
// Kubernetes sources, registered into the host-name library by the
// programs that want them (agent, spanhub, taskwatch) at start-up:
//
//   int main(...) { hostname::sources::Register(); ... }
//
// The providers "azure", "docker", "ec2", "gce", "kubelet" ("dockerswarm"
// in a Docker swarm) and the EC2, ECS, Fargate, kubelet and Azure facts of
// hostname::CloudSources. A program that does not call it links none of
// these clients; the tray takes the cloud ones alone
// (pkg/util/cloudproviders/instance).
#pragma once

namespace kelvane::hostname::sources {

// Registers every source; later calls do nothing.
void Register();

}  // namespace kelvane::hostname::sources
