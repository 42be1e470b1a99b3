// Registers the metric payload schema ("proto/metrics/relaypack.proto") with
// the schema registry. Called once, first thing in the agent's Main.
#pragma once

namespace kelvane::relaypack::metrics {

void RegisterSchema();

}  // namespace kelvane::relaypack::metrics
