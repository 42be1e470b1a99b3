// Where the agent and taskwatch read the host's files: the host's roots
// (process folder, sysfs, cgroup hierarchy and the tree that holds its
// etc), made here, in one place, from `container_proc_root`,
// `container_cgroup_root` and the HOST_PROC and HOST_SYS environment
// variables. The programs read them here and hand them to the readers,
// which read no configuration themselves.
//
//   const platform::sysinfo::Roots r = config::ContainerRoots(config::Global());
//   cgroups::Provider p(nullptr, r);                // r.proc, r.cgroup
//   sysinfo::host::Info(r);                          // r.proc, r.tree
#pragma once

#include "pkg/config/config.h"
#include "platform/sysinfo/sysinfo.h"

namespace kelvane::config {

// The host's process folder is `container_proc_root` when the user set it
// (the file, its environment variable or an override; "/proc" too), else
// HOST_PROC when set, else the setting's default ("/proc", or "/host/proc"
// in the agent's container); its tree, and so its etc, is the one that
// holds that folder ("/host" for "/host/proc"), so that setting either
// alone gives every reader the same host. The cgroup
// hierarchy is `container_cgroup_root` ("/sys/fs/cgroup" when empty), sysfs
// HOST_SYS ("/sys" when unset). Trailing slashes are dropped. A process
// folder or cgroup root that does not exist is warned about once per
// setting and path for the life of the process; its readers then find no
// file and give no figure.
platform::sysinfo::Roots ContainerRoots(const Config& cfg);

}  // namespace kelvane::config
