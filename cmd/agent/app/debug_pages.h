// The profile pages of the agent's debug (expvar) server: /debug/pprof/heap,
// /debug/pprof/profile?seconds=N, /debug/pprof/mutex, /debug/pprof/block
// and the thread page /debug/pprof/goroutine that the flare and agentutil
// read.
//
//   RegisterDebugPages(httpserver::DefaultHandlers());   // before the server listens
//
// The CPU profile answers after its N seconds; the server serves its other
// requests once it is done.
#pragma once

#include "pkg/util/httpserver/httpserver.h"

namespace kelvane::agent::app {

void RegisterDebugPages(httpserver::Handlers& table);

}  // namespace kelvane::agent::app
