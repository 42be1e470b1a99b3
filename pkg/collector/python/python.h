// Python checks: the agent side of the embedded scripting runtime. The
// collector sets the runtime up once with the folders where checks live and
// destroys it once when it stops; the interpreter itself starts with the
// first take of the interpreter lock (the first Python check loaded), so
// an agent without Python checks never runs it. The Python check loader
// (priority 20 in the loader catalog) turns a configuration instance into a
// check that runs in the runtime.
//
//   python::RegisterLoader();                        // at program start
//   collector::SetScriptingRuntimeHooks(python::ScriptingRuntimeHooks());
//   if (auto err = python::Initialize({"/etc/kelvane/checks.d"})) ...
//   auto r = python::NewPythonCheckLoader()->Load(config, instance);
//   ...
//   python::Destroy();
//
// Published counters: "pythonInit" (start-up errors), "pyLoader"
// (configure errors and linter findings) and "runbridge" (memory that
// crossed the boundary).
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "pkg/collector/check/check.h"
#include "pkg/collector/collector.h"
#include "pkg/util/error.h"

namespace kelvane::collector::python {

// Sets up the runtime chosen by `python_version` with `paths` as the check
// folders (modules are imported by bare name from these only): the runtime
// library is loaded, the interpreter's version recorded and the version
// gauge sent; the interpreter starts on first use. Called once.
util::Error Initialize(const std::vector<std::string>& paths);
// Tears the runtime down. When a check still holds the interpreter, its
// finalisation is skipped (logged) so that the agent can exit; otherwise it
// runs on a "python-final" task for at most kFinalizeTimeout and then goes
// on in the background.
void Destroy();
// The agent is stopping: a start of the interpreter under way (the first
// Python check loaded) is no longer waited for, and no other begins; the
// loads that wait for it fail. What stops the check scheduling (the
// autodiscovery engine, whose tasks may be in such a load) then ends
// without waiting for the interpreter; Destroy finalises it once its start
// has ended, within kFinalizeTimeout. Once for the process.
void AbandonInterpreterStart();

// Set by Initialize: the interpreter's version (one line), its home and its
// module search path.
std::string EmbeddedPythonVersion();
std::string EmbeddedPythonHome();
std::string EmbeddedPythonPath();

// The integration packages installed in the runtime (distributions
// "kelvane-<name>"), internal ones left out.
[[nodiscard]] std::expected<std::vector<std::string>, util::Error> GetPythonIntegrationList();
// Points the runtime's psutil module at another process-information folder.
util::Error SetPythonPsutilProcPath(const std::string& folder);

// A new loader ("python", "Python Check Loader").
check::LoaderPtr NewPythonCheckLoader();
// Registers the loader's factory in the loader catalog at priority 20.
// Idempotent; call before the catalog is first read.
void RegisterLoader();

// The hooks the collector uses to start and stop the runtime.
collector::ScriptingRuntimeHooks ScriptingRuntimeHooks();

}  // namespace kelvane::collector::python
