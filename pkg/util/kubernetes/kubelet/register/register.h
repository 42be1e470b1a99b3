// The kubelet client's start-up registrations: the self-diagnosis "Kubelet
// availability" (the client's initialisation error, if any) and the
// container metadata source "kubelet" ("kubelet_version" from the
// kubelet's "/metrics").
//
//   kubelet::RegisterKubeletComponents();   // once, during start-up
#pragma once

#include <expected>
#include <map>
#include <string>

#include "pkg/util/error.h"

namespace kelvane::kubelet {

void RegisterKubeletComponents();

// The metadata source itself (tests).
std::expected<std::map<std::string, std::string>, util::Error> KubeletVersionMetadata();

}  // namespace kelvane::kubelet
