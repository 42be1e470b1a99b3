// The host-name resolution's container-runtime and Kubernetes sources,
// registered into the host-name library by the programs that reach them
// (pkg/setup installs them at start-up):
//
//   hostname::sources::RegisterContainers();
//
// The providers "docker" (its client installed apart, docker/hostname.h),
// "kubelet" ("dockerswarm" in a Docker swarm) and the ECS, Fargate and
// kubelet facts of hostname::CloudSources. The cloud-metadata sources are
// hostname::cloud (cloud/cloud.h); Register takes both.
#pragma once

namespace kelvane::hostname::sources {

// Registers the container and Kubernetes sources; later calls do nothing.
void RegisterContainers();
// The cloud sources and the container ones.
void Register();

}  // namespace kelvane::hostname::sources
