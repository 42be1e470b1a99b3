/*
 * Exposes a plain C interface to a Python runtime library that is loaded on demand with dlopen.
 * make2 or make3 finds the library, calls its "create" factory and returns the object, to which
 * the later C functions forward their calls or in which they store callbacks; destroy ends that
 * object through the library's own "destroy" function. One module handle is shared by both make
 * functions, so only one runtime can be active at a time. Text created in this code for the caller
 * is allocated with _malloc, which, like _free, reports to an optional memory tracker.
 */
#include "runbridge/runbridge.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include "runbridge/runbridge_backend.h"
#include "runbridge/runbridge_impl.h"

namespace kelvane::runbridge {
namespace {

// Non-null while a runtime counts as active. LoadLibrary sets it, Make refuses to go on when it is
// set, and destroy looks up its function through it and then clears it.
void* moduleHandle = nullptr;
// Null means allocations are not reported. It is atomic because _malloc and _free can run on one
// thread while another replaces the callback.
std::atomic<runbridge_memory_tracker_cb> memoryTracker{nullptr};

// Guards testFolder, which is written by SetLibraryFolderForTest and read on each lookup in the
// program folder.
std::mutex testFolderMu;
std::string testFolder;

// The folder set for tests wins; otherwise the folder of the running executable is used, whatever
// the working directory is.
std::string ProgramFolder() {
  {
    std::lock_guard lock(testFolderMu);
    if (!testFolder.empty()) return testFolder;
  }
  // With an error code the lookup reports failure through ec instead of throwing, and the current
  // directory is used in its place.
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return ".";
  return exe.parent_path().string();
}

// A C copy of `text` made with _malloc, stored in `*place` when there is
// one.
void StoreError(char** place, const std::string& text) {
  // Callers may pass null when they do not want the text.
  if (place == nullptr) return;
  // The extra byte holds the terminating zero, which the copy below includes. If the allocation
  // fails, the place keeps its earlier value.
  char* copy = static_cast<char*>(_malloc(text.size() + 1));
  if (copy == nullptr) return;
  std::memcpy(copy, text.c_str(), text.size() + 1);
  *place = copy;
}

const char* DlError() {
  // dlerror clears its stored text when it returns it, so this is called once for each failure.
  // The fallback matters because adding a null pointer to a std::string is undefined.
  const char* e = dlerror();
  return e ? e : "unknown error";
}

// Loads the library by absolute path with its symbols global, so that the
// interpreter's extension modules (lib-dynload) resolve libpython's
// symbols; returns its factory or null with the error text stored.
runbridge_create_t LoadLibrary(const std::string& name, const char* home, char** error) {
  // A null home is treated like an empty one and leads to the program folder.
  const std::string path = LibraryPath(home ? home : "", name);
  // RTLD_NOW resolves the symbols at once, so a library with missing ones fails here with an error
  // text and not later in the middle of a call.
  moduleHandle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (moduleHandle == nullptr) {
    StoreError(error, "Unable to open library " + path + ", error code: " + DlError());
    return nullptr;
  }
  // Drops any older error, so that the text stored below belongs to this dlsym call.
  dlerror();
  auto create = reinterpret_cast<runbridge_create_t>(dlsym(moduleHandle, "create"));
  if (create == nullptr) {
    StoreError(error, std::string("Unable to open factory GPA: ") + DlError());
    return nullptr;
  }
  return create;
}

// Shared by make2 and make3. Since both test the same handle, calling one after the other without
// destroy in between gives null and an error text.
runbridge_s* Make(const std::string& name, const char* home, const char* exe, char** error) {
  if (moduleHandle != nullptr) {
    StoreError(error, "Runbridge already initialized!");
    return nullptr;
  }
  runbridge_create_t create = LoadLibrary(name, home, error);
  if (create == nullptr) return nullptr;
  // The library receives the tracker as it is at this moment. One set later reaches _malloc and
  // _free here but does not change the pointer already handed over, so set_memory_tracker_cb
  // belongs before the make call.
  return create(home, exe, memoryTracker.load(std::memory_order_seq_cst));
}

// The version text of the library `name`: loaded apart from the one make3
// keeps (RTLD_LOCAL, its own handle) and unloaded before returning.
char* ProbeVersion(const std::string& name, const char* home, char** error) {
  const std::string path = LibraryPath(home ? home : "", name);
  // Lazy binding is enough to call one function, and local symbols keep this short visit from
  // affecting how other libraries resolve theirs.
  void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    StoreError(error, "Unable to open library " + path + ", error code: " + DlError());
    return nullptr;
  }
  dlerror();
  auto version = reinterpret_cast<runbridge_version_t>(dlsym(handle, "version"));
  // Stays null on failure, which tells the caller to look at the error text.
  char* out = nullptr;
  if (version == nullptr) {
    StoreError(error, std::string("Unable to find the runtime's version: ") + DlError());
  } else {
    const char* text = version();
    // StoreError serves here as a general copy helper. The copy must be made before dlclose,
    // because the text may live in the library's own memory and vanish with it.
    StoreError(&out, text ? text : "");
  }
  dlclose(handle);
  return out;
}

}  // namespace

// Prefers lib/name under the home folder and falls back to the program folder. With home "/opt/py"
// and name "x.so" it tries /opt/py/lib/x.so first. The fallback is not checked for existence; a
// missing file shows up as a dlopen error that names the path.
std::string LibraryPath(const std::string& home, const std::string& name) {
  if (!home.empty()) {
    std::error_code ec;
    auto inHome = std::filesystem::path(home) / "lib" / name;
    // Symbolic links are followed, so a link to a regular file counts. Any lookup error gives
    // false and leads to the fallback.
    if (std::filesystem::is_regular_file(inHome, ec)) return inHome.string();
  }
  return (std::filesystem::path(ProgramFolder()) / name).string();
}

// Replaces the program folder in later lookups; an empty folder restores the normal one. A library
// found under the home folder still comes first.
void SetLibraryFolderForTest(std::string folder) {
  std::lock_guard lock(testFolderMu);
  testFolder = std::move(folder);
}

}  // namespace kelvane::runbridge

namespace rb = kelvane::runbridge;

extern "C" {

// Returns null on failure, with a text in *error if error is not null. The caller owns that text
// and gives it back through _free or runbridge_free.
runbridge_s* make3(const char* pythonHome, const char* pythonExe, char** error) {
  return rb::Make(rb::kLibraryThree, pythonHome, pythonExe, error);
}

runbridge_s* make2(const char* pythonHome, const char* pythonExe, char** error) {
  return rb::Make(rb::kLibraryTwo, pythonHome, pythonExe, error);
}

// Leaves the shared handle alone, so it works before make3, after it or without it. The returned
// text belongs to the caller and was made with _malloc.
char* runtime_version3(const char* pythonHome, char** error) {
  return rb::ProbeVersion(rb::kLibraryThree, pythonHome, error);
}

char* runtime_version2(const char* pythonHome, char** error) {
  return rb::ProbeVersion(rb::kLibraryTwo, pythonHome, error);
}

void destroy(runbridge_s* obj) {
  // Without an active runtime there is nothing to look up, so a second destroy in a row does
  // nothing.
  if (rb::moduleHandle == nullptr) return;
  dlerror();
  auto destroyFn = reinterpret_cast<runbridge_destroy_t>(dlsym(rb::moduleHandle, "destroy"));
  // On this path the handle stays set, so the runtime still counts as active and a new make call
  // is refused.
  if (destroyFn == nullptr) {
    std::fprintf(stderr, "Unable to open 'three' destructor: %s\n", rb::DlError());
    return;
  }
  // The object is released by the library that created it, not by a delete on this side.
  destroyFn(obj);
  // The library stays loaded: the interpreter's extension modules cannot
  // be unloaded safely.
  rb::moduleHandle = nullptr;
}

// From here on, calls are passed to the object, which must be a non-null result of make2 or make3
// that has not been destroyed. Results of type bool become 1 or 0 for C callers.
int init(runbridge_s* r) { return r->Init() ? 1 : 0; }
int add_python_path(runbridge_s* r, const char* path) { return r->AddPythonPath(path) ? 1 : 0; }
// The returned state has to be kept and handed to release_gil, which uses it to undo this call.
runbridge_gilstate_t ensure_gil(runbridge_s* r) { return r->GILEnsure(); }
void release_gil(runbridge_s* r, runbridge_gilstate_t state) { r->GILRelease(state); }

int get_class(runbridge_s* r, const char* name, runbridge_pyobject_s** pyModule, runbridge_pyobject_s** pyClass) {
  return r->GetClass(name, pyModule, pyClass) ? 1 : 0;
}
int get_attr_string(runbridge_s* r, runbridge_pyobject_s* obj, const char* attrName, char** value) {
  return r->GetAttrString(obj, attrName, value) ? 1 : 0;
}
int get_check(runbridge_s* r, runbridge_pyobject_s* pyClass, const char* initConfig, const char* instance,
              const char* checkID, const char* checkName, runbridge_pyobject_s** check) {
  // The null argument is the agent configuration: this form has none to pass on.
  return r->GetCheck(pyClass, initConfig, instance, checkID, checkName, nullptr, check) ? 1 : 0;
}
int get_check_deprecated(runbridge_s* r, runbridge_pyobject_s* pyClass, const char* initConfig, const char* instance,
                         const char* agentConfig, const char* checkID, const char* checkName,
                         runbridge_pyobject_s** check) {
  // A null agent configuration becomes an empty text, so GetCheck can still tell this call from
  // get_check, which passes null in that place.
  return r->GetCheck(pyClass, initConfig, instance, checkID, checkName, agentConfig ? agentConfig : "", check) ? 1 : 0;
}
char* run_check(runbridge_s* r, runbridge_pyobject_s* check) { return r->RunCheck(check); }
void cancel_check(runbridge_s* r, runbridge_pyobject_s* check) { r->CancelCheck(check); }
char** get_checks_warnings(runbridge_s* r, runbridge_pyobject_s* check) { return r->GetCheckWarnings(check); }
void runbridge_decref(runbridge_s* r, runbridge_pyobject_s* obj) { r->Decref(obj); }
void runbridge_incref(runbridge_s* r, runbridge_pyobject_s* obj) { r->Incref(obj); }
void set_module_attr_string(runbridge_s* r, char* module, char* attr, char* value) {
  r->SetModuleAttrString(module, attr, value);
}
py_info_t* get_py_info(runbridge_s* r) { return r->GetPyInfo(); }
// Takes back the structure from get_py_info; the object that made it also frees it.
void free_py_info(runbridge_s* r, py_info_t* info) { r->FreePyInfo(info); }
int run_simple_string(runbridge_s* r, const char* code) { return r->RunSimpleString(code) ? 1 : 0; }
runbridge_pyobject_s* get_none(runbridge_s* r) { return r->GetNone(); }
char* get_integration_list(runbridge_s* r) { return r->GetIntegrationList(); }
char* get_interpreter_memory_usage(runbridge_s* r) { return r->GetInterpreterMemoryUsage(); }

int has_error(const runbridge_s* r) { return r->HasError() ? 1 : 0; }
const char* get_error(runbridge_s* r) { return r->GetError(); }
void clear_error(runbridge_s* r) { r->ClearError(); }

void* _malloc(size_t sz) {
  void* p = std::malloc(sz);
  runbridge_memory_tracker_cb cb = rb::memoryTracker.load(std::memory_order_seq_cst);
  // Only successful allocations are reported, after the fact, with the address and the requested
  // size. The callback runs on the allocating thread.
  if (p != nullptr && cb != nullptr) cb(p, sz, RUNBRIDGE_MEM_ALLOC);
  return p;
}

// The free is reported before the block goes back to the C library: once
// it is back, another thread may be handed the same address and report its
// allocation, which a late report of this free would then erase.
void _free(void* ptr) {
  // The callback is read once into a local, so the null test and the call use the same pointer
  // even if another thread replaces it in between.
  runbridge_memory_tracker_cb cb = rb::memoryTracker.load(std::memory_order_seq_cst);
  // The size is not known here and is passed as 0; a tracker has to remember it from the
  // allocation report by address.
  if (ptr != nullptr && cb != nullptr) cb(ptr, 0, RUNBRIDGE_MEM_FREE);
  std::free(ptr);
}

void runbridge_free(runbridge_s*, void* ptr) {
  // The object is not used, so memory from _malloc can be released here even after the runtime
  // object is gone.
  if (ptr != nullptr) _free(ptr);
}

// Null switches reporting off. Blocks allocated before a tracker was set are still reported when
// freed, so a tracker has to cope with addresses it has not seen.
void set_memory_tracker_cb(runbridge_memory_tracker_cb cb) { rb::memoryTracker.store(cb, std::memory_order_seq_cst); }

// This callback and the log callback go through methods of the object, while the setters after
// them write straight into its callbacks table.
void set_cgo_free_cb(runbridge_s* r, cb_cgo_free_t cb) { r->SetCgoFreeCb(cb); }
void set_log_cb(runbridge_s* r, cb_log_t cb) { r->SetLogCb(cb); }
// The table belongs to this one object, so an object made after destroy needs its callbacks
// registered again.
void set_submit_metric_cb(runbridge_s* r, cb_submit_metric_t cb) { r->callbacks.submitMetric = cb; }
void set_submit_service_check_cb(runbridge_s* r, cb_submit_service_check_t cb) { r->callbacks.submitServiceCheck = cb; }
void set_submit_event_cb(runbridge_s* r, cb_submit_event_t cb) { r->callbacks.submitEvent = cb; }
void set_submit_histogram_bucket_cb(runbridge_s* r, cb_submit_histogram_bucket_t cb) {
  r->callbacks.submitHistogramBucket = cb;
}
void set_submit_event_platform_event_cb(runbridge_s* r, cb_submit_event_platform_event_t cb) {
  r->callbacks.submitEventPlatformEvent = cb;
}
// Seven slots share the type cb_get_text_t: version, headers, hostname, cluster name, pid, create
// time and connection info. The compiler cannot notice a callback stored in the wrong one of them,
// so check the slot name when editing these setters.
void set_get_version_cb(runbridge_s* r, cb_get_text_t cb) { r->callbacks.getVersion = cb; }
void set_get_config_cb(runbridge_s* r, cb_get_config_t cb) { r->callbacks.getConfig = cb; }
void set_headers_cb(runbridge_s* r, cb_get_text_t cb) { r->callbacks.headers = cb; }
void set_get_hostname_cb(runbridge_s* r, cb_get_text_t cb) { r->callbacks.getHostname = cb; }
void set_tracemalloc_enabled_cb(runbridge_s* r, cb_tracemalloc_enabled_t cb) { r->callbacks.tracemallocEnabled = cb; }
void set_get_clustername_cb(runbridge_s* r, cb_get_text_t cb) { r->callbacks.getClustername = cb; }
void set_get_pid_cb(runbridge_s* r, cb_get_text_t cb) { r->callbacks.getPid = cb; }
void set_get_create_time_cb(runbridge_s* r, cb_get_text_t cb) { r->callbacks.getCreateTime = cb; }
void set_set_check_metadata_cb(runbridge_s* r, cb_set_check_metadata_t cb) { r->callbacks.setCheckMetadata = cb; }
void set_set_external_tags_cb(runbridge_s* r, cb_set_external_tags_t cb) { r->callbacks.setExternalTags = cb; }
void set_get_subprocess_output_cb(runbridge_s* r, cb_get_subprocess_output_t cb) {
  r->callbacks.getSubprocessOutput = cb;
}
void set_tags_cb(runbridge_s* r, cb_tags_t cb) { r->callbacks.tags = cb; }
void set_get_connection_info_cb(runbridge_s* r, cb_get_text_t cb) { r->callbacks.getConnectionInfo = cb; }
void set_is_excluded_cb(runbridge_s* r, cb_is_excluded_t cb) { r->callbacks.isExcluded = cb; }
void set_write_persistent_cache_cb(runbridge_s* r, cb_write_persistent_cache_t cb) {
  r->callbacks.writePersistentCache = cb;
}
void set_read_persistent_cache_cb(runbridge_s* r, cb_read_persistent_cache_t cb) {
  r->callbacks.readPersistentCache = cb;
}
void set_obfuscate_sql_cb(runbridge_s* r, cb_obfuscate_sql_t cb) { r->callbacks.obfuscateSql = cb; }
void set_obfuscate_sql_exec_plan_cb(runbridge_s* r, cb_obfuscate_sql_exec_plan_t cb) {
  r->callbacks.obfuscateSqlExecPlan = cb;
}
void set_get_process_start_time_cb(runbridge_s* r, cb_get_process_start_time_t cb) {
  r->callbacks.getProcessStartTime = cb;
}
void set_submit_component_cb(runbridge_s* r, cb_submit_component_t cb) { r->callbacks.submitComponent = cb; }
void set_submit_relation_cb(runbridge_s* r, cb_submit_relation_t cb) { r->callbacks.submitRelation = cb; }
// The start and stop setters take the same callback type, so swapping the two slots would still
// compile. The health snapshot pair further down uses two separate types.
void set_submit_start_snapshot_cb(runbridge_s* r, cb_submit_snapshot_t cb) { r->callbacks.submitStartSnapshot = cb; }
void set_submit_stop_snapshot_cb(runbridge_s* r, cb_submit_snapshot_t cb) { r->callbacks.submitStopSnapshot = cb; }
void set_submit_delete_cb(runbridge_s* r, cb_submit_delete_t cb) { r->callbacks.submitDelete = cb; }
void set_submit_topology_event_cb(runbridge_s* r, cb_submit_topology_event_t cb) {
  r->callbacks.submitTopologyEvent = cb;
}
void set_submit_health_check_data_cb(runbridge_s* r, cb_submit_health_check_data_t cb) {
  r->callbacks.submitHealthCheckData = cb;
}
void set_submit_health_start_snapshot_cb(runbridge_s* r, cb_submit_health_start_snapshot_t cb) {
  r->callbacks.submitHealthStartSnapshot = cb;
}
void set_submit_health_stop_snapshot_cb(runbridge_s* r, cb_submit_health_stop_snapshot_t cb) {
  r->callbacks.submitHealthStopSnapshot = cb;
}
void set_submit_raw_metrics_data_cb(runbridge_s* r, cb_submit_raw_metrics_data_t cb) {
  r->callbacks.submitRawMetricsData = cb;
}
// Start and stop share a type that differs from the one for discard.
void set_start_transaction_cb(runbridge_s* r, cb_check_id_t cb) { r->callbacks.startTransaction = cb; }
void set_stop_transaction_cb(runbridge_s* r, cb_check_id_t cb) { r->callbacks.stopTransaction = cb; }
void set_discard_transaction_cb(runbridge_s* r, cb_discard_transaction_t cb) { r->callbacks.discardTransaction = cb; }
// Transaction state and plain state use the same callback type but separate slots, so registering
// one leaves the other unset.
void set_transaction_state_cb(runbridge_s* r, cb_set_state_t cb) { r->callbacks.setTransactionState = cb; }
void set_state_cb(runbridge_s* r, cb_set_state_t cb) { r->callbacks.setState = cb; }
void set_get_state_cb(runbridge_s* r, cb_get_state_t cb) { r->callbacks.getState = cb; }

}  // extern "C"
