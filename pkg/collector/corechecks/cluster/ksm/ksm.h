// The built-in check "kubernetes_state_core": the state of the cluster's
// Kubernetes objects as "kubernetes_state.*" gauges and service checks,
// run by the leader of the agents' election.
//
//   ksm::Register();   // at start: the catalog of built-in checks knows it
#pragma once

#include "pkg/collector/check/check.h"

namespace kelvane::collector::corechecks::cluster::ksm {

check::CheckPtr KubeStateMetricsFactory();
void Register();

}  // namespace kelvane::collector::corechecks::cluster::ksm
