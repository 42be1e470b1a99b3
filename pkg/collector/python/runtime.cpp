// The runtime's life: Initialize, Destroy, the sticky lock and the text
// conversions across the scripting boundary.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/aggregator/aggregator.h"
#include "pkg/collector/python/callbacks.h"
#include "pkg/collector/python/module_probe.h"
#include "pkg/collector/python/python.h"
#include "pkg/collector/python/python_impl.h"
#include "pkg/collector/runner/runner.h"
#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/expvar/expvar.h"
#include "pkg/metrics/series.h"
#include "pkg/util/cache/cache.h"
#include "pkg/util/executable/executable.h"
#include "pkg/util/log/log.h"
#include "pkg/util/mutex.h"
#include "pkg/util/select.h"
#include "pkg/util/thread.h"
#include "pkg/util/thread_annotations.h"
#include "pkg/version/version.h"
#include "runbridge/runbridge_impl.h"

#ifndef KELVANE_PYTHON3_PREFIX
#define KELVANE_PYTHON3_PREFIX "/usr"
#endif
// The interpreter's module path for that prefix, ':'-separated, as the
// build's python3 printed it.
#ifndef KELVANE_PYTHON3_SYS_PATH
#define KELVANE_PYTHON3_SYS_PATH ""
#endif

namespace kelvane::collector::python {

void StartFinalizer();
void StopFinalizer();
void StopLints();
void AddRecurrentSeries(const std::string& name, double value, std::vector<std::string> tags);

namespace {

// Orders Destroy against every take and release of the interpreter lock.
util::SharedMutex destroyMu;
runbridge_s* runtimeHandle GUARDED_BY(destroyMu) = nullptr;
std::atomic<int> locksHeld{0};

util::Mutex stateMu;
std::string embeddedPythonHome GUARDED_BY(stateMu);
std::string embeddedPythonVersion GUARDED_BY(stateMu);
std::string embeddedPythonPath GUARDED_BY(stateMu);
std::string defaultHome2 GUARDED_BY(stateMu);
std::string defaultHome3 GUARDED_BY(stateMu) = KELVANE_PYTHON3_PREFIX;
std::string installFolderForTest GUARDED_BY(stateMu);

// The interpreter itself starts on the first take of the interpreter lock
// (the first Python check loaded), not with the runtime: an agent without
// Python checks never starts it.
enum class Start { kPending, kStarted, kFailed };
util::Mutex startMu;
Start startState GUARDED_BY(startMu) = Start::kPending;
std::atomic<bool> interpreterStarted{false};
util::Error startError GUARDED_BY(startMu);
// A psutil folder asked for before the interpreter started.
std::optional<std::string> pendingPsutilProcPath GUARDED_BY(startMu);
// What Initialize resolved, for the load of the runtime library with the
// first Python check: until then the library (and the interpreter's, which
// it links) is not mapped.
struct PendingLoad {
  std::string version;  // "2" or "3"
  std::string home;
  std::string exe;
  std::vector<std::string> paths;
};
std::optional<PendingLoad> pendingLoad GUARDED_BY(startMu);
// The check folders given to Initialize, for the module probe.
std::vector<std::string> checkFolders GUARDED_BY(startMu);
std::string resolvedHome GUARDED_BY(startMu);
std::atomic<bool> runtimeInitialized{false};

// The interpreter's own thread: it starts the interpreter and, at Destroy,
// finalises it. The interpreter must be finalised on the thread that
// started it (the finalisation waits for the "main" thread of the
// threading module, the thread that started it, to end otherwise); the
// agent's threads that start it (the first load of a check) go on with
// other work, so a thread of its own does both and waits in between.
struct InterpreterTask {
  std::thread thread;
  util::Chan<int> started{1};             // init's answer
  util::Chan<util::Signal> finalize{1};   // Destroy asks
  util::Chan<util::Signal> finalized{1};  // the finalisation has ended
};
std::shared_ptr<InterpreterTask> interpreterTask GUARDED_BY(startMu);
// Closed by AbandonInterpreterStart.
util::Chan<util::Signal>& StartsAbandoned() {
  static util::Chan<util::Signal> abandoned;
  return abandoned;
}
std::function<void()> startHookForTest GUARDED_BY(startMu);

util::SharedMutex initErrorsMu;
std::vector<std::string> initErrors GUARDED_BY(initErrorsMu);

std::string JSONList(const std::vector<std::string>& items);

const bool kPythonInitPublished = [] {
  auto m = std::make_shared<expvar::Map>();
  m->Set("Errors", std::make_shared<expvar::Func>([] { return JSONList(expvarPythonInitErrors()); }));
  (void)expvar::Publish("pythonInit", m);  // best effort: a second copy of the package in a test binary
  return true;
}();

std::string JSONString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string JSONList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); i++) {
    if (i) out += ",";
    out += JSONString(items[i]);
  }
  return out + "]";
}

util::Error addExpvarPythonInitErrors(const std::string& msg) {
  util::WriterLock lock(initErrorsMu);
  initErrors.push_back(msg);
  return util::Error(msg);
}

void SetHandle(runbridge_s* rb) {
  util::WriterLock lock(destroyMu);
  runtimeHandle = rb;
}

// PYTHONPATH would reorder the module search path ahead of the standard
// library; it is dropped unless asked for.
void initializePlatform(const config::Config& cfg) {
  if (!cfg.GetBool("windows_use_pythonpath")) unsetenv("PYTHONPATH");
}

std::string ExecutableFolder() {
  {
    util::MutexLock lock(stateMu);
    if (!installFolderForTest.empty()) return installFolderForTest;
  }
  auto folder = executable::Folder();
  if (folder) return *folder;
  (void)log::Warnf("Error getting executable folder: %v", folder.error());
  (void)log::Warnf("Trying again allowing symlink resolution to fail");
  auto unresolved = executable::FolderAllowSymlinkFailure();
  if (unresolved) return *unresolved;
  (void)log::Warnf("Error getting executable folder w/o symlinks: %v", unresolved.error());
  return "";
}

void sendTelemetry(const std::string& version) {
  std::vector<std::string> tags{"python_version:" + version};
  if (auto v = version::Agent()) {
    tags.push_back("agent_version_major:" + std::to_string(v->Major));
    tags.push_back("agent_version_minor:" + std::to_string(v->Minor));
    tags.push_back("agent_version_patch:" + std::to_string(v->Patch));
  }
  AddRecurrentSeries("kelvane.agent.python.version", 1, std::move(tags));
}

// Registers the callbacks behind the runtime's modules, and the runner's
// way to stop the commands that checks run.
void RegisterCallbacks(runbridge_s* rb) {
  set_cgo_free_cb(rb, &_free);
  RegisterCallbackModules(rb);
  runner::SetTerminateRunningProcessesFunc(&TerminateRunningProcesses);
}

void RecordVersion(std::string version) {
  std::erase(version, '\n');
  {
    util::MutexLock l(stateMu);
    embeddedPythonVersion = version;
  }
  cache::SharedCache().Set(cache::BuildAgentKey("pythonVersion"), version, cache::Cache::kNoExpiration);
}

// The interpreter's version and, once it runs, its module search path.
void RecordPyInfo(runbridge_s* rb) {
  py_info_t* info = get_py_info(rb);
  if (info == nullptr) {
    log::Errorf("Could not query python information: %s", std::string(get_error(rb)));
    return;
  }
  std::string version = info->version ? info->version : "";
  std::erase(version, '\n');
  {
    util::MutexLock l(stateMu);
    embeddedPythonVersion = version;
    if (info->path != nullptr && info->path[0] != '\0') embeddedPythonPath = info->path;
  }
  cache::SharedCache().Set(cache::BuildAgentKey("pythonVersion"), version, cache::Cache::kNoExpiration);
  free_py_info(rb, info);
}

}  // namespace

runbridge_s* RuntimeHandle() {
  util::ReaderLock lock(destroyMu);
  return runtimeHandle;
}

int StickyLocksHeld() { return locksHeld.load(); }

std::string EmbeddedPythonVersion() {
  util::MutexLock lock(stateMu);
  return embeddedPythonVersion;
}
std::string EmbeddedPythonHome() {
  util::MutexLock lock(stateMu);
  return embeddedPythonHome;
}
std::string EmbeddedPythonPath() {
  util::MutexLock lock(stateMu);
  return embeddedPythonPath;
}

std::vector<std::string> expvarPythonInitErrors() {
  util::ReaderLock lock(initErrorsMu);
  return initErrors;
}

void SetInstallFolderForTest(std::string folder) {
  util::MutexLock lock(stateMu);
  installFolderForTest = std::move(folder);
}

void ResetPythonHomeForTest() {
  util::MutexLock lock(stateMu);
  embeddedPythonHome.clear();
}

// ---- Sticky lock ---------------------------------------------------------------

std::expected<stickyLock, util::Error> takeStartedStickyLock() {
  util::ReaderLock lock(destroyMu);
  if (runtimeHandle == nullptr)
    return std::unexpected(util::Error("error acquiring the GIL: runbridge is not initialized"));
  runbridge_gilstate_t st = ensure_gil(runtimeHandle);
  locksHeld.fetch_add(1);
  return stickyLock(runtimeHandle, st);
}

namespace {

util::Error startInterpreterLocked() REQUIRES(startMu);

// Loads the runtime library Initialize prepared, once.
util::Error loadRuntimeLocked() REQUIRES(startMu) {
  if (RuntimeHandle() != nullptr) return {};
  if (!pendingLoad) return util::Error("error acquiring the GIL: runbridge is not initialized");
  PendingLoad load = std::move(*pendingLoad);
  pendingLoad.reset();
  std::unique_ptr<char, void (*)(void*)> home(TrackedCString(load.home), &_free);
  std::unique_ptr<char, void (*)(void*)> exe(TrackedCString(load.exe), &_free);
  char* err = nullptr;
  log::Infof("Loading the Python %s runtime", load.version);
  runbridge_s* rb = load.version == "2" ? make2(home.get(), exe.get(), &err) : make3(home.get(), exe.get(), &err);
  if (rb == nullptr) {
    std::string text = err ? err : "";
    _free(err);
    return addExpvarPythonInitErrors("could not load runtime python for version " + load.version + ": " + text);
  }
  // The runtime keeps a copy of each path.
  for (const auto& p : load.paths) {
    const std::unique_ptr<char, void (*)(void*)> path(TrackedCString(p), &_free);
    (void)add_python_path(rb, path.get());
  }
  RegisterCallbacks(rb);
  SetHandle(rb);
  return {};
}

// Starts the interpreter of the runtime made by Initialize, once. A start
// that failed is not tried again: its error is returned to every caller.
util::Error startInterpreter() {
  if (interpreterStarted.load(std::memory_order_acquire)) return {};
  std::optional<std::string> psutilFolder;
  {
    util::MutexLock lock(startMu);
    if (util::Error err = startInterpreterLocked()) return err;
    psutilFolder = std::exchange(pendingPsutilProcPath, std::nullopt);
  }
  if (psutilFolder) {
    if (util::Error err = SetPythonPsutilProcPath(*psutilFolder)) {
      log::Errorf("Unable to perform additional configuration of the python environment: %v", err);
    }
  }
  return {};
}

util::Error startInterpreterLocked() REQUIRES(startMu) {
  if (startState == Start::kStarted) return {};
  if (startState == Start::kFailed) return startError;
  if (util::Error err = loadRuntimeLocked()) {
    startState = Start::kFailed;
    startError = err;
    log::Errorf("Could not initialize Python: %s", startError);
    return startError;
  }
  runbridge_s* rb = RuntimeHandle();
  if (rb == nullptr) return util::Error("error acquiring the GIL: runbridge is not initialized");
  if (StartsAbandoned().Closed()) {
    startState = Start::kFailed;
    startError = util::Error("the Python interpreter is not started: the agent is stopping");
    return startError;
  }
  log::Infof("Starting the Python interpreter");
  auto task = std::make_shared<InterpreterTask>();
  task->thread = util::StartThread("python-main", [rb, task, hook = startHookForTest] {
    if (hook) hook();
    const int ok = init(rb);
    task->started.Send(ok);
    if (ok != 1) return;
    if (!task->finalize.Recv()) return;
    util::SetCurrentThreadName("python-final");
    destroy(rb);
    task->finalized.Send(util::Signal{});
  });
  // The start is waited for until the agent stops: then the loads waiting
  // here fail, and Destroy finalises the interpreter once it has started.
  int ok = 0;
  bool abandoned = false;
  util::Select()
      .Recv(task->started, [&](std::optional<int> v) { ok = v.value_or(0); })
      .Recv(StartsAbandoned(), [&] { abandoned = true; })
      .Wait();
  interpreterTask = task;
  if (abandoned) {
    startState = Start::kFailed;
    startError = util::Error("the Python interpreter's start was abandoned: the agent is stopping");
    log::Warnf("%v", startError);
    return startError;
  }
  if (ok != 1) task->thread.join();
  if (ok != 1) {
    startState = Start::kFailed;
    startError = addExpvarPythonInitErrors("could not initialize runbridge: " + std::string(get_error(rb)));
    log::Errorf("Could not initialize Python: %s", startError);
    return startError;
  }
  startState = Start::kStarted;
  interpreterStarted.store(true, std::memory_order_release);
  StartFinalizer();
  check::SetBetweenRunsHook(&BetweenPythonRuns);
  if (auto glock = takeStartedStickyLock()) {
    RecordPyInfo(glock->runtime());
    log::Debugf("Python path: %s", EmbeddedPythonPath());
  }
  return {};
}

}  // namespace

bool InterpreterStarted() { return interpreterStarted.load(std::memory_order_acquire); }

bool RuntimeInitialized() { return runtimeInitialized.load(std::memory_order_acquire); }

CheckModuleSearch RuntimeCheckModuleSearch() {
  CheckModuleSearch search;
  if (!RuntimeInitialized()) {
    search.complete = false;
    return search;
  }
  std::string home;
  {
    util::MutexLock lock(startMu);
    search.checkFolders = checkFolders;
    home = resolvedHome;
  }
  search.packageRoots = search.checkFolders;
  const std::string library = runbridge::LibraryPath(home, runbridge::kLibraryThree);
  search.packageRoots.push_back(std::filesystem::path(library).parent_path().string());
  // The interpreter's own path is known for the home it was built for.
  const std::string sysPath = KELVANE_PYTHON3_SYS_PATH;
  if (sysPath.empty() || (!home.empty() && std::filesystem::path(home) != KELVANE_PYTHON3_PREFIX)) {
    search.complete = false;
    return search;
  }
  for (size_t start = 0; start <= sysPath.size();) {
    size_t end = sysPath.find(':', start);
    if (end == std::string::npos) end = sysPath.size();
    std::string folder = sysPath.substr(start, end - start);
    if (!folder.empty()) {
      search.packageRoots.push_back(folder);
      for (auto& added : PthFolders(folder)) search.packageRoots.push_back(std::move(added));
    }
    start = end + 1;
  }
  // Folders of PYTHONPATH, when it is kept (windows_use_pythonpath).
  if (const char* env = std::getenv("PYTHONPATH"); env != nullptr && *env != '\0') {
    std::string extra = env;
    for (size_t start = 0; start <= extra.size();) {
      size_t end = extra.find(':', start);
      if (end == std::string::npos) end = extra.size();
      if (end > start) search.packageRoots.push_back(extra.substr(start, end - start));
      start = end + 1;
    }
  }
  return search;
}

void AbandonInterpreterStart() { (void)StartsAbandoned().Close(); }

void SetInterpreterStartHookForTest(std::function<void()> hook) {
  util::MutexLock lock(startMu);
  startHookForTest = std::move(hook);
}

bool DeferPsutilProcPath(const std::string& folder) {
  util::MutexLock lock(startMu);
  if (startState != Start::kPending) return false;
  pendingPsutilProcPath = folder;
  return true;
}

std::expected<stickyLock, util::Error> newStickyLock() {
  if (util::Error err = startInterpreter()) return std::unexpected(std::move(err));
  return takeStartedStickyLock();
}

stickyLock::stickyLock(stickyLock&& other) noexcept : rb_(other.rb_), gstate_(other.gstate_), held_(other.held_) {
  other.held_ = false;
}

stickyLock::~stickyLock() { unlock(); }

void stickyLock::unlock() {
  if (!held_) return;
  held_ = false;
  util::ReaderLock lock(destroyMu);
  locksHeld.fetch_sub(1);
  // After Destroy the release is skipped.
  if (runtimeHandle != nullptr) release_gil(runtimeHandle, gstate_);
}

util::Error getRunbridgeError() { return getRunbridgeError(RuntimeHandle()); }

util::Error getRunbridgeError(runbridge_s* rb) {
  if (rb == nullptr || has_error(rb) == 0) return {};
  return util::Error(get_error(rb));
}

char* TrackedCString(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text.c_str(), text.size() + 1);
  if (config::Global().GetBool("memtrack_enabled")) MemoryTracker(copy, text.size() + 1, RUNBRIDGE_MEM_ALLOC);
  return copy;
}

std::vector<std::string> cStringArrayToSlice(char** array) {
  std::vector<std::string> out;
  if (array == nullptr) return out;
  for (uint32_t i = 0; array[i] != nullptr; i++) out.emplace_back(array[i]);
  return out;
}

// ---- Interpreter search ---------------------------------------------------------

std::string InterpreterResolutionError::Message() const {
  if (IsFatal) {
    return "Error trying to resolve interpreter path: '" + Err.message() +
           "'. You can set 'allow_python_path_heuristics_failure' to ignore this error.";
  }
  return "Error trying to resolve interpreter path: '" + Err.message() +
         "'. Python's 'multiprocessing' library may fail to work.";
}

std::expected<std::string, util::Error> pathToBinary(const std::string& name, bool allowFailure) {
  auto found = executable::ResolvePath(name);
  if (found) return std::filesystem::absolute(*found).string();
  auto err = util::Error::Make<InterpreterResolutionError>(!allowFailure, found.error());
  log::Errorf("%s", err.message());
  if (allowFailure) return name;
  return std::unexpected(std::move(err));
}

std::expected<std::string, util::Error> resolvePythonExecPath(const std::string& version, bool allowFailure) {
  const std::string folder = ExecutableFolder();
  log::Debugf("Executable folder is %v", folder);
  const std::filesystem::path parent = std::filesystem::path(folder) / "..";
  std::string home;
  {
    util::MutexLock lock(stateMu);
    for (auto [name, defaultHome, label] :
         {std::tuple{"embedded2", &defaultHome2, "2"}, std::tuple{"embedded3", &defaultHome3, "3"}}) {
      const std::string candidate = (parent / name).lexically_normal().string();
      std::error_code ec;
      bool exists = std::filesystem::exists(candidate, ec);
      if (!exists && !ec) {
        // Here an embedded folder is the exception: the runtime library is
        // built against the system's Python, which is the default home. Its
        // absence is worth a line, not a warning; Python 2 is never built.
        if (std::string_view(label) == "3") {
          log::Infof("Relative embedded directory not found for Python %s. Using default: %s", label, *defaultHome);
        }
      } else {
        *defaultHome = candidate;
      }
    }
    if (version == "2") embeddedPythonHome = defaultHome2;
    if (version == "3") embeddedPythonHome = defaultHome3;
    home = embeddedPythonHome;
  }
  log::Infof("Using '%s' as Python home", home);
  if (!home.empty()) return (std::filesystem::path(home) / "bin" / "python3").string();
  (void)log::Warnf("Python home is empty. Inferring interpreter path from binary in path.");
  return pathToBinary("python3", allowFailure);
}

// ---- Start-up and shutdown ---------------------------------------------------------

util::Error Initialize(const std::vector<std::string>& paths) {
  config::Config& cfg = config::Global();
  const std::string pythonVersion = cfg.GetString("python_version");
  const bool allowPathHeuristicsFailure = cfg.GetBool("allow_python_path_heuristics_failure");
  if (cfg.GetBool("memtrack_enabled")) set_memory_tracker_cb(&MemoryTracker);
  initializePlatform(cfg);

  auto pythonBinPath = resolvePythonExecPath(pythonVersion, allowPathHeuristicsFailure);
  if (!pythonBinPath) return pythonBinPath.error();
  log::Debugf("Using '%s' as Python interpreter path", *pythonBinPath);

  // The library is not loaded here: only its version is read (and the
  // library unloaded again). It is loaded with the first Python check, and
  // the interpreter started then.
  const std::string home = EmbeddedPythonHome();
  char* err = nullptr;
  char* version = nullptr;
  if (pythonVersion == "2") {
    log::Infof("Initializing runbridge with Python 2 %s", home);
    version = runtime_version2(home.c_str(), &err);
  } else if (pythonVersion == "3") {
    log::Infof("Initializing runbridge with Python 3 %s", home);
    version = runtime_version3(home.c_str(), &err);
  } else {
    return addExpvarPythonInitErrors("unsuported version of python: " + pythonVersion);
  }
  if (version == nullptr) {
    std::string text = err ? err : "";
    _free(err);
    return addExpvarPythonInitErrors("could not load runtime python for version " + pythonVersion + ": " + text);
  }
  RecordVersion(version);
  _free(version);
  {
    util::MutexLock lock(startMu);
    pendingLoad = PendingLoad{pythonVersion, home, *pythonBinPath, paths};
    checkFolders = paths;
    resolvedHome = home;
  }
  runtimeInitialized.store(true, std::memory_order_release);
  initContainerFilter();
  sendTelemetry(pythonVersion);
  return {};
}

void Destroy() {
  // Releases of the finaliser run while the runtime is still there.
  StopFinalizer();
  StopLints();
  {
    // A runtime whose library was never loaded (no Python check ran): what
    // Initialize prepared is dropped, and no later load happens.
    util::MutexLock lock(startMu);
    if (pendingLoad && RuntimeHandle() == nullptr) {
      pendingLoad.reset();
      if (startState == Start::kPending) startState = Start::kFailed;
      if (!startError) startError = util::Error("error acquiring the GIL: runbridge is not initialized");
      runtimeInitialized.store(false, std::memory_order_release);
      log::Infof("Destroying Python runtime");
      log::Infof("Python runtime destroyed");
      return;
    }
  }
  runbridge_s* rb = nullptr;
  {
    // From here on no lock is taken in the runtime and the releases of the
    // locks still held are skipped.
    util::WriterLock lock(destroyMu);
    if (runtimeHandle == nullptr) {
      (void)log::Warnf("Python runtime already destroyed. Ignoring action.");
      return;
    }
    if (locksHeld.load() > 0) {
      (void)log::Warnf("A Python check still holds the interpreter: skipping its finalization");
    }
    rb = std::exchange(runtimeHandle, nullptr);
  }
  runtimeInitialized.store(false, std::memory_order_release);
  log::Infof("Destroying Python runtime");
  std::shared_ptr<InterpreterTask> task;
  {
    util::MutexLock lock(startMu);
    task = std::exchange(interpreterTask, nullptr);
    if (startState == Start::kPending) startState = Start::kFailed;  // never started now
    if (!startError) startError = util::Error("error acquiring the GIL: runbridge is not initialized");
  }
  if (!task || !task->thread.joinable()) {
    // The interpreter never ran (or failed to start): nothing to finalise.
    destroy(rb);
    log::Infof("Python runtime destroyed");
    return;
  }
  // The interpreter's finalisation runs scripts (exit handlers, the joins
  // of the threads checks started): it gets a deadline and, past it, goes
  // on in the background while the agent ends.
  task->finalize.Send(util::Signal{});
  util::Timer timer = util::RealClock().NewTimer(kFinalizeTimeout);
  bool finished = false;
  util::Select().Recv(task->finalized, [&] { finished = true; }).Recv(timer.C(), [] {}).Wait();
  if (!finished) {
    util::LetGo(task->thread);
    (void)log::Warnf("The Python runtime did not finish its finalization within %v: left in the background",
                     kFinalizeTimeout);
    return;
  }
  task->thread.join();
  log::Infof("Python runtime destroyed");
}

collector::ScriptingRuntimeHooks ScriptingRuntimeHooks() {
  collector::ScriptingRuntimeHooks h;
  h.initialize = [](const std::vector<std::string>& paths) { return Initialize(paths); };
  h.destroy = [] { Destroy(); };
  h.embeddedPythonVersion = [] { return EmbeddedPythonVersion(); };
  h.embeddedPythonHome = [] { return EmbeddedPythonHome(); };
  h.embeddedPythonPath = [] { return EmbeddedPythonPath(); };
  h.setPythonPsutilProcPath = [](const std::string& p) { return SetPythonPsutilProcPath(p); };
  return h;
}

}  // namespace kelvane::collector::python
