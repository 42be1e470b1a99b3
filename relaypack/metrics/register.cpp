/*
 * Keeps the schema header out of register.h by forwarding one call.
 */
#include "relaypack/metrics/register.h"

#include "proto/metrics/relaypack.kv.h"

namespace kelvane::relaypack::metrics {

void RegisterSchema() { RegisterSchemaProtoMetricsRelaypack(); }

}  // namespace kelvane::relaypack::metrics
