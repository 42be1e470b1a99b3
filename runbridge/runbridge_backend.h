// The backend object behind runbridge's C interface: the base that the
// scripting runtime library builds its object on. The table of operations
// is the class's virtual table; the error state is the base's own, read and
// written by runbridge directly.
//
//   class Three : public runbridge_s {
//     bool Init() override { ... setError("could not start"); return false; }
//     ...
//   };
//   extern "C" runbridge_s* create(const char* home, const char* exe, runbridge_memory_tracker_cb cb) {
//     return new Three(home, exe, cb);
//   }
//
// The agent and the library are built from the same tree, so the table
// they share is always the same one.
#pragma once

#include <string>

#include "runbridge/runbridge.h"

struct runbridge_s {
 public:
  virtual ~runbridge_s() = default;

  virtual bool Init() = 0;
  virtual bool AddPythonPath(const char* path) = 0;
  virtual runbridge_gilstate_t GILEnsure() = 0;
  virtual void GILRelease(runbridge_gilstate_t state) = 0;
  virtual bool GetClass(const char* name, runbridge_pyobject_s** pyModule, runbridge_pyobject_s** pyClass) = 0;
  virtual bool GetAttrString(runbridge_pyobject_s* obj, const char* attrName, char** value) = 0;
  // agentConfig null: the current constructor; else the deprecated one.
  virtual bool GetCheck(runbridge_pyobject_s* pyClass, const char* initConfig, const char* instance,
                        const char* checkID, const char* checkName, const char* agentConfig,
                        runbridge_pyobject_s** check) = 0;
  virtual char* RunCheck(runbridge_pyobject_s* check) = 0;
  virtual void CancelCheck(runbridge_pyobject_s* check) = 0;
  virtual char** GetCheckWarnings(runbridge_pyobject_s* check) = 0;
  virtual void Decref(runbridge_pyobject_s* obj) = 0;
  virtual void Incref(runbridge_pyobject_s* obj) = 0;
  virtual void SetModuleAttrString(const char* module, const char* attr, const char* value) = 0;
  virtual py_info_t* GetPyInfo() = 0;
  virtual void FreePyInfo(py_info_t* info) = 0;
  virtual bool RunSimpleString(const char* code) = 0;
  virtual runbridge_pyobject_s* GetNone() = 0;
  virtual char* GetIntegrationList() = 0;
  virtual char* GetInterpreterMemoryUsage() = 0;

  virtual void SetCgoFreeCb(cb_cgo_free_t cb) = 0;
  virtual void SetLogCb(cb_log_t cb) = 0;

  // The agent's callbacks, written by the set_*_cb functions during
  // start-up (before init) and read by the scripting modules afterwards.
  struct Callbacks {
    cb_submit_metric_t submitMetric = nullptr;
    cb_submit_service_check_t submitServiceCheck = nullptr;
    cb_submit_event_t submitEvent = nullptr;
    cb_submit_histogram_bucket_t submitHistogramBucket = nullptr;
    cb_submit_event_platform_event_t submitEventPlatformEvent = nullptr;
    cb_get_text_t getVersion = nullptr;
    cb_get_config_t getConfig = nullptr;
    cb_get_text_t headers = nullptr;
    cb_get_text_t getHostname = nullptr;
    cb_tracemalloc_enabled_t tracemallocEnabled = nullptr;
    cb_get_text_t getClustername = nullptr;
    cb_get_text_t getPid = nullptr;
    cb_get_text_t getCreateTime = nullptr;
    cb_set_check_metadata_t setCheckMetadata = nullptr;
    cb_set_external_tags_t setExternalTags = nullptr;
    cb_get_subprocess_output_t getSubprocessOutput = nullptr;
    cb_tags_t tags = nullptr;
    cb_get_text_t getConnectionInfo = nullptr;
    cb_is_excluded_t isExcluded = nullptr;
    cb_write_persistent_cache_t writePersistentCache = nullptr;
    cb_read_persistent_cache_t readPersistentCache = nullptr;
    cb_obfuscate_sql_t obfuscateSql = nullptr;
    cb_obfuscate_sql_exec_plan_t obfuscateSqlExecPlan = nullptr;
    cb_get_process_start_time_t getProcessStartTime = nullptr;
    cb_submit_component_t submitComponent = nullptr;
    cb_submit_relation_t submitRelation = nullptr;
    cb_submit_snapshot_t submitStartSnapshot = nullptr;
    cb_submit_snapshot_t submitStopSnapshot = nullptr;
    cb_submit_delete_t submitDelete = nullptr;
    cb_submit_topology_event_t submitTopologyEvent = nullptr;
    cb_submit_health_check_data_t submitHealthCheckData = nullptr;
    cb_submit_health_start_snapshot_t submitHealthStartSnapshot = nullptr;
    cb_submit_health_stop_snapshot_t submitHealthStopSnapshot = nullptr;
    cb_submit_raw_metrics_data_t submitRawMetricsData = nullptr;
    cb_check_id_t startTransaction = nullptr;
    cb_check_id_t stopTransaction = nullptr;
    cb_discard_transaction_t discardTransaction = nullptr;
    cb_set_state_t setTransactionState = nullptr;
    cb_set_state_t setState = nullptr;
    cb_get_state_t getState = nullptr;
  };
  Callbacks callbacks;

  // The error state.
  bool HasError() const { return errorFlag_; }
  const char* GetError() {
    if (errorFlag_) {
      errorFlag_ = false;
    } else {
      error_.clear();
    }
    return error_.c_str();
  }
  void ClearError() {
    errorFlag_ = false;
    error_.clear();
  }
  void SetError(const char* text) { SetError(std::string(text ? text : "")); }
  void SetError(std::string text) {
    error_ = std::move(text);
    errorFlag_ = true;
  }

 private:
  std::string error_;
  bool errorFlag_ = false;
};
