// Entry of the `taskwatch` program: process collection, in a console or as
// the service "kelvane-taskwatch".
#include "cmd/taskwatch/app/app.h"
#include "pkg/config/container_roots.h"
#include "pkg/config/keys.h"
#include "pkg/taskwatch/cloud/cloud.h"
#include "pkg/util/containers/collectors/collectors.h"
#include "pkg/util/containers/model.h"
#include "pkg/util/containers/providers/cgroups/cgroups.h"

int main(int argc, char** argv) {
  // The host name may come from cloud metadata (taskwatch's own clients),
  // the container runtime or the kubelet.
  kelvane::taskwatch::cloud::RegisterHostnameSources();
  kelvane::taskwatch::cloud::RegisterDiagnoses();
  // The container listing of the process checks: the Cloud Foundry cell's
  // containers (whether listing works decides whether taskwatch collects by
  // default), with the provider of their cgroup figures and processes over
  // the host's folders the configuration names.
  kelvane::containers::Register(std::make_shared<kelvane::containers::cgroups::Provider>(
      nullptr, [] { return kelvane::config::ContainerRoots(kelvane::config::Global()); }));
  kelvane::containers::collectors::RegisterCFCollector();
  return kelvane::taskwatch::app::Main(argc, argv);
}
