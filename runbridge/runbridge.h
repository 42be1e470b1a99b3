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
typedef const char* (*runbridge_version_t)(void);

// ---- Lifecycle ------------------------------------------------------------
runbridge_s* make3(const char* pythonHome, const char* pythonExe, char** error);
// Python 2 cannot be built on this platform: make2 always fails, with the
// library-load error text of its library name.
runbridge_s* make2(const char* pythonHome, const char* pythonExe, char** error);
void destroy(runbridge_s* rb);
// The runtime's version text (Py_GetVersion) read without keeping the
// library: it is loaded, asked and unloaded again, so that a process with
// no Python check never holds the interpreter's library. Null with the
// error in `*error` (free both with _free) when the library does not load.
char* runtime_version3(const char* pythonHome, char** error);
char* runtime_version2(const char* pythonHome, char** error);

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

// The records the modules pass to the agent's callbacks. Every text is the
// runtime's and lives only for the call; a tag list ends with a null.
typedef struct event_record_s {
  char* title;
  char* text;
  int32_t ts;
  char* priority;
  char* host;
  char** tags;
  char* alert_type;
  char* aggregation_key;
  char* source_type_name;
} event_record_t;

typedef struct instance_ref_s {
  char* type_;
  char* url;
} instance_ref_t;

typedef struct stream_ref_s {
  char* urn;
  char* sub_stream;
} stream_ref_t;

// aggregator
typedef void (*cb_submit_metric_t)(char* checkID, int32_t type, char* name, double value, char** tags, char* hostname,
                                   uint8_t flushFirstValue);
typedef void (*cb_submit_service_check_t)(char* checkID, char* name, int32_t status, char** tags, char* hostname,
                                          char* message);
typedef void (*cb_submit_event_t)(char* checkID, event_record_t* event);
typedef void (*cb_submit_histogram_bucket_t)(char* checkID, char* name, int64_t value, float lowerBound,
                                             float upperBound, int32_t monotonic, char* hostname, char** tags,
                                             uint8_t flushFirstValue);
typedef void (*cb_submit_event_platform_event_t)(char* checkID, char* rawEvent, char* eventType);
// zephrel_agent
typedef void (*cb_get_text_t)(char** out);
typedef void (*cb_get_config_t)(char* key, char** out);
typedef uint8_t (*cb_tracemalloc_enabled_t)(void);
typedef double (*cb_get_process_start_time_t)(void);
typedef void (*cb_set_check_metadata_t)(char* checkID, char* name, char* value);
typedef void (*cb_set_external_tags_t)(char* hostname, char* sourceType, char** tags);
typedef void (*cb_write_persistent_cache_t)(char* key, char* value);
typedef char* (*cb_read_persistent_cache_t)(char* key);
// SQL obfuscation: the result, or null with the reason in *error (both freed by the runtime).
typedef char* (*cb_obfuscate_sql_t)(char* query, char* options, char** error);
typedef char* (*cb_obfuscate_sql_exec_plan_t)(char* plan, uint8_t normalize, char** error);
// util
typedef void (*cb_get_subprocess_output_t)(char** argv, char** env, char** stdoutText, char** stderrText,
                                           int32_t* exitCode, char** error);
// tagger, containers, kubeutil
typedef char** (*cb_tags_t)(char* entityID, int32_t cardinality);
typedef int32_t (*cb_is_excluded_t)(char* name, char* image, char* ns);
// topology
typedef void (*cb_submit_component_t)(char* checkID, instance_ref_t* instance, char* externalID, char* componentType,
                                      char* json);
typedef void (*cb_submit_relation_t)(char* checkID, instance_ref_t* instance, char* sourceID, char* targetID,
                                     char* relationType, char* json);
typedef void (*cb_submit_snapshot_t)(char* checkID, instance_ref_t* instance);
typedef void (*cb_submit_delete_t)(char* checkID, instance_ref_t* instance, char* topologyElementID);
// telemetry
typedef void (*cb_submit_topology_event_t)(char* checkID, char* json);
typedef void (*cb_submit_raw_metrics_data_t)(char* checkID, char* name, float value, char** tags, char* hostname,
                                             int64_t timestamp);
// health
typedef void (*cb_submit_health_check_data_t)(char* checkID, stream_ref_t* stream, char* json);
typedef void (*cb_submit_health_start_snapshot_t)(char* checkID, stream_ref_t* stream, int32_t expirySeconds,
                                                  int32_t repeatIntervalSeconds);
typedef void (*cb_submit_health_stop_snapshot_t)(char* checkID, stream_ref_t* stream);
// transaction, state
typedef void (*cb_check_id_t)(char* checkID);
typedef void (*cb_discard_transaction_t)(char* checkID, char* reason);
typedef void (*cb_set_state_t)(char* checkID, char* key, char* value);
typedef char* (*cb_get_state_t)(char* checkID, char* key);

void set_submit_metric_cb(runbridge_s* rb, cb_submit_metric_t cb);
void set_submit_service_check_cb(runbridge_s* rb, cb_submit_service_check_t cb);
void set_submit_event_cb(runbridge_s* rb, cb_submit_event_t cb);
void set_submit_histogram_bucket_cb(runbridge_s* rb, cb_submit_histogram_bucket_t cb);
void set_submit_event_platform_event_cb(runbridge_s* rb, cb_submit_event_platform_event_t cb);
void set_get_version_cb(runbridge_s* rb, cb_get_text_t cb);
void set_get_config_cb(runbridge_s* rb, cb_get_config_t cb);
void set_headers_cb(runbridge_s* rb, cb_get_text_t cb);
void set_get_hostname_cb(runbridge_s* rb, cb_get_text_t cb);
void set_tracemalloc_enabled_cb(runbridge_s* rb, cb_tracemalloc_enabled_t cb);
void set_get_clustername_cb(runbridge_s* rb, cb_get_text_t cb);
void set_get_pid_cb(runbridge_s* rb, cb_get_text_t cb);
void set_get_create_time_cb(runbridge_s* rb, cb_get_text_t cb);
void set_set_check_metadata_cb(runbridge_s* rb, cb_set_check_metadata_t cb);
void set_set_external_tags_cb(runbridge_s* rb, cb_set_external_tags_t cb);
void set_get_subprocess_output_cb(runbridge_s* rb, cb_get_subprocess_output_t cb);
void set_tags_cb(runbridge_s* rb, cb_tags_t cb);
void set_get_connection_info_cb(runbridge_s* rb, cb_get_text_t cb);
void set_is_excluded_cb(runbridge_s* rb, cb_is_excluded_t cb);
void set_write_persistent_cache_cb(runbridge_s* rb, cb_write_persistent_cache_t cb);
void set_read_persistent_cache_cb(runbridge_s* rb, cb_read_persistent_cache_t cb);
void set_obfuscate_sql_cb(runbridge_s* rb, cb_obfuscate_sql_t cb);
void set_obfuscate_sql_exec_plan_cb(runbridge_s* rb, cb_obfuscate_sql_exec_plan_t cb);
void set_get_process_start_time_cb(runbridge_s* rb, cb_get_process_start_time_t cb);
void set_submit_component_cb(runbridge_s* rb, cb_submit_component_t cb);
void set_submit_relation_cb(runbridge_s* rb, cb_submit_relation_t cb);
void set_submit_start_snapshot_cb(runbridge_s* rb, cb_submit_snapshot_t cb);
void set_submit_stop_snapshot_cb(runbridge_s* rb, cb_submit_snapshot_t cb);
void set_submit_delete_cb(runbridge_s* rb, cb_submit_delete_t cb);
void set_submit_topology_event_cb(runbridge_s* rb, cb_submit_topology_event_t cb);
void set_submit_health_check_data_cb(runbridge_s* rb, cb_submit_health_check_data_t cb);
void set_submit_health_start_snapshot_cb(runbridge_s* rb, cb_submit_health_start_snapshot_t cb);
void set_submit_health_stop_snapshot_cb(runbridge_s* rb, cb_submit_health_stop_snapshot_t cb);
void set_submit_raw_metrics_data_cb(runbridge_s* rb, cb_submit_raw_metrics_data_t cb);
void set_start_transaction_cb(runbridge_s* rb, cb_check_id_t cb);
void set_stop_transaction_cb(runbridge_s* rb, cb_check_id_t cb);
void set_discard_transaction_cb(runbridge_s* rb, cb_discard_transaction_t cb);
void set_transaction_state_cb(runbridge_s* rb, cb_set_state_t cb);
void set_state_cb(runbridge_s* rb, cb_set_state_t cb);
void set_get_state_cb(runbridge_s* rb, cb_get_state_t cb);

#ifdef __cplusplus
}
#endif
