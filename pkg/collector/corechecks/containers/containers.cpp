#include "pkg/collector/corechecks/containers/containers.h"

#include "pkg/collector/corechecks/containers/containerd/containerd.h"
#include "pkg/collector/corechecks/containers/docker/docker.h"
#include "pkg/collector/corechecks/containers/generic/generic.h"

namespace kelvane::collector::corechecks::containers {

void RegisterContainerChecks() {
  docker::Register();
  containerd::Register();
  generic::Register();
}

}  // namespace kelvane::collector::corechecks::containers
