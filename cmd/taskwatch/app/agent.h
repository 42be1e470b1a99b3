// The start-up routine of taskwatch, shared by the console and the service:
// configuration, status variables, the agent module's pipeline, the
// "started" series, then a one-off command (-version, -check, -info) or the
// collector until the exit latch is raised.
#pragma once

#include "cmd/taskwatch/app/app.h"
#include "pkg/taskwatch/config/config.h"
#include "pkg/util/context.h"

namespace kelvane::taskwatch::app {

// The process's exit status when the routine ended it (-version, -check,
// start failures, -info that found nothing), -1 when it returned normally.
int RunAgent(const util::Context& exit, const Flags& flags);

// The one-off check command: the error, or nothing after printing.
util::Error DebugCheckResults(const config::AgentConfig& cfg, const std::string& name);

}  // namespace kelvane::taskwatch::app
