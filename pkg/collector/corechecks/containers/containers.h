// The built-in container checks in one call: "docker", "containerd" and
// "container" enter the core-check catalog.
//
//   containers::RegisterContainerChecks();   // once, before configurations load
#pragma once

namespace kelvane::collector::corechecks::containers {

void RegisterContainerChecks();

}  // namespace kelvane::collector::corechecks::containers
