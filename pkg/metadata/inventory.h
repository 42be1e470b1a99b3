// Scheduling the inventories payload: the "inventories" collector and the
// "inventories" expvar (a payload built at each read).
//
//   metadata::SetupInventories(*scheduler, loadedConfigs, instanceIDs);
#pragma once

#include "pkg/metadata/inventories/inventories.h"
#include "pkg/metadata/metadata.h"

namespace kelvane::metadata {

// Registers and schedules "inventories" every `inventories_max_interval`
// (its task asks for early sends after changes) and publishes the expvar.
util::Error SetupInventories(Scheduler& s, inventories::AutoConfigFunc ac, inventories::InstanceIDsFunc coll);
void SetupInventoriesExpvar(inventories::AutoConfigFunc ac, inventories::InstanceIDsFunc coll);

}  // namespace kelvane::metadata
