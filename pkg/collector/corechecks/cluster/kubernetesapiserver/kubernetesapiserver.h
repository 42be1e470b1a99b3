// The built-in check "kubernetes_apiserver": the control plane's health,
// OpenShift cluster quotas and the cluster's Kubernetes events, bundled per
// object, run by the leader of the agents' election.
//
//   kubernetesapiserver::Register();   // at start: the catalog knows it
#pragma once

#include "pkg/collector/check/check.h"

namespace kelvane::collector::corechecks::cluster::kubernetesapiserver {

check::CheckPtr KubernetesASFactory();
void Register();

}  // namespace kelvane::collector::corechecks::cluster::kubernetesapiserver
