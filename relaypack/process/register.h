// Registers the agent's collector message schema ("proto/process/agent.proto")
// with the schema registry. Called once, first thing in the agent's Main.
#pragma once

namespace kelvane::relaypack::process {

void RegisterSchema();

}  // namespace kelvane::relaypack::process
