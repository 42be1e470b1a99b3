// The built-in modules through which Python checks reach the agent:
// zephrel_agent, aggregator, util, tagger, containers, kubeutil, topology,
// telemetry, health, transaction and state. Each function converts its
// Python arguments into C ones, calls the agent's callback and converts
// what comes back. A callback that is not registered makes the function a
// no-op that returns None (or the empty value of its result).
//
// Texts given to a callback are borrowed from the call's arguments (str
// objects cannot change); lists and dicts are copied first, so callbacks
// that run with the interpreter lock released see stable data.
#define PY_SSIZE_T_CLEAN
#include "runbridge/three/modules.h"

#include <Python.h>

#include <string>
#include <vector>

namespace {

runbridge_s::Callbacks* cbs = nullptr;
cb_cgo_free_t cgoFree = nullptr;
cb_log_t logCb = nullptr;

void FreeText(void* p) {
  if (p != nullptr && cgoFree != nullptr) cgoFree(p);
}

// A Python text (or None) as an owned copy; false with a TypeError set.
bool CopyText(PyObject* o, std::string* out, bool* isNull, const char* what) {
  if (o == nullptr || o == Py_None) {
    out->clear();
    if (isNull) *isNull = true;
    return true;
  }
  if (isNull) *isNull = false;
  if (!PyUnicode_Check(o)) {
    PyErr_Format(PyExc_TypeError, "%s must be a string", what);
    return false;
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (s == nullptr) return false;
  out->assign(s, n);
  return true;
}

// A list (or tuple) of texts as a null-terminated C array; None gives a
// null array.
class TextList {
 public:
  bool Load(PyObject* o, const char* what) {
    if (o == nullptr || o == Py_None) {
      null_ = true;
      return true;
    }
    PyObject* seq = PySequence_Fast(o, "");
    if (seq == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s must be a list of strings", what);
      return false;
    }
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    texts_.resize(n);
    for (Py_ssize_t i = 0; i < n; i++) {
      PyObject* item = PySequence_Fast_GET_ITEM(seq, i);
      if (!PyUnicode_Check(item)) {
        Py_DECREF(seq);
        PyErr_Format(PyExc_TypeError, "%s must be a list of strings", what);
        return false;
      }
      Py_ssize_t len = 0;
      const char* s = PyUnicode_AsUTF8AndSize(item, &len);
      if (s == nullptr) {
        Py_DECREF(seq);
        return false;
      }
      texts_[i].assign(s, len);
    }
    Py_DECREF(seq);
    ptrs_.reserve(n + 1);
    for (auto& t : texts_) ptrs_.push_back(t.data());
    ptrs_.push_back(nullptr);
    return true;
  }
  char** Get() { return null_ ? nullptr : ptrs_.data(); }

 private:
  bool null_ = false;
  std::vector<std::string> texts_;
  std::vector<char*> ptrs_;
};

// A dict member as an owned text ("" when absent or None).
bool DictText(PyObject* dict, const char* key, std::string* out, const char* what) {
  PyObject* v = PyDict_GetItemString(dict, key);  // borrowed
  return CopyText(v, out, nullptr, what);
}

bool RequireDict(PyObject* o, const char* what) {
  if (PyDict_Check(o)) return true;
  PyErr_Format(PyExc_TypeError, "%s must be a dict", what);
  return false;
}

// Instance {"type", "url"} and stream {"urn", "sub_stream"}.
struct Instance {
  std::string type, url;
  instance_ref_t ref{};
  bool Load(PyObject* o) {
    if (!RequireDict(o, "instance") || !DictText(o, "type", &type, "instance type") ||
        !DictText(o, "url", &url, "instance url"))
      return false;
    ref.type_ = type.data();
    ref.url = url.data();
    return true;
  }
};
struct Stream {
  std::string urn, subStream;
  stream_ref_t ref{};
  bool Load(PyObject* o) {
    if (!RequireDict(o, "stream") || !DictText(o, "urn", &urn, "stream urn") ||
        !DictText(o, "sub_stream", &subStream, "stream sub_stream"))
      return false;
    ref.urn = urn.data();
    ref.sub_stream = subStream.data();
    return true;
  }
};

char* C(const char* s) { return const_cast<char*>(s); }

// A callback's returned text as a Python str (None for null), freed.
PyObject* TakeText(char* text) {
  if (text == nullptr) Py_RETURN_NONE;
  PyObject* s = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(strlen(text)), "replace");
  FreeText(text);
  return s;
}

// A YAML text from the agent as a Python value (None for null).
PyObject* TakeYaml(char* text) {
  if (text == nullptr) Py_RETURN_NONE;
  PyObject* s = TakeText(text);
  if (s == nullptr) return nullptr;
  PyObject* yaml = PyImport_ImportModule("yaml");
  if (yaml == nullptr) {
    Py_DECREF(s);
    return nullptr;
  }
  PyObject* v = PyObject_CallMethod(yaml, "safe_load", "O", s);
  Py_DECREF(yaml);
  Py_DECREF(s);
  return v;
}

// ---- aggregator -----------------------------------------------------------------

PyObject* SubmitMetric(PyObject*, PyObject* args) {
  const char *checkID, *name, *hostname;
  int type;
  double value;
  PyObject* tagsObj;
  int flushFirst = 0;
  if (!PyArg_ParseTuple(args, "zizdOz|p:submit_metric", &checkID, &type, &name, &value, &tagsObj, &hostname,
                        &flushFirst))
    return nullptr;
  TextList tags;
  if (!tags.Load(tagsObj, "tags")) return nullptr;
  if (cbs->submitMetric)
    cbs->submitMetric(C(checkID), type, C(name), value, tags.Get(), C(hostname), flushFirst ? 1 : 0);
  Py_RETURN_NONE;
}

PyObject* SubmitServiceCheck(PyObject*, PyObject* args) {
  const char *checkID, *name, *hostname, *message;
  int status;
  PyObject* tagsObj;
  if (!PyArg_ParseTuple(args, "zziOzz:submit_service_check", &checkID, &name, &status, &tagsObj, &hostname, &message))
    return nullptr;
  TextList tags;
  if (!tags.Load(tagsObj, "tags")) return nullptr;
  if (cbs->submitServiceCheck)
    cbs->submitServiceCheck(C(checkID), C(name), status, tags.Get(), C(hostname), C(message));
  Py_RETURN_NONE;
}

PyObject* SubmitEvent(PyObject*, PyObject* args) {
  const char* checkID;
  PyObject* ev;
  if (!PyArg_ParseTuple(args, "zO:submit_event", &checkID, &ev)) return nullptr;
  if (!RequireDict(ev, "event")) return nullptr;
  // A member absent or None stays a null text, which the agent reads as "".
  std::string texts[7];
  bool nulls[7];
  const char* keys[7] = {"msg_title",  "msg_text",        "priority",        "host",
                         "alert_type", "aggregation_key", "source_type_name"};
  for (int i = 0; i < 7; i++) {
    if (!CopyText(PyDict_GetItemString(ev, keys[i]), &texts[i], &nulls[i], keys[i])) return nullptr;
  }
  long ts = 0;
  if (PyObject* t = PyDict_GetItemString(ev, "timestamp"); t != nullptr && t != Py_None) {
    ts = PyLong_AsLong(t);
    if (ts == -1 && PyErr_Occurred()) return nullptr;
  }
  TextList tags;
  if (!tags.Load(PyDict_GetItemString(ev, "tags"), "event tags")) return nullptr;
  auto at = [&](int i) { return nulls[i] ? nullptr : texts[i].data(); };
  event_record_t rec{at(0), at(1), static_cast<int32_t>(ts), at(2), at(3), tags.Get(), at(4), at(5), at(6)};
  if (cbs->submitEvent) cbs->submitEvent(C(checkID), &rec);
  Py_RETURN_NONE;
}

PyObject* SubmitHistogramBucket(PyObject*, PyObject* args) {
  const char *checkID, *name, *hostname;
  long long value;
  float lower, upper;
  int monotonic;
  PyObject* tagsObj;
  int flushFirst = 0;
  if (!PyArg_ParseTuple(args, "zzLffizO|p:submit_histogram_bucket", &checkID, &name, &value, &lower, &upper, &monotonic,
                        &hostname, &tagsObj, &flushFirst))
    return nullptr;
  TextList tags;
  if (!tags.Load(tagsObj, "tags")) return nullptr;
  if (cbs->submitHistogramBucket)
    cbs->submitHistogramBucket(C(checkID), C(name), value, lower, upper, monotonic, C(hostname), tags.Get(),
                               flushFirst ? 1 : 0);
  Py_RETURN_NONE;
}

PyObject* SubmitEventPlatformEvent(PyObject*, PyObject* args) {
  const char *checkID, *raw, *type;
  if (!PyArg_ParseTuple(args, "zzz:submit_event_platform_event", &checkID, &raw, &type)) return nullptr;
  if (cbs->submitEventPlatformEvent) cbs->submitEventPlatformEvent(C(checkID), C(raw), C(type));
  Py_RETURN_NONE;
}

PyMethodDef kAggregatorMethods[] = {
    {"submit_metric", SubmitMetric, METH_VARARGS,
     "submit_metric(check_id, type, name, value, tags, hostname, flush_first_value=False)"},
    {"submit_service_check", SubmitServiceCheck, METH_VARARGS,
     "submit_service_check(check_id, name, status, tags, hostname, message)"},
    {"submit_event", SubmitEvent, METH_VARARGS, "submit_event(check_id, event)"},
    {"submit_histogram_bucket", SubmitHistogramBucket, METH_VARARGS,
     "submit_histogram_bucket(check_id, name, value, lower_bound, upper_bound, monotonic, hostname, tags, "
     "flush_first_value=False)"},
    {"submit_event_platform_event", SubmitEventPlatformEvent, METH_VARARGS,
     "submit_event_platform_event(check_id, raw_event, event_type)"},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef kAggregatorModule = {PyModuleDef_HEAD_INIT, "aggregator", "Metric, service check and event submission", -1,
                                 kAggregatorMethods};

PyMODINIT_FUNC InitAggregator() {
  PyObject* m = PyModule_Create(&kAggregatorModule);
  if (m == nullptr) return nullptr;
  const char* names[] = {"GAUGE", "RATE", "COUNT", "MONOTONIC_COUNT", "COUNTER", "HISTOGRAM", "HISTORATE"};
  for (int i = 0; i < 7; i++) PyModule_AddIntConstant(m, names[i], i);
  return m;
}

// ---- zephrel_agent ----------------------------------------------------------------

PyObject* GetText(cb_get_text_t cb) {
  char* out = nullptr;
  if (cb) cb(&out);
  return TakeText(out);
}

PyObject* GetVersion(PyObject*, PyObject*) { return GetText(cbs->getVersion); }
PyObject* GetHostname(PyObject*, PyObject*) { return GetText(cbs->getHostname); }
PyObject* GetClustername(PyObject*, PyObject*) { return GetText(cbs->getClustername); }
PyObject* GetPid(PyObject*, PyObject*) {
  char* out = nullptr;
  if (cbs->getPid) cbs->getPid(&out);
  if (out == nullptr) Py_RETURN_NONE;
  PyObject* v = PyLong_FromString(out, nullptr, 10);
  FreeText(out);
  return v;
}
PyObject* GetCreateTime(PyObject*, PyObject*) {
  char* out = nullptr;
  if (cbs->getCreateTime) cbs->getCreateTime(&out);
  if (out == nullptr) Py_RETURN_NONE;
  PyObject* v = PyLong_FromString(out, nullptr, 10);
  FreeText(out);
  return v;
}
PyObject* GetProcessStartTime(PyObject*, PyObject*) {
  return PyFloat_FromDouble(cbs->getProcessStartTime ? cbs->getProcessStartTime() : 0.0);
}
PyObject* TracemallocEnabled(PyObject*, PyObject*) {
  return PyBool_FromLong(cbs->tracemallocEnabled && cbs->tracemallocEnabled() != 0);
}
PyObject* Headers(PyObject*, PyObject*) {
  char* out = nullptr;
  if (cbs->headers) cbs->headers(&out);
  return TakeYaml(out);
}
PyObject* GetConfig(PyObject*, PyObject* args) {
  const char* key;
  if (!PyArg_ParseTuple(args, "z:get_config", &key)) return nullptr;
  char* out = nullptr;
  if (cbs->getConfig) cbs->getConfig(C(key), &out);
  return TakeYaml(out);
}
PyObject* Log(PyObject*, PyObject* args) {
  const char* message;
  int level;
  if (!PyArg_ParseTuple(args, "zi:log", &message, &level)) return nullptr;
  if (logCb) logCb(C(message), level);
  Py_RETURN_NONE;
}
PyObject* SetCheckMetadata(PyObject*, PyObject* args) {
  const char *checkID, *name, *value;
  if (!PyArg_ParseTuple(args, "zzz:set_check_metadata", &checkID, &name, &value)) return nullptr;
  if (cbs->setCheckMetadata) cbs->setCheckMetadata(C(checkID), C(name), C(value));
  Py_RETURN_NONE;
}
PyObject* SetExternalTags(PyObject*, PyObject* args) {
  const char *hostname, *sourceType;
  PyObject* tagsObj;
  if (!PyArg_ParseTuple(args, "zzO:set_external_tags", &hostname, &sourceType, &tagsObj)) return nullptr;
  TextList tags;
  // The agent reads the array to its end: None is an empty list here.
  if (tagsObj == Py_None) tagsObj = nullptr;
  PyObject* empty = tagsObj ? nullptr : PyList_New(0);
  bool ok = tags.Load(tagsObj ? tagsObj : empty, "tags");
  Py_XDECREF(empty);
  if (!ok) return nullptr;
  if (cbs->setExternalTags) cbs->setExternalTags(C(hostname), C(sourceType), tags.Get());
  Py_RETURN_NONE;
}
PyObject* WritePersistentCache(PyObject*, PyObject* args) {
  const char *key, *value;
  if (!PyArg_ParseTuple(args, "zz:write_persistent_cache", &key, &value)) return nullptr;
  if (cbs->writePersistentCache) {
    Py_BEGIN_ALLOW_THREADS cbs->writePersistentCache(C(key), C(value));
    Py_END_ALLOW_THREADS
  }
  Py_RETURN_NONE;
}
PyObject* ReadPersistentCache(PyObject*, PyObject* args) {
  const char* key;
  if (!PyArg_ParseTuple(args, "z:read_persistent_cache", &key)) return nullptr;
  char* out = nullptr;
  if (cbs->readPersistentCache) {
    Py_BEGIN_ALLOW_THREADS out = cbs->readPersistentCache(C(key));
    Py_END_ALLOW_THREADS
  }
  return TakeText(out);
}
// The result text, or RuntimeError with the agent's reason.
PyObject* TextOrRaise(char* out, char* error) {
  if (out == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, error != nullptr ? error : "obfuscation failed");
    FreeText(error);
    return nullptr;
  }
  FreeText(error);
  return TakeText(out);
}
PyObject* ObfuscateSql(PyObject*, PyObject* args) {
  const char *query, *options = nullptr;
  if (!PyArg_ParseTuple(args, "s|z:obfuscate_sql", &query, &options)) return nullptr;
  if (!cbs->obfuscateSql) {
    PyErr_SetString(PyExc_RuntimeError, "SQL obfuscation is not available");
    return nullptr;
  }
  char* error = nullptr;
  char* out = cbs->obfuscateSql(C(query), C(options), &error);
  return TextOrRaise(out, error);
}
PyObject* ObfuscateSqlExecPlan(PyObject*, PyObject* args) {
  const char* plan;
  int normalize = 0;
  if (!PyArg_ParseTuple(args, "s|p:obfuscate_sql_exec_plan", &plan, &normalize)) return nullptr;
  if (!cbs->obfuscateSqlExecPlan) {
    PyErr_SetString(PyExc_RuntimeError, "SQL obfuscation is not available");
    return nullptr;
  }
  char* error = nullptr;
  char* out = cbs->obfuscateSqlExecPlan(C(plan), normalize ? 1 : 0, &error);
  return TextOrRaise(out, error);
}

PyMethodDef kAgentMethods[] = {
    {"get_version", GetVersion, METH_NOARGS, "The agent's version, major.minor.patch."},
    {"get_hostname", GetHostname, METH_NOARGS, "The agent's host name."},
    {"get_clustername", GetClustername, METH_NOARGS, "The cluster name, or ''."},
    {"get_pid", GetPid, METH_NOARGS, "The agent's process ID."},
    {"get_create_time", GetCreateTime, METH_NOARGS, "The agent's process creation time (ns since the epoch)."},
    {"get_process_start_time", GetProcessStartTime, METH_NOARGS, "The agent's start time (s since the epoch)."},
    {"tracemalloc_enabled", TracemallocEnabled, METH_NOARGS, "Whether tracemalloc_debug is on."},
    {"headers", Headers, METH_NOARGS, "The agent's default HTTP headers."},
    {"get_config", GetConfig, METH_VARARGS, "get_config(key): the setting, or None when it is not set."},
    {"log", Log, METH_VARARGS, "log(message, level)"},
    {"set_check_metadata", SetCheckMetadata, METH_VARARGS, "set_check_metadata(check_id, name, value)"},
    {"set_external_tags", SetExternalTags, METH_VARARGS, "set_external_tags(hostname, source_type, tags)"},
    {"write_persistent_cache", WritePersistentCache, METH_VARARGS, "write_persistent_cache(key, value)"},
    {"read_persistent_cache", ReadPersistentCache, METH_VARARGS, "read_persistent_cache(key): the text or None"},
    {"obfuscate_sql", ObfuscateSql, METH_VARARGS,
     "obfuscate_sql(query, options=None): the query without literals; options is a JSON object text"},
    {"obfuscate_sql_exec_plan", ObfuscateSqlExecPlan, METH_VARARGS,
     "obfuscate_sql_exec_plan(plan, normalize=False): the JSON plan with its values masked"},
    {nullptr, nullptr, 0, nullptr}};
PyModuleDef kAgentModule = {PyModuleDef_HEAD_INIT, "zephrel_agent", "The agent itself", -1, kAgentMethods};
PyMODINIT_FUNC InitAgent() { return PyModule_Create(&kAgentModule); }

// ---- util -----------------------------------------------------------------------------

PyObject* GetSubprocessOutput(PyObject*, PyObject* args) {
  PyObject *argvObj, *envObj = Py_None;
  if (!PyArg_ParseTuple(args, "O|O:get_subprocess_output", &argvObj, &envObj)) return nullptr;
  TextList argv, env;
  if (!argv.Load(argvObj, "command") || !env.Load(envObj, "env")) return nullptr;
  char *out = nullptr, *err = nullptr, *error = nullptr;
  int32_t code = 0;
  if (cbs->getSubprocessOutput) {
    Py_BEGIN_ALLOW_THREADS cbs->getSubprocessOutput(argv.Get(), env.Get(), &out, &err, &code, &error);
    Py_END_ALLOW_THREADS
  }
  if (error != nullptr) {
    FreeText(out);
    FreeText(err);
    PyErr_SetString(PyExc_RuntimeError, error);
    FreeText(error);
    return nullptr;
  }
  PyObject* o = out ? TakeText(out) : PyUnicode_FromString("");
  PyObject* e = err ? TakeText(err) : PyUnicode_FromString("");
  if (o == nullptr || e == nullptr) {
    Py_XDECREF(o);
    Py_XDECREF(e);
    return nullptr;
  }
  return Py_BuildValue("(NNi)", o, e, code);
}

PyMethodDef kUtilMethods[] = {
    {"get_subprocess_output", GetSubprocessOutput, METH_VARARGS,
     "get_subprocess_output(command, env=None): (stdout, stderr, exit_code); raises with the error text"},
    {nullptr, nullptr, 0, nullptr}};
PyModuleDef kUtilModule = {PyModuleDef_HEAD_INIT, "util", "Commands run by the agent", -1, kUtilMethods};
PyMODINIT_FUNC InitUtil() { return PyModule_Create(&kUtilModule); }

// ---- tagger, containers, kubeutil ----------------------------------------------------------

PyObject* Tags(PyObject*, PyObject* args) {
  const char* entity;
  int cardinality;
  if (!PyArg_ParseTuple(args, "zi:tags", &entity, &cardinality)) return nullptr;
  char** tags = cbs->tags ? cbs->tags(C(entity), cardinality) : nullptr;
  if (tags == nullptr) Py_RETURN_NONE;
  PyObject* list = PyList_New(0);
  for (char** t = tags; *t != nullptr; t++) {
    PyObject* s = PyUnicode_DecodeUTF8(*t, static_cast<Py_ssize_t>(strlen(*t)), "replace");
    if (list != nullptr && s != nullptr) PyList_Append(list, s);
    Py_XDECREF(s);
    FreeText(*t);
  }
  FreeText(tags);
  return list;
}
PyMethodDef kTaggerMethods[] = {
    {"tags", Tags, METH_VARARGS, "tags(entity_id, cardinality): the entity's tags, or None"},
    {nullptr, nullptr, 0, nullptr}};
PyModuleDef kTaggerModule = {PyModuleDef_HEAD_INIT, "tagger", "Entity tags", -1, kTaggerMethods};
PyMODINIT_FUNC InitTagger() {
  PyObject* m = PyModule_Create(&kTaggerModule);
  if (m == nullptr) return nullptr;
  PyModule_AddIntConstant(m, "LOW", 0);
  PyModule_AddIntConstant(m, "ORCHESTRATOR", 1);
  PyModule_AddIntConstant(m, "HIGH", 2);
  return m;
}

PyObject* IsContainerExcluded(PyObject*, PyObject* args) {
  const char *name, *image, *ns = nullptr;
  if (!PyArg_ParseTuple(args, "zz|z:is_container_excluded", &name, &image, &ns)) return nullptr;
  return PyBool_FromLong(cbs->isExcluded && cbs->isExcluded(C(name), C(image), C(ns)) == 1);
}
PyMethodDef kContainersMethods[] = {
    {"is_container_excluded", IsContainerExcluded, METH_VARARGS, "is_container_excluded(name, image, namespace=None)"},
    {nullptr, nullptr, 0, nullptr}};
PyModuleDef kContainersModule = {PyModuleDef_HEAD_INIT, "containers", "The container filter", -1, kContainersMethods};
PyMODINIT_FUNC InitContainers() { return PyModule_Create(&kContainersModule); }

PyObject* GetKubeletConnectionInfo(PyObject*, PyObject*) {
  char* out = nullptr;
  if (cbs->getConnectionInfo) {
    Py_BEGIN_ALLOW_THREADS cbs->getConnectionInfo(&out);
    Py_END_ALLOW_THREADS
  }
  if (out == nullptr) return PyDict_New();
  return TakeYaml(out);
}
PyMethodDef kKubeutilMethods[] = {{"get_kubelet_connection_info", GetKubeletConnectionInfo, METH_NOARGS,
                                   "How to reach the kubelet: a dict ({'err': ...} when it cannot be reached)"},
                                  {nullptr, nullptr, 0, nullptr}};
PyModuleDef kKubeutilModule = {PyModuleDef_HEAD_INIT, "kubeutil", "The kubelet connection", -1, kKubeutilMethods};
PyMODINIT_FUNC InitKubeutil() { return PyModule_Create(&kKubeutilModule); }

// ---- topology ----------------------------------------------------------------------------

PyObject* SubmitComponent(PyObject*, PyObject* args) {
  const char *checkID, *externalID, *type, *json;
  PyObject* instObj;
  if (!PyArg_ParseTuple(args, "zOzzz:submit_component", &checkID, &instObj, &externalID, &type, &json)) return nullptr;
  Instance inst;
  if (!inst.Load(instObj)) return nullptr;
  if (cbs->submitComponent) {
    Py_BEGIN_ALLOW_THREADS cbs->submitComponent(C(checkID), &inst.ref, C(externalID), C(type), C(json));
    Py_END_ALLOW_THREADS
  }
  Py_RETURN_NONE;
}
PyObject* SubmitRelation(PyObject*, PyObject* args) {
  const char *checkID, *source, *target, *type, *json;
  PyObject* instObj;
  if (!PyArg_ParseTuple(args, "zOzzzz:submit_relation", &checkID, &instObj, &source, &target, &type, &json))
    return nullptr;
  Instance inst;
  if (!inst.Load(instObj)) return nullptr;
  if (cbs->submitRelation) {
    Py_BEGIN_ALLOW_THREADS cbs->submitRelation(C(checkID), &inst.ref, C(source), C(target), C(type), C(json));
    Py_END_ALLOW_THREADS
  }
  Py_RETURN_NONE;
}
PyObject* Snapshot(PyObject* args, const char* fmt, cb_submit_snapshot_t cb) {
  const char* checkID;
  PyObject* instObj;
  if (!PyArg_ParseTuple(args, fmt, &checkID, &instObj)) return nullptr;
  Instance inst;
  if (!inst.Load(instObj)) return nullptr;
  if (cb) {
    Py_BEGIN_ALLOW_THREADS cb(C(checkID), &inst.ref);
    Py_END_ALLOW_THREADS
  }
  Py_RETURN_NONE;
}
PyObject* SubmitStartSnapshot(PyObject*, PyObject* args) {
  return Snapshot(args, "zO:submit_start_snapshot", cbs->submitStartSnapshot);
}
PyObject* SubmitStopSnapshot(PyObject*, PyObject* args) {
  return Snapshot(args, "zO:submit_stop_snapshot", cbs->submitStopSnapshot);
}
PyObject* SubmitDelete(PyObject*, PyObject* args) {
  const char *checkID, *id;
  PyObject* instObj;
  if (!PyArg_ParseTuple(args, "zOz:submit_delete", &checkID, &instObj, &id)) return nullptr;
  Instance inst;
  if (!inst.Load(instObj)) return nullptr;
  if (cbs->submitDelete) {
    Py_BEGIN_ALLOW_THREADS cbs->submitDelete(C(checkID), &inst.ref, C(id));
    Py_END_ALLOW_THREADS
  }
  Py_RETURN_NONE;
}
PyMethodDef kTopologyMethods[] = {
    {"submit_component", SubmitComponent, METH_VARARGS,
     "submit_component(check_id, instance, external_id, component_type, json)"},
    {"submit_relation", SubmitRelation, METH_VARARGS,
     "submit_relation(check_id, instance, source_id, target_id, relation_type, json)"},
    {"submit_start_snapshot", SubmitStartSnapshot, METH_VARARGS, "submit_start_snapshot(check_id, instance)"},
    {"submit_stop_snapshot", SubmitStopSnapshot, METH_VARARGS, "submit_stop_snapshot(check_id, instance)"},
    {"submit_delete", SubmitDelete, METH_VARARGS, "submit_delete(check_id, instance, topology_element_id)"},
    {nullptr, nullptr, 0, nullptr}};
PyModuleDef kTopologyModule = {PyModuleDef_HEAD_INIT, "topology", "Topology components and relations", -1,
                               kTopologyMethods};
PyMODINIT_FUNC InitTopology() { return PyModule_Create(&kTopologyModule); }

// ---- telemetry ------------------------------------------------------------------------------

PyObject* SubmitTopologyEvent(PyObject*, PyObject* args) {
  const char *checkID, *json;
  if (!PyArg_ParseTuple(args, "zz:submit_topology_event", &checkID, &json)) return nullptr;
  if (cbs->submitTopologyEvent) {
    Py_BEGIN_ALLOW_THREADS cbs->submitTopologyEvent(C(checkID), C(json));
    Py_END_ALLOW_THREADS
  }
  Py_RETURN_NONE;
}
PyObject* SubmitRawMetricsData(PyObject*, PyObject* args) {
  const char *checkID, *name, *hostname;
  float value;
  PyObject* tagsObj;
  long long ts;
  if (!PyArg_ParseTuple(args, "zzfOzL:submit_raw_metrics_data", &checkID, &name, &value, &tagsObj, &hostname, &ts))
    return nullptr;
  TextList tags;
  if (!tags.Load(tagsObj, "tags")) return nullptr;
  if (cbs->submitRawMetricsData) {
    Py_BEGIN_ALLOW_THREADS cbs->submitRawMetricsData(C(checkID), C(name), value, tags.Get(), C(hostname), ts);
    Py_END_ALLOW_THREADS
  }
  Py_RETURN_NONE;
}
PyMethodDef kTelemetryMethods[] = {
    {"submit_topology_event", SubmitTopologyEvent, METH_VARARGS, "submit_topology_event(check_id, json)"},
    {"submit_raw_metrics_data", SubmitRawMetricsData, METH_VARARGS,
     "submit_raw_metrics_data(check_id, name, value, tags, hostname, timestamp)"},
    {nullptr, nullptr, 0, nullptr}};
PyModuleDef kTelemetryModule = {PyModuleDef_HEAD_INIT, "telemetry", "Topology events and raw metrics", -1,
                                kTelemetryMethods};
PyMODINIT_FUNC InitTelemetry() { return PyModule_Create(&kTelemetryModule); }

// ---- health -------------------------------------------------------------------------------------

PyObject* SubmitHealthCheckData(PyObject*, PyObject* args) {
  const char *checkID, *json;
  PyObject* streamObj;
  if (!PyArg_ParseTuple(args, "zOz:submit_health_check_data", &checkID, &streamObj, &json)) return nullptr;
  Stream stream;
  if (!stream.Load(streamObj)) return nullptr;
  if (cbs->submitHealthCheckData) {
    Py_BEGIN_ALLOW_THREADS cbs->submitHealthCheckData(C(checkID), &stream.ref, C(json));
    Py_END_ALLOW_THREADS
  }
  Py_RETURN_NONE;
}
PyObject* SubmitHealthStartSnapshot(PyObject*, PyObject* args) {
  const char* checkID;
  PyObject* streamObj;
  int expiry, repeat;
  if (!PyArg_ParseTuple(args, "zOii:submit_health_start_snapshot", &checkID, &streamObj, &expiry, &repeat))
    return nullptr;
  Stream stream;
  if (!stream.Load(streamObj)) return nullptr;
  if (cbs->submitHealthStartSnapshot) {
    Py_BEGIN_ALLOW_THREADS cbs->submitHealthStartSnapshot(C(checkID), &stream.ref, expiry, repeat);
    Py_END_ALLOW_THREADS
  }
  Py_RETURN_NONE;
}
PyObject* SubmitHealthStopSnapshot(PyObject*, PyObject* args) {
  const char* checkID;
  PyObject* streamObj;
  if (!PyArg_ParseTuple(args, "zO:submit_health_stop_snapshot", &checkID, &streamObj)) return nullptr;
  Stream stream;
  if (!stream.Load(streamObj)) return nullptr;
  if (cbs->submitHealthStopSnapshot) {
    Py_BEGIN_ALLOW_THREADS cbs->submitHealthStopSnapshot(C(checkID), &stream.ref);
    Py_END_ALLOW_THREADS
  }
  Py_RETURN_NONE;
}
PyMethodDef kHealthMethods[] = {
    {"submit_health_check_data", SubmitHealthCheckData, METH_VARARGS,
     "submit_health_check_data(check_id, stream, json)"},
    {"submit_health_start_snapshot", SubmitHealthStartSnapshot, METH_VARARGS,
     "submit_health_start_snapshot(check_id, stream, expiry_seconds, repeat_interval_seconds)"},
    {"submit_health_stop_snapshot", SubmitHealthStopSnapshot, METH_VARARGS,
     "submit_health_stop_snapshot(check_id, stream)"},
    {nullptr, nullptr, 0, nullptr}};
PyModuleDef kHealthModule = {PyModuleDef_HEAD_INIT, "health", "Health streams", -1, kHealthMethods};
PyMODINIT_FUNC InitHealth() { return PyModule_Create(&kHealthModule); }

// ---- transaction, state ------------------------------------------------------------------------

PyObject* CheckIDCall(PyObject* args, const char* fmt, cb_check_id_t cb) {
  const char* checkID;
  if (!PyArg_ParseTuple(args, fmt, &checkID)) return nullptr;
  if (cb) {
    Py_BEGIN_ALLOW_THREADS cb(C(checkID));
    Py_END_ALLOW_THREADS
  }
  Py_RETURN_NONE;
}
PyObject* StartTransaction(PyObject*, PyObject* args) {
  return CheckIDCall(args, "z:start_transaction", cbs->startTransaction);
}
PyObject* StopTransaction(PyObject*, PyObject* args) {
  return CheckIDCall(args, "z:stop_transaction", cbs->stopTransaction);
}
PyObject* DiscardTransaction(PyObject*, PyObject* args) {
  const char *checkID, *reason;
  if (!PyArg_ParseTuple(args, "zz:discard_transaction", &checkID, &reason)) return nullptr;
  if (cbs->discardTransaction) {
    Py_BEGIN_ALLOW_THREADS cbs->discardTransaction(C(checkID), C(reason));
    Py_END_ALLOW_THREADS
  }
  Py_RETURN_NONE;
}
PyObject* KeyValue(PyObject* args, const char* fmt, cb_set_state_t cb) {
  const char *checkID, *key, *value;
  if (!PyArg_ParseTuple(args, fmt, &checkID, &key, &value)) return nullptr;
  if (cb) {
    Py_BEGIN_ALLOW_THREADS cb(C(checkID), C(key), C(value));
    Py_END_ALLOW_THREADS
  }
  Py_RETURN_NONE;
}
PyObject* SetTransactionState(PyObject*, PyObject* args) {
  return KeyValue(args, "zzz:set_transaction_state", cbs->setTransactionState);
}
PyObject* SetState(PyObject*, PyObject* args) { return KeyValue(args, "zzz:set_state", cbs->setState); }
PyObject* GetState(PyObject*, PyObject* args) {
  const char *checkID, *key;
  if (!PyArg_ParseTuple(args, "zz:get_state", &checkID, &key)) return nullptr;
  char* out = nullptr;
  if (cbs->getState) {
    Py_BEGIN_ALLOW_THREADS out = cbs->getState(C(checkID), C(key));
    Py_END_ALLOW_THREADS
  }
  if (out == nullptr) return PyUnicode_FromString("");
  return TakeText(out);
}
PyMethodDef kTransactionMethods[] = {
    {"start_transaction", StartTransaction, METH_VARARGS, "start_transaction(check_id)"},
    {"stop_transaction", StopTransaction, METH_VARARGS, "stop_transaction(check_id)"},
    {"discard_transaction", DiscardTransaction, METH_VARARGS, "discard_transaction(check_id, reason)"},
    {"set_transaction_state", SetTransactionState, METH_VARARGS, "set_transaction_state(check_id, key, value)"},
    {nullptr, nullptr, 0, nullptr}};
PyModuleDef kTransactionModule = {PyModuleDef_HEAD_INIT, "transaction", "Transactions of a check", -1,
                                  kTransactionMethods};
PyMODINIT_FUNC InitTransaction() { return PyModule_Create(&kTransactionModule); }

PyMethodDef kStateMethods[] = {{"set_state", SetState, METH_VARARGS, "set_state(check_id, key, value)"},
                               {"get_state", GetState, METH_VARARGS, "get_state(check_id, key): the text"},
                               {nullptr, nullptr, 0, nullptr}};
PyModuleDef kStateModule = {PyModuleDef_HEAD_INIT, "state", "State kept between runs", -1, kStateMethods};
PyMODINIT_FUNC InitState() { return PyModule_Create(&kStateModule); }

}  // namespace

bool AppendCallbackModules(runbridge_s* rb, cb_cgo_free_t freeCb, cb_log_t log) {
  cbs = &rb->callbacks;
  cgoFree = freeCb;
  logCb = log;
  struct {
    const char* name;
    PyObject* (*init)();
  } modules[] = {{"zephrel_agent", InitAgent},
                 {"aggregator", InitAggregator},
                 {"util", InitUtil},
                 {"tagger", InitTagger},
                 {"containers", InitContainers},
                 {"kubeutil", InitKubeutil},
                 {"topology", InitTopology},
                 {"telemetry", InitTelemetry},
                 {"health", InitHealth},
                 {"transaction", InitTransaction},
                 {"state", InitState}};
  for (const auto& m : modules) {
    if (PyImport_AppendInittab(m.name, m.init) != 0) return false;
  }
  return true;
}
