// The host-name resolution's cloud-metadata sources: the providers "azure",
// "ec2" and "gce", and the EC2 and Azure facts of hostname::CloudSources.
// A library of its own, without the container and Kubernetes clients, so
// that the tray can take it (pkg/setup):
//
//   hostname::cloud::Register();
#pragma once

namespace kelvane::hostname::cloud {

// Registers the cloud sources; later calls do nothing.
void Register();

}  // namespace kelvane::hostname::cloud
