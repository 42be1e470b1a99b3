// The built-in modules of the scripting runtime library through which
// checks call the agent (zephrel_agent, aggregator, util, tagger,
// containers, kubeutil, topology, telemetry, health, transaction, state).
//
//   AppendCallbackModules(rb, cgoFree, log);   // before the interpreter starts
//   Py_InitializeFromConfig(...);              // `import aggregator` now works
#pragma once

#include "runbridge/runbridge_backend.h"

// Registers the modules with the interpreter about to start; they call the
// callbacks stored in `rb` and free the texts those return with `freeCb`.
// False when the interpreter refused a module.
bool AppendCallbackModules(runbridge_s* rb, cb_cgo_free_t freeCb, cb_log_t log);
