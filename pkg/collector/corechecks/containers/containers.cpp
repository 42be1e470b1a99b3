#include "pkg/collector/corechecks/containers/containers.h"

#include "pkg/collector/corechecks/checkbase.h"
#include "pkg/collector/corechecks/containers/docker/docker.h"
#include "pkg/collector/corechecks/containers/generic/generic.h"
#include "pkg/util/grpcmod/grpcmod.h"

// The containerd check, in the gRPC module (containerd/containerd.cpp);
// null unless this program links it.
extern "C" [[gnu::weak]] kelvane::collector::check::CheckPtr kelvane_grpcmod_new_containerd_check();

namespace kelvane::collector::corechecks::containers {
namespace {

// Loads the gRPC module with the first containerd check configured; a
// module that cannot load leaves the check out of the catalog's answer (the
// loader logs it).
check::CheckPtr NewContainerdCheck() {
  auto make = grpcmod::Entry("kelvane_grpcmod_new_containerd_check", &kelvane_grpcmod_new_containerd_check);
  if (!make) return nullptr;
  return (*make)();
}

}  // namespace

void RegisterContainerChecks() {
  docker::Register();
  RegisterCheck("containerd", NewContainerdCheck);
  generic::Register();
}

}  // namespace kelvane::collector::corechecks::containers
