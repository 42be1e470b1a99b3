#include "relaypack/process/register.h"

#include "proto/process/agent.kv.h"

namespace kelvane::relaypack::process {

void RegisterSchema() { RegisterSchemaProtoProcessAgent(); }

}  // namespace kelvane::relaypack::process
