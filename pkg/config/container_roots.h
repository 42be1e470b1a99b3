// Where the container readers find the host's process table and cgroup
// hierarchy: `container_proc_root` and `container_cgroup_root`. The
// programs read them here and hand them to the readers, which read no
// configuration themselves.
//
//   auto r = config::ContainerRoots(config::Global());
//   cgroups::Provider p(nullptr, cgroups::Roots{.proc = r.proc, .cgroup = r.cgroup});
#pragma once

#include <string>

#include "pkg/config/config.h"

namespace kelvane::config {

struct HostRoots {
  std::string proc;
  std::string cgroup;
};

// The two keys, trailing slashes dropped; an empty key gives "/proc" or
// "/sys/fs/cgroup". A root that does not exist is warned about once per
// key and path for the life of the process; its readers then find no file
// and give no figure.
HostRoots ContainerRoots(const Config& cfg);

}  // namespace kelvane::config
