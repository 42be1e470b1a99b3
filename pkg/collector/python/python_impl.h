// The internals of package python shared by its sources and its tests:
// the sticky lock, the text conversions across the scripting boundary, the
// interpreter search, the Python check, the memory tracker and the lint
// report.
//
//   auto lock = newStickyLock();               // the interpreter lock, this thread
//   if (!lock) return lock.error();
//   char* name = TrackedCString("barok");
//   ... get_class(RuntimeHandle(), name, &mod, &cls) ...
//   _free(name);
//   lock->unlock();                            // or at scope end
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/collector/check/check.h"
#include "pkg/collector/check/handler/handler.h"
#include "pkg/util/error.h"
#include "runbridge/runbridge.h"

namespace kelvane::config {
class Config;
}
namespace kelvane::obfuscate {
class Obfuscator;
struct JSONObfuscationConfig;
}  // namespace kelvane::obfuscate

namespace kelvane::collector::python {

// ---- SQL obfuscation ------------------------------------------------------------

// The built-in plan settings (normalize: without the cost and row estimates).
obfuscate::JSONObfuscationConfig BuiltInExecPlanSettings(bool normalize);
// The callbacks' obfuscator made from a configuration: its
// `apm_config.obfuscation`, with the built-in plan settings where those are
// not enabled.
std::unique_ptr<obfuscate::Obfuscator> MakeCallbackObfuscator(const config::Config& cfg);
// The process-wide obfuscator of the callbacks, made on first use.
obfuscate::Obfuscator& LazyInitObfuscator();

// ---- Runtime state ------------------------------------------------------------

// The runbridge object; null before Initialize made it and after Destroy.
runbridge_s* RuntimeHandle();
// Whether the interpreter runs: Initialize prepares the runtime, the first
// sticky lock loads its library and starts its interpreter.
bool InterpreterStarted();
// Whether Initialize succeeded and Destroy has not run: the runtime is
// there, loaded or to be loaded with the first sticky lock.
bool RuntimeInitialized();
// Keeps a psutil folder for the start of the interpreter; false when the
// interpreter has started (or failed to): the folder is then set at once.
bool DeferPsutilProcPath(const std::string& folder);
// Runs on the interpreter's task just before it starts the interpreter
// (tests hold the start with it); null for none.
void SetInterpreterStartHookForTest(std::function<void()> hook);
// How long Destroy waits for the interpreter's finalisation.
inline constexpr util::Duration kFinalizeTimeout = std::chrono::seconds(2);
// Tasks that hold the interpreter lock right now (between the take and
// the release of a sticky lock).
int StickyLocksHeld();

// The interpreter lock held by the calling thread. Movable; released by
// unlock or at destruction, on the thread that took it. Nested locks on
// one thread are allowed.
class stickyLock {
 public:
  stickyLock(stickyLock&& other) noexcept;
  stickyLock& operator=(stickyLock&&) = delete;
  stickyLock(const stickyLock&) = delete;
  ~stickyLock();

  void unlock();

  // The runtime the lock was taken in. It stays valid while the lock is
  // held, even once Destroy has run (which then skips the finalisation):
  // use it rather than RuntimeHandle(), which Destroy clears.
  runbridge_s* runtime() const { return rb_; }

 private:
  friend std::expected<stickyLock, util::Error> takeStartedStickyLock();
  stickyLock(runbridge_s* rb, runbridge_gilstate_t gstate) : rb_(rb), gstate_(gstate), held_(true) {}

  runbridge_s* rb_;
  runbridge_gilstate_t gstate_;
  bool held_;
};

// "error acquiring the GIL: runbridge is not initialized" without a runtime.
// Starts the interpreter on the first call; a start that fails is
// recorded in "pythonInit" / "Errors" and its error returned from then on.
[[nodiscard]] std::expected<stickyLock, util::Error> newStickyLock();
// The lock without starting the interpreter (its start itself).
[[nodiscard]] std::expected<stickyLock, util::Error> takeStartedStickyLock();

// The runtime's pending error (read and cleared), or none.
util::Error getRunbridgeError();
// The same for the runtime a sticky lock holds.
util::Error getRunbridgeError(runbridge_s* rb);

// A malloc'ed copy of `text`, reported to the memory tracker when
// `memtrack_enabled` is on. Free it with runbridge's _free.
char* TrackedCString(const std::string& text);
// The texts of a null-terminated array, in order; nothing is freed.
std::vector<std::string> cStringArrayToSlice(char** array);

// A TrackedCString owned here and freed through runbridge's _free.
using CText = std::unique_ptr<char, void (*)(void*)>;
inline CText Tracked(const std::string& s) { return CText(TrackedCString(s), &_free); }

// ---- Interpreter search ---------------------------------------------------------

class InterpreterResolutionError final : public util::ErrorNode {
 public:
  InterpreterResolutionError(bool isFatal, util::Error err) : IsFatal(isFatal), Err(std::move(err)) {}
  std::string Message() const override;
  bool IsFatal;
  util::Error Err;
};

// Sets EmbeddedPythonHome for `version` and gives the interpreter path:
// "<home>/bin/python3". The home for "3" is the prefix the runtime library
// was built for unless "embedded3" sits in the parent of the program's
// folder.
[[nodiscard]] std::expected<std::string, util::Error> resolvePythonExecPath(const std::string& version,
                                                                            bool allowFailure);
[[nodiscard]] std::expected<std::string, util::Error> pathToBinary(const std::string& name, bool allowFailure);

// The start-up errors published as "pythonInit" / "Errors".
std::vector<std::string> expvarPythonInitErrors();

// ---- Loader -----------------------------------------------------------------------

inline constexpr const char* kPackagedCheckPrefix = "kelvane_checks";

// Whether `name` may name a check: a plain identifier (letters, digits,
// underscores; not starting with a digit).
bool IsPlainCheckName(const std::string& name);

// "pyLoader" / "ConfigureErrors".
std::map<std::string, std::vector<std::string>> expvarConfigureErrors();
void addExpvarConfigureError(const std::string& key, const std::string& errText);

// ---- Python check -----------------------------------------------------------------

// One configured instance of a Python check; also the identity its check
// handler answers with.
class PythonCheck final : public check::Check, public check::handler::CheckIdentifier {
 public:
  // Use NewPythonCheck.
  PythonCheck(std::string name, runbridge_pyobject_s* cls, bool telemetry);
  ~PythonCheck() override;

  void Cancel() override;
  std::string ConfigSource() const override { return source_; }
  util::Error Configure(const integration::Data& instance, const integration::Data& initConfig,
                        const std::string& source) override;
  [[nodiscard]] std::expected<check::SenderStats, util::Error> GetSenderStats() override;
  std::vector<util::Error> GetWarnings() override;
  check::ID ID() const override { return id_; }
  util::Duration Interval() const override { return interval_; }
  bool IsTelemetryEnabled() const override { return telemetry_; }
  util::Error Run() override { return runCheck(true); }
  // One run without the sender's commit.
  util::Error RunSimple() { return runCheck(false); }
  void Stop() override {}
  std::string String() const override { return ModuleName; }
  std::string Version() const override { return version_; }

  void SetVersion(std::string v) { version_ = std::move(v); }

  const std::string ModuleName;

 private:
  util::Error runCheck(bool commit);
  util::Error runCheckLocked(runbridge_s* rb, bool commit);
  std::vector<util::Error> getPythonWarnings(runbridge_s* rb);
  util::Error configureInstance(const std::string& instance, const std::string& initConfig);

  check::ID id_;
  std::string version_;
  runbridge_pyobject_s* instance_ = nullptr;
  runbridge_pyobject_s* class_;
  util::Duration interval_;
  std::vector<util::Error> lastWarnings_;
  std::string source_;
  bool telemetry_;
};

[[nodiscard]] std::expected<std::shared_ptr<PythonCheck>, util::Error> NewPythonCheck(const std::string& name,
                                                                                      runbridge_pyobject_s* cls);

// The instance with "collection_interval" set to `seconds`.
[[nodiscard]] std::expected<std::string, util::Error> setCollectionIntervalToInstanceData(const std::string& instance,
                                                                                          int64_t seconds);

// The hook a worker calls between checks (check::SetBetweenRunsHook): a
// worker whose next check is a Python check keeps the interpreter lock
// from the end of one run to the start of the next; otherwise the lock it
// kept is released.
void BetweenPythonRuns(const check::Check* next);

// Releases scripting references on the finaliser task, one after another.
// Started by Initialize, drained and stopped by Destroy.
void EnqueueFinalizer(std::string checkID, runbridge_pyobject_s* cls, runbridge_pyobject_s* instance);
// Waits until every queued release has run (tests).
void WaitFinalizersForTest();

// ---- Diagnostics ------------------------------------------------------------------

void MemoryTracker(void* ptr, size_t size, runbridge_mem_ops_t op);
struct MemoryTotals {
  int64_t InuseBytes, AllocatedBytes, FreedBytes, Allocations, Frees, UntrackedFrees;
};
MemoryTotals MemoryTotalsForTest();

// Lints the check's source once per process and publishes the outcome as
// the "zephrel.agent.check_ready" gauge.
void reportPy3Warnings(const std::string& checkName, const std::string& path);
[[nodiscard]] std::expected<std::vector<std::string>, util::Error> validatePython3(const std::string& moduleName,
                                                                                   const std::string& path);
std::map<std::string, std::vector<std::string>> expvarPy3Warnings();

// The interpreter the lint runs (by default the one resolved at start-up);
// empty restores it.
void SetLintPythonForTest(std::string path);
// Forgets which checks were linted.
void ResetLintedChecksForTest();
// Receives the recurrent series (name, value, tags) the package would add
// to the aggregator; null restores the aggregator.
using RecurrentSeriesSink = std::function<void(const std::string&, double, const std::vector<std::string>&)>;
void SetRecurrentSeriesSinkForTest(RecurrentSeriesSink sink);

// Starts the lint on a task the package owns and joins at Destroy.
void StartLint(std::string checkName, std::string path);
void WaitLintsForTest();

// Sets the executable folder used to find "embedded3" (tests).
void SetInstallFolderForTest(std::string folder);
// Empties the Python home in use, as at process start.
void ResetPythonHomeForTest();

}  // namespace kelvane::collector::python
