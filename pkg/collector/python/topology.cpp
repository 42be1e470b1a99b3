// The topology, telemetry, health, transaction and state callbacks: each
// turns its C arguments (or JSON text) into the records of pkg/topology,
// pkg/health, pkg/metrics and pkg/telemetry and hands them to the check's
// handler. The modules call them with the interpreter lock released.
#include <cstring>
#include <string>

#include "pkg/util/nlohmann/json.h"

#include "pkg/collector/check/handler/handler.h"
#include "pkg/collector/python/callbacks.h"
#include "pkg/collector/python/python_impl.h"
#include "pkg/health/health.h"
#include "pkg/metrics/event.h"
#include "pkg/telemetry/raw_metrics.h"
#include "pkg/topology/topology.h"
#include "pkg/util/json_depth.h"
#include "pkg/util/log/log.h"

namespace kelvane::collector::python {
namespace {

// Finds the handler registered under the check's ID, or gives null when no check manager exists.
// The callbacks below test the result in an if and silently drop the submission when it is null,
// so a call that arrives without a manager does nothing. The shared_ptr held by that if keeps the
// handler alive until the submission returns.
std::shared_ptr<check::handler::CheckHandler> Handler(const char* checkID) {
  auto manager = check::handler::GetCheckManager();
  if (manager == nullptr) return nullptr;
  return manager->GetCheckHandler(FromC(checkID));
}

// A null reference gives a default Instance instead of a crash, so callers pass their argument on
// untested; ToStream does the same for streams.
topology::Instance ToInstance(const instance_ref_t* in) {
  if (in == nullptr) return {};
  return topology::Instance{.Type = FromC(in->type_), .URL = FromC(in->url)};
}

healthdata::Stream ToStream(const stream_ref_t* s) {
  if (s == nullptr) return {};
  return healthdata::Stream{.Urn = FromC(s->urn), .SubStream = FromC(s->sub_stream)};
}

// Declared ahead because DecodeEvent, which wraps it in the try block, is defined first.
util::Error DecodeEventMembers(const std::string& text, metrics::Event& e);

// Reads the members an event's JSON text may carry; the first member of
// the wrong kind is the error, the others are still read. The JSON library
// throws on some input (text that is not UTF-8 written back out): that is
// an error here too, never an exception through the scripting runtime.
util::Error DecodeEvent(const std::string& text, metrics::Event& e) {
  try {
    return DecodeEventMembers(text, e);
  } catch (const std::exception& ex) {
    return util::Error(std::string("could not decode the event: ") + ex.what());
  }
}

util::Error DecodeEventMembers(const std::string& text, metrics::Event& e) {
  // The context's data members are kept as their JSON text, written by a walk
  // that recurses once per level.
  if (util::Error err = util::CheckJSONDepth(text)) return err;
  // The last argument turns parse exceptions off: bad text comes back as a discarded value, which
  // the next line tests. Empty text is bad text too, not a null document.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return util::Error("invalid JSON text");
  // The text null counts as success with nothing read, so SubmitTopologyEvent goes on to submit an
  // event with its default members.
  if (doc.is_null()) return {};
  if (!doc.is_object()) return util::Error("the event is not a JSON object");
  util::Error first;
  // Keeps the first key only; later calls change nothing, so the reported error follows the order
  // of the reads below, not the order of the members in the text.
  auto fail = [&](const std::string& key) {
    if (!first) first = util::Error("wrong kind of value for \"" + key + "\"");
  };
  // A missing or null member is no error and leaves out as it was; only a value of another kind is
  // reported.
  auto str = [&](const nlohmann::json& obj, const char* key, std::string& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return;
    if (it->is_string()) {
      out = it->get<std::string>();
    } else {
      fail(key);
    }
  };
  // Bad elements are left out and good ones kept in order: ["a", 1, "b"] appends "a" and "b" and
  // records one error for the key.
  auto strList = [&](const nlohmann::json& obj, const char* key, std::vector<std::string>& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return;
    if (!it->is_array()) return fail(key);
    for (const auto& v : *it) {
      if (v.is_string()) {
        out.push_back(v.get<std::string>());
      } else {
        fail(key);
      }
    }
  };
  str(doc, "msg_title", e.Title);
  str(doc, "msg_text", e.Text);
  if (auto it = doc.find("timestamp"); it != doc.end() && !it->is_null()) {
    // Any JSON number passes, and a fractional one loses its fraction in the conversion: 12.9 is
    // stored as 12. A number written as a string, such as "12", is the wrong kind.
    if (it->is_number()) {
      e.Ts = it->get<int64_t>();
    } else {
      fail("timestamp");
    }
  }
  str(doc, "priority", e.Priority);
  str(doc, "host", e.Host);
  strList(doc, "tags", e.Tags);
  str(doc, "alert_type", e.AlertType);
  str(doc, "aggregation_key", e.AggregationKey);
  str(doc, "source_type_name", e.SourceTypeName);
  str(doc, "event_type", e.EventType);
  if (auto it = doc.find("context"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) {
      fail("context");
    } else {
      // Filled on the side and attached to the event at the end of this branch, even if some of
      // its members had the wrong kind. Without a context object e.EventContext is not touched.
      auto c = std::make_shared<metrics::EventContext>();
      str(*it, "source_identifier", c->SourceIdentifier);
      strList(*it, "element_identifiers", c->ElementIdentifiers);
      str(*it, "source", c->Source);
      str(*it, "category", c->Category);
      // Unlike the string members, data or source_links of another kind is passed over without an
      // error.
      if (auto d = it->find("data"); d != it->end() && d->is_object()) {
        // dump writes each value back as JSON text, so strings keep their quotes: {"n": 1, "s":
        // "x"} stores 1 for n and "x", quotes included, for s. This write-back can throw, which
        // DecodeEvent turns into an error.
        for (auto& [k, v] : d->items()) c->Data[k] = v.dump();
      }
      if (auto l = it->find("source_links"); l != it->end() && l->is_array()) {
        for (const auto& link : *l) {
          // An element that is not an object is skipped silently, but a title or url of the wrong
          // kind inside an object is reported and the link is still added.
          if (!link.is_object()) continue;
          metrics::SourceLink sl;
          str(link, "title", sl.Title);
          str(link, "url", sl.URL);
          c->SourceLinks.push_back(std::move(sl));
        }
      }
      e.EventContext = std::move(c);
    }
  }
  return first;
}

}  // namespace

// The component is built from the JSON text alone; the two unnamed strings are not read. Decoding
// comes before the handler lookup, so bad text is logged even when there is no handler to receive
// it.
void SubmitComponent(char* checkID, instance_ref_t* instance, char*, char*, char* json) {
  topology::Instance inst = ToInstance(instance);
  std::string raw = FromC(json);
  topology::Component c;
  if (util::Error err = c.UnmarshalJSON(raw)) {
    (void)log::Errorf("Empty topology component not sent. Raw: %v, Json: %v, Error: %v", raw, c.JSONString(), err);
    return;
  }
  if (auto h = Handler(checkID)) h->SubmitComponent(std::move(inst), std::move(c));
}

void SubmitRelation(char* checkID, instance_ref_t* instance, char*, char*, char*, char* json) {
  topology::Instance inst = ToInstance(instance);
  std::string raw = FromC(json);
  topology::Relation r;
  if (util::Error err = r.UnmarshalJSON(raw)) {
    (void)log::Errorf("Empty topology relation not sent. Raw: %v, Json: %v, Error: %v", raw, r.JSONString(), err);
    return;
  }
  // Replaces whatever ID the relation held after decoding. Source "a", type "uses" and target "b"
  // give "a-uses-b", so two relations with the same three parts share an ID.
  r.ExternalID = r.SourceID + "-" + r.Type.Name + "-" + r.TargetID;
  if (auto h = Handler(checkID)) h->SubmitRelation(std::move(inst), std::move(r));
}

void SubmitStartSnapshot(char* checkID, instance_ref_t* instance) {
  if (auto h = Handler(checkID)) h->SubmitStartSnapshot(ToInstance(instance));
}

void SubmitStopSnapshot(char* checkID, instance_ref_t* instance) {
  if (auto h = Handler(checkID)) h->SubmitStopSnapshot(ToInstance(instance));
}

void SubmitDelete(char* checkID, instance_ref_t* instance, char* topologyElementID) {
  if (auto h = Handler(checkID)) h->SubmitDelete(ToInstance(instance), FromC(topologyElementID));
}

void SubmitTopologyEvent(char* checkID, char* json) {
  std::string raw = FromC(json);
  metrics::Event e;
  // Any decoding error drops the whole event, including the members that were read correctly.
  if (util::Error err = DecodeEvent(raw, e)) {
    (void)log::Errorf("Empty topology event not sent. Raw: %v, Json: %v, Error: %v", raw, e.String(), err);
    return;
  }
  if (auto h = Handler(checkID)) h->SubmitEvent(std::move(e));
}

// The tags are copied up to the array's null terminator, and a null array gives no tags. Widening
// the float keeps its rounding: 0.1 arrives as about 0.100000001, not as the double 0.1.
void SubmitRawMetricsData(char* checkID, char* name, float value, char** tags, char* hostname, int64_t timestamp) {
  telemetry::RawMetrics m;
  m.Name = FromC(name);
  m.Timestamp = timestamp;
  m.HostName = FromC(hostname);
  m.Value = static_cast<double>(value);
  m.Tags = cStringArrayToSlice(tags);
  if (auto h = Handler(checkID)) h->SubmitRawMetricsData(std::move(m));
}

void SubmitHealthCheckData(char* checkID, stream_ref_t*, char* json) {
  std::string raw = FromC(json);
  healthdata::Payload p;
  if (util::Error err = p.UnmarshalJSON(raw)) {
    (void)log::Errorf("Empty health data event not sent. Raw: %v, Json: %v, Error: %v", raw, p.JSONString(), err);
    return;
  }
  // Text can decode without error and still carry no data; such a payload is logged and goes no
  // further.
  if (p.Data.IsEmpty()) {
    (void)log::Errorf("Empty json submitted to as check data, this is not allowed, data will not be forwarded.");
    return;
  }
  // The stream is the one the JSON text names.
  if (auto h = Handler(checkID)) h->SubmitHealthCheckData(std::move(p.Stream), std::move(p.Data));
}

// With an expiry of 60 and an interval of 15 the handler receives 15, then 60. Both are plain
// integers, so the compiler would not notice a swap.
void SubmitHealthStartSnapshot(char* checkID, stream_ref_t* stream, int32_t expirySeconds,
                               int32_t repeatIntervalSeconds) {
  // The call gives the expiry first; the handler takes the interval first.
  if (auto h = Handler(checkID))
    h->SubmitHealthStartSnapshot(ToStream(stream), static_cast<int64_t>(repeatIntervalSeconds),
                                 static_cast<int64_t>(expirySeconds));
}

void SubmitHealthStopSnapshot(char* checkID, stream_ref_t* stream) {
  if (auto h = Handler(checkID)) h->SubmitHealthStopSnapshot(ToStream(stream));
}

void StartTransaction(char* checkID) {
  if (auto h = Handler(checkID)) (void)h->StartTransaction();  // the ID is not needed here
}

void StopTransaction(char* checkID) {
  if (auto h = Handler(checkID)) h->StopTransaction();
}

void DiscardTransaction(char* checkID, char* reason) {
  if (auto h = Handler(checkID)) h->DiscardTransaction(FromC(reason));
}

void SetTransactionState(char* checkID, char* key, char* value) {
  if (auto h = Handler(checkID)) h->SetTransactionState(FromC(key), FromC(value));
}

void SetState(char* checkID, char* key, char* value) {
  if (auto h = Handler(checkID)) h->SetState(FromC(key), FromC(value));
}

// A plain copy, not reported to the memory tracker.
char* GetState(char* checkID, char* key) {
  // Stays empty when there is no handler, so the caller then gets an empty string; null is
  // returned only if the allocation fails.
  std::string state;
  if (auto h = Handler(checkID)) state = h->GetState(FromC(key));
  // One byte more than the text, for the terminator: "abc" takes 4. The caller owns the copy, and
  // since it comes from malloc it must be released with free, not delete.
  auto* out = static_cast<char*>(std::malloc(state.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, state.c_str(), state.size() + 1);
  return out;
}

// RegisterCallbacks calls this while the runtime library is being loaded, before the handle is
// published and before init starts the interpreter, so the callbacks are in place when the first
// script runs. A new callback needs its own line here to be reachable from the runtime.
void RegisterCallbackModules(runbridge_s* rb) {
  set_log_cb(rb, &LogMessage);
  set_get_version_cb(rb, &GetVersion);
  set_get_pid_cb(rb, &GetPid);
  set_get_hostname_cb(rb, &GetHostname);
  set_get_clustername_cb(rb, &GetClusterName);
  set_get_create_time_cb(rb, &GetCreateTime);
  set_get_process_start_time_cb(rb, &getProcessStartTime);
  set_tracemalloc_enabled_cb(rb, &TracemallocEnabled);
  set_headers_cb(rb, &Headers);
  set_get_config_cb(rb, &GetConfig);
  set_set_external_tags_cb(rb, &SetExternalTags);
  set_set_check_metadata_cb(rb, &SetCheckMetadata);
  set_write_persistent_cache_cb(rb, &WritePersistentCache);
  set_read_persistent_cache_cb(rb, &ReadPersistentCache);
  set_obfuscate_sql_cb(rb, &ObfuscateSQL);
  set_obfuscate_sql_exec_plan_cb(rb, &ObfuscateSQLExecPlan);
  set_tags_cb(rb, &Tags);
  set_is_excluded_cb(rb, &IsContainerExcluded);
  set_get_connection_info_cb(rb, &GetKubeletConnectionInfo);
  set_submit_metric_cb(rb, &SubmitMetric);
  set_submit_service_check_cb(rb, &SubmitServiceCheck);
  set_submit_event_cb(rb, &SubmitEvent);
  set_submit_histogram_bucket_cb(rb, &SubmitHistogramBucket);
  set_submit_event_platform_event_cb(rb, &SubmitEventPlatformEvent);
  set_get_subprocess_output_cb(rb, &GetSubprocessOutput);
  set_submit_component_cb(rb, &SubmitComponent);
  set_submit_relation_cb(rb, &SubmitRelation);
  set_submit_delete_cb(rb, &SubmitDelete);
  set_submit_start_snapshot_cb(rb, &SubmitStartSnapshot);
  set_submit_stop_snapshot_cb(rb, &SubmitStopSnapshot);
  set_submit_topology_event_cb(rb, &SubmitTopologyEvent);
  set_submit_raw_metrics_data_cb(rb, &SubmitRawMetricsData);
  set_submit_health_check_data_cb(rb, &SubmitHealthCheckData);
  set_submit_health_start_snapshot_cb(rb, &SubmitHealthStartSnapshot);
  set_submit_health_stop_snapshot_cb(rb, &SubmitHealthStopSnapshot);
  set_start_transaction_cb(rb, &StartTransaction);
  set_stop_transaction_cb(rb, &StopTransaction);
  set_discard_transaction_cb(rb, &DiscardTransaction);
  // SetTransactionState and SetState have the same signature, so exchanging them here or on the
  // next line would still compile and send values to the wrong store.
  set_transaction_state_cb(rb, &SetTransactionState);
  set_state_cb(rb, &SetState);
  set_get_state_cb(rb, &GetState);
}

}  // namespace kelvane::collector::python
