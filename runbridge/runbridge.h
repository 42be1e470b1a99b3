// runbridge: the C interface between the agent and the scripting runtime
// library (libzephrel-agent-three.so), which embeds the Python interpreter.
// runbridge loads the library, creates its backend object through the
// library's factory and forwards every call to it; it also owns the
// allocator pair through which memory crosses the boundary.
//
//   char* err = nullptr;
//   runbridge_s* rb = make3("/usr", "/usr/bin/python3", &err);   // null: see err, free it with _free
//   if (!init(rb)) printf("%s\n", get_error(rb));
//   runbridge_gilstate_t st = ensure_gil(rb);
//   ... scripting calls ...
//   release_gil(rb, st);
//   destroy(rb);
//
// Texts and arrays that the runtime hands back are freed with
// runbridge_free; texts passed as arguments stay the caller's. Results of
// the 1/0 kind are exactly 1 or 0; a failing operation leaves its reason
// in the object's error state (has_error, get_error).
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct runbridge_s runbridge_s;
typedef struct runbridge_pyobject_s runbridge_pyobject_s;
typedef uint32_t runbridge_gilstate_t;
typedef uint32_t runbridge_mem_ops_t;

enum { RUNBRIDGE_MEM_ALLOC = 0, RUNBRIDGE_MEM_FREE = 1 };

typedef struct py_info_s {
  const char* version;
  char* path;
} py_info_t;

typedef void (*runbridge_memory_tracker_cb)(void* ptr, size_t size, runbridge_mem_ops_t op);
// The free function the runtime calls on every text a callback hands it.
typedef void (*cb_cgo_free_t)(void* ptr);
// A log line from a script: message, numeric level (as the agent's log).
typedef void (*cb_log_t)(char* message, int level);

// The library's exports.
typedef runbridge_s* (*runbridge_create_t)(const char* home, const char* pythonExe, runbridge_memory_tracker_cb cb);
typedef void (*runbridge_destroy_t)(runbridge_s* rb);

// ---- Lifecycle ------------------------------------------------------------
runbridge_s* make3(const char* pythonHome, const char* pythonExe, char** error);
// Python 2 cannot be built on this platform: make2 always fails, with the
// library-load error text of its library name.
runbridge_s* make2(const char* pythonHome, const char* pythonExe, char** error);
void destroy(runbridge_s* rb);

// ---- Runtime operations -----------------------------------------------------
int init(runbridge_s* rb);
int add_python_path(runbridge_s* rb, const char* path);
runbridge_gilstate_t ensure_gil(runbridge_s* rb);
void release_gil(runbridge_s* rb, runbridge_gilstate_t state);
int get_class(runbridge_s* rb, const char* name, runbridge_pyobject_s** pyModule, runbridge_pyobject_s** pyClass);
int get_attr_string(runbridge_s* rb, runbridge_pyobject_s* obj, const char* attrName, char** value);
int get_check(runbridge_s* rb, runbridge_pyobject_s* pyClass, const char* initConfig, const char* instance,
              const char* checkID, const char* checkName, runbridge_pyobject_s** check);
int get_check_deprecated(runbridge_s* rb, runbridge_pyobject_s* pyClass, const char* initConfig, const char* instance,
                         const char* agentConfig, const char* checkID, const char* checkName,
                         runbridge_pyobject_s** check);
char* run_check(runbridge_s* rb, runbridge_pyobject_s* check);
void cancel_check(runbridge_s* rb, runbridge_pyobject_s* check);
char** get_checks_warnings(runbridge_s* rb, runbridge_pyobject_s* check);
void runbridge_decref(runbridge_s* rb, runbridge_pyobject_s* obj);
void runbridge_incref(runbridge_s* rb, runbridge_pyobject_s* obj);
void set_module_attr_string(runbridge_s* rb, char* module, char* attr, char* value);
py_info_t* get_py_info(runbridge_s* rb);
void free_py_info(runbridge_s* rb, py_info_t* info);
int run_simple_string(runbridge_s* rb, const char* code);
runbridge_pyobject_s* get_none(runbridge_s* rb);
char* get_integration_list(runbridge_s* rb);
char* get_interpreter_memory_usage(runbridge_s* rb);

// ---- Error state -------------------------------------------------------------
int has_error(const runbridge_s* rb);
const char* get_error(runbridge_s* rb);
void clear_error(runbridge_s* rb);

// ---- Memory -----------------------------------------------------------------
void* _malloc(size_t sz);
void _free(void* ptr);
void runbridge_free(runbridge_s* rb, void* ptr);
void set_memory_tracker_cb(runbridge_memory_tracker_cb cb);

// ---- Callback registration ----------------------------------------------------
void set_cgo_free_cb(runbridge_s* rb, cb_cgo_free_t cb);
void set_log_cb(runbridge_s* rb, cb_log_t cb);

#ifdef __cplusplus
}
#endif
