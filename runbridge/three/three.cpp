// The scripting runtime library: runbridge's backend object over an
// embedded CPython 3 interpreter. Built as libzephrel-agent-three.so and
// loaded by runbridge (make3); it reaches the agent only through the
// callbacks registered with it.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <dlfcn.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "runbridge/runbridge_backend.h"
#include "runbridge/three/modules.h"
#include "runbridge/three/runtime_helper_py.h"

namespace {

const char* kHelperModule = "_kelvane_runtime";

// CPython cannot reliably start again in a process where it was finalised
// (extension modules keep state across); a second start is refused.
std::atomic<bool> finalizedOnce{false};

PyObject* AsPy(runbridge_pyobject_s* o) { return reinterpret_cast<PyObject*>(o); }
runbridge_pyobject_s* AsRb(PyObject* o) { return reinterpret_cast<runbridge_pyobject_s*>(o); }

// The folder this library was loaded from: the kelvane_checks package
// ships beside it.
std::string LibraryFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&LibraryFolder), &info) == 0 || info.dli_fname == nullptr) return "";
  return std::filesystem::path(info.dli_fname).parent_path().string();
}

#if defined(__SANITIZE_ADDRESS__)
// In a build with the leak check, the interpreter's arenas (its threads'
// frame stacks: PYTHONMALLOC=malloc, sanitizer-env.sh, moves only the
// objects) are malloc'd blocks the check takes as roots: it scans them, as
// it does not scan mmap'd memory, and never reports them. Without that an
// object only a running frame holds, as a check still running when the
// process ends does, would be reported as leaked, and so would the frame
// stacks of the threads the interpreter's finalization forgets.
void KeepFrameStacksVisible() {
  static PyObjectArenaAllocator arenas{nullptr,
                                       [](void*, size_t size) {
                                         void* p = std::malloc(size);
                                         if (p != nullptr) __lsan_ignore_object(p);
                                         return p;
                                       },
                                       [](void*, void* p, size_t) { std::free(p); }};
  PyObject_SetArenaAllocator(&arenas);
}
#else
void KeepFrameStacksVisible() {}
#endif

class Three final : public runbridge_s {
 public:
  Three(const char* home, const char* pythonExe, runbridge_memory_tracker_cb tracker)
      : home_(home ? home : ""), pythonExe_(pythonExe ? pythonExe : ""), tracker_(tracker) {}

  ~Three() override = default;

  // Finalises the interpreter; false when a task still runs in it, which
  // is then left as it is (the process is ending) and so is this object,
  // which that task still uses.
  bool Finalize() {
    if (!initialized_) return true;
    if (holders_.load() > 0) {
      std::fprintf(stderr, "scripting runtime: %d task(s) still hold the interpreter; skipping its finalization\n",
                   holders_.load());
      return false;
    }
    PyGILState_Ensure();
    Py_XDECREF(helper_);
    Py_FinalizeEx();
    finalizedOnce.store(true);
    initialized_ = false;
    return true;
  }

  bool Init() override {
    if (initialized_) {
      SetError("the interpreter is already initialized");
      return false;
    }
    if (finalizedOnce.load()) {
      SetError("the interpreter was finalized in this process and cannot start again");
      return false;
    }
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    // The home is set explicitly: neither PYTHONHOME nor another python3
    // on PATH decides where the standard library comes from.
    config.install_signal_handlers = 0;
    config.user_site_directory = 0;
    config.safe_path = 1;
    config.parse_argv = 0;
    // Without a home the interpreter would take PYTHONHOME or search
    // around the executable: the prefix this library was built for is used.
    if (!SetConfigString(&config, &config.home, home_.empty() ? std::string(KELVANE_PYTHON3_PREFIX) : home_) ||
        !SetConfigString(&config, &config.program_name, pythonExe_) ||
        !SetConfigString(&config, &config.executable, pythonExe_)) {
      PyConfig_Clear(&config);
      return false;
    }
    if (!AppendCallbackModules(this, cgoFree_, log_)) {
      PyConfig_Clear(&config);
      SetError("could not register the agent's modules with the interpreter");
      return false;
    }
    KeepFrameStacksVisible();
    PyStatus status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) {
      SetError(std::string("could not initialize the interpreter: ") + (status.err_msg ? status.err_msg : "") +
               (status.func ? std::string(" (") + status.func + ")" : ""));
      return false;
    }
    initialized_ = true;
    // The threading module takes the thread that imports it first for the
    // main thread, whose end the finalisation waits for: imported here, on
    // the thread that starts and later finalises the interpreter, and not
    // by the first check on one of the agent's threads (which never end
    // while the interpreter runs).
    PyObject* threading = PyImport_ImportModule("threading");
    if (threading == nullptr) PyErr_Clear();
    Py_XDECREF(threading);
    bool ok = LoadHelper();
    // The agent's tasks take the interpreter lock through ensure_gil.
    PyEval_SaveThread();
    return ok;
  }

  bool AddPythonPath(const char* path) override {
    if (!initialized_) {
      pendingPaths_.emplace_back(path ? path : "");
      return true;
    }
    return CallHelperVoid("add_check_path", path ? path : "");
  }

  runbridge_gilstate_t GILEnsure() override {
    PyGILState_STATE state = PyGILState_Ensure();
    // The first time on a thread, one more (never released) hold keeps the
    // thread's interpreter state alive between calls: otherwise each
    // release deletes it and the next call builds it again (a new thread
    // state and frame stack per check run).
    thread_local bool pinned = false;
    if (!pinned) {
      (void)PyGILState_Ensure();
      pinned = true;
    }
    holders_.fetch_add(1);
    return static_cast<runbridge_gilstate_t>(state);
  }

  void GILRelease(runbridge_gilstate_t state) override {
    holders_.fetch_sub(1);
    PyGILState_Release(static_cast<PyGILState_STATE>(state));
  }

  bool GetClass(const char* name, runbridge_pyobject_s** pyModule, runbridge_pyobject_s** pyClass) override {
    if (!Ready()) return false;
    PyObject* result = CallHelper("load_check_class", Py_BuildValue("(s)", name ? name : ""));
    if (result == nullptr) return false;
    PyObject* module = PyTuple_GetItem(result, 0);
    PyObject* cls = PyTuple_GetItem(result, 1);
    Py_INCREF(module);
    Py_INCREF(cls);
    Py_DECREF(result);
    *pyModule = AsRb(module);
    *pyClass = AsRb(cls);
    return true;
  }

  bool GetAttrString(runbridge_pyobject_s* obj, const char* attrName, char** value) override {
    if (obj == nullptr) {
      SetError("get_attr_string: no object");
      return false;
    }
    PyObject* attr = PyObject_GetAttrString(AsPy(obj), attrName ? attrName : "");
    if (attr == nullptr) {
      SetPythonError();
      return false;
    }
    bool ok = false;
    if (PyUnicode_Check(attr)) {
      ok = CopyUnicode(attr, value);
    } else {
      SetError(std::string("attribute '") + attrName + "' is not a string");
    }
    Py_DECREF(attr);
    return ok;
  }

  bool GetCheck(runbridge_pyobject_s* pyClass, const char* initConfig, const char* instance, const char* checkID,
                const char* checkName, const char* agentConfig, runbridge_pyobject_s** check) override {
    if (!Ready()) return false;
    PyObject* agent = agentConfig ? PyUnicode_FromString(agentConfig) : Py_NewRef(Py_None);
    if (agent == nullptr) {
      SetPythonError();
      return false;
    }
    // make_check(cls, init_config, instance, check_id, check_name, agent_config)
    PyObject* args = Py_BuildValue("(OssssN)", AsPy(pyClass), initConfig ? initConfig : "", instance ? instance : "",
                                   checkID ? checkID : "", checkName ? checkName : "", agent);
    PyObject* result = CallHelper("make_check", args);
    if (result == nullptr) return false;
    *check = AsRb(result);
    return true;
  }

  char* RunCheck(runbridge_pyobject_s* check) override {
    if (check == nullptr) {
      SetError("run_check: no check");
      return nullptr;
    }
    PyObject* result = PyObject_CallMethod(AsPy(check), "run", nullptr);
    if (result == nullptr) {
      SetPythonError();
      return nullptr;
    }
    char* text = nullptr;
    if (!PyUnicode_Check(result)) {
      SetError("the check's run() did not return a string");
    } else {
      (void)CopyUnicode(result, &text);
    }
    Py_DECREF(result);
    return text;
  }

  void CancelCheck(runbridge_pyobject_s* check) override {
    if (check == nullptr) return;
    PyObject* result = PyObject_CallMethod(AsPy(check), "cancel", nullptr);
    if (result == nullptr) {
      SetPythonError();
      return;
    }
    Py_DECREF(result);
  }

  char** GetCheckWarnings(runbridge_pyobject_s* check) override {
    if (check == nullptr) {
      SetError("get_checks_warnings: no check");
      return nullptr;
    }
    PyObject* list = PyObject_CallMethod(AsPy(check), "get_warnings", nullptr);
    if (list == nullptr) {
      SetPythonError();
      return nullptr;
    }
    PyObject* seq = PySequence_Fast(list, "the check's warnings are not a list");
    Py_DECREF(list);
    if (seq == nullptr) {
      SetPythonError();
      return nullptr;
    }
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    auto** out = static_cast<char**>(Malloc(sizeof(char*) * (n + 1)));
    if (out == nullptr) {
      Py_DECREF(seq);
      SetError("out of memory");
      return nullptr;
    }
    Py_ssize_t j = 0;
    for (Py_ssize_t i = 0; i < n; i++) {
      PyObject* s = PyObject_Str(PySequence_Fast_GET_ITEM(seq, i));
      if (s == nullptr) {
        PyErr_Clear();
        continue;
      }
      char* text = nullptr;
      if (CopyUnicode(s, &text)) out[j++] = text;
      Py_DECREF(s);
    }
    out[j] = nullptr;
    Py_DECREF(seq);
    return out;
  }

  void Decref(runbridge_pyobject_s* obj) override { Py_XDECREF(AsPy(obj)); }
  void Incref(runbridge_pyobject_s* obj) override { Py_XINCREF(AsPy(obj)); }

  void SetModuleAttrString(const char* module, const char* attr, const char* value) override {
    PyObject* mod = PyImport_ImportModule(module ? module : "");
    if (mod == nullptr) {
      SetPythonError();
      return;
    }
    PyObject* v = PyUnicode_FromString(value ? value : "");
    if (v == nullptr || PyObject_SetAttrString(mod, attr ? attr : "", v) != 0) SetPythonError();
    Py_XDECREF(v);
    Py_DECREF(mod);
  }

  py_info_t* GetPyInfo() override {
    auto* info = static_cast<py_info_t*>(Malloc(sizeof(py_info_t)));
    if (info == nullptr) {
      SetError("out of memory");
      return nullptr;
    }
    info->version = Py_GetVersion();
    info->path = nullptr;
    if (!initialized_) {
      // Before the interpreter starts only its version is known.
      info->path = static_cast<char*>(Malloc(1));
      if (info->path == nullptr) {
        SetError("out of memory");
        Free(info);
        return nullptr;
      }
      info->path[0] = '\0';
      return info;
    }
    PyObject* path = PySys_GetObject("path");  // borrowed
    PyObject* text = path ? PyObject_Str(path) : nullptr;
    if (text == nullptr || !CopyUnicode(text, &info->path)) {
      if (PyErr_Occurred()) SetPythonError();
      Py_XDECREF(text);
      Free(info);
      return nullptr;
    }
    Py_DECREF(text);
    return info;
  }

  void FreePyInfo(py_info_t* info) override {
    if (info == nullptr) return;
    Free(info->path);
    Free(info);
  }

  bool RunSimpleString(const char* code) override { return PyRun_SimpleString(code ? code : "") == 0; }

  runbridge_pyobject_s* GetNone() override { return AsRb(Py_None); }

  char* GetIntegrationList() override { return CallHelperText("integration_list"); }
  char* GetInterpreterMemoryUsage() override { return CallHelperText("memory_usage"); }

  void SetCgoFreeCb(cb_cgo_free_t cb) override { cgoFree_ = cb; }
  void SetLogCb(cb_log_t cb) override { log_ = cb; }

 private:
  bool SetConfigString(PyConfig* config, wchar_t** field, const std::string& value) {
    if (value.empty()) return true;
    PyStatus status = PyConfig_SetBytesString(config, field, value.c_str());
    if (PyStatus_Exception(status)) {
      SetError(std::string("could not set the interpreter configuration: ") + (status.err_msg ? status.err_msg : ""));
      return false;
    }
    return true;
  }

  // Runs the helper source as module _kelvane_runtime, then adds the
  // library's folder (the kelvane_checks package) and the paths given
  // before init.
  bool LoadHelper() {
    PyObject* code = Py_CompileString(kRuntimeHelperSource, "<kelvane runtime>", Py_file_input);
    if (code == nullptr) {
      SetPythonError();
      return false;
    }
    helper_ = PyImport_ExecCodeModule(kHelperModule, code);
    Py_DECREF(code);
    if (helper_ == nullptr) {
      SetPythonError();
      return false;
    }
    std::string own = LibraryFolder();
    if (!own.empty() && !InsertSysPath(own)) return false;
    for (const auto& p : pendingPaths_) {
      if (!CallHelperVoid("add_check_path", p)) return false;
    }
    pendingPaths_.clear();
    return true;
  }

  bool InsertSysPath(const std::string& folder) {
    PyObject* path = PySys_GetObject("path");
    PyObject* item = PyUnicode_FromString(folder.c_str());
    bool ok = path != nullptr && item != nullptr && PyList_Insert(path, 0, item) == 0;
    Py_XDECREF(item);
    if (!ok) SetPythonError();
    return ok;
  }

  bool Ready() {
    if (helper_ != nullptr) return true;
    SetError("the interpreter is not initialized");
    return false;
  }

  // Calls a helper function with `args` (a new tuple, consumed).
  PyObject* CallHelper(const char* fn, PyObject* args) {
    if (args == nullptr) {
      SetPythonError();
      return nullptr;
    }
    PyObject* f = helper_ ? PyObject_GetAttrString(helper_, fn) : nullptr;
    if (f == nullptr) {
      Py_DECREF(args);
      if (PyErr_Occurred()) {
        SetPythonError();
      } else {
        SetError("the interpreter is not initialized");
      }
      return nullptr;
    }
    PyObject* result = PyObject_Call(f, args, nullptr);
    Py_DECREF(f);
    Py_DECREF(args);
    if (result == nullptr) SetPythonError();
    return result;
  }

  bool CallHelperVoid(const char* fn, const std::string& arg) {
    PyObject* r = CallHelper(fn, Py_BuildValue("(s)", arg.c_str()));
    Py_XDECREF(r);
    return r != nullptr;
  }

  char* CallHelperText(const char* fn) {
    if (!Ready()) return nullptr;
    PyObject* r = CallHelper(fn, PyTuple_New(0));
    if (r == nullptr) return nullptr;
    char* text = nullptr;
    if (!PyUnicode_Check(r) || !CopyUnicode(r, &text)) {
      if (PyErr_Occurred()) {
        SetPythonError();
      } else {
        SetError(std::string(fn) + " did not return a string");
      }
    }
    Py_DECREF(r);
    return text;
  }

  // Memory handed to the agent: the agent frees it with runbridge_free,
  // which reports the free to the memory tracker.
  void* Malloc(size_t size) {
    void* p = std::malloc(size);
    if (p != nullptr && tracker_ != nullptr) tracker_(p, size, RUNBRIDGE_MEM_ALLOC);
    return p;
  }
  // Reported before the address can be handed out again (see runbridge's
  // _free).
  void Free(void* p) {
    if (p != nullptr && tracker_ != nullptr) tracker_(p, 0, RUNBRIDGE_MEM_FREE);
    std::free(p);
  }

  bool CopyUnicode(PyObject* s, char** out) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(s, &size);
    if (utf8 == nullptr) {
      SetPythonError();
      return false;
    }
    char* copy = static_cast<char*>(Malloc(size + 1));
    if (copy == nullptr) {
      SetError("out of memory");
      return false;
    }
    std::memcpy(copy, utf8, size + 1);
    *out = copy;
    return true;
  }

  // The pending Python exception, with its traceback, as the error state.
  void SetPythonError() {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    if (type == nullptr) {
      SetError("unknown error");
      return;
    }
    PyErr_NormalizeException(&type, &value, &tb);
    std::string text;
    if (helper_ != nullptr) {
      PyObject* r =
          PyObject_CallMethod(helper_, "format_exception", "OOO", type, value ? value : Py_None, tb ? tb : Py_None);
      if (r != nullptr && PyUnicode_Check(r)) {
        const char* t = PyUnicode_AsUTF8(r);
        if (t != nullptr) text = t;
      }
      Py_XDECREF(r);
      PyErr_Clear();
    }
    if (text.empty() && value != nullptr) {
      PyObject* s = PyObject_Str(value);
      const char* t = s ? PyUnicode_AsUTF8(s) : nullptr;
      if (t != nullptr) text = t;
      Py_XDECREF(s);
      PyErr_Clear();
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    SetError(text.empty() ? std::string("unknown error") : text);
  }

  const std::string home_;
  const std::string pythonExe_;
  const runbridge_memory_tracker_cb tracker_;
  bool initialized_ = false;
  PyObject* helper_ = nullptr;
  std::vector<std::string> pendingPaths_;
  // Tasks between ensure_gil and release_gil.
  std::atomic<int> holders_{0};
  cb_cgo_free_t cgoFree_ = nullptr;
  cb_log_t log_ = nullptr;
};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) runbridge_s* create(const char* home, const char* pythonExe,
                                                           runbridge_memory_tracker_cb tracker) {
  return new Three(home, pythonExe, tracker);
}

__attribute__((visibility("default"))) void destroy(runbridge_s* rb) {
  auto* three = static_cast<Three*>(rb);
  if (three != nullptr && three->Finalize()) delete three;
}

// The interpreter's version, asked before anything is created.
__attribute__((visibility("default"))) const char* version() { return Py_GetVersion(); }

}  // extern "C"
