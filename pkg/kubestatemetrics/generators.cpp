// The families of every resource kind.
#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>

#include "pkg/kubestatemetrics/cron.h"
#include "pkg/kubestatemetrics/ksm.h"
#include "pkg/util/kubernetes/quantity.h"
#include "pkg/util/rfc3339.h"

namespace kelvane::kubestatemetrics {

namespace {

// ---- reading objects ----

const Object* At(const Object& o, std::initializer_list<const char*> path) {
  // Walks down from o one key at a time and returns a pointer into o, so the result lives only as
  // long as the object does. A missing key, a JSON null and a step through something that is not
  // an object all give nullptr, which lets callers treat null and absent alike. The path takes
  // keys only; array elements are reached by looping over Arr.
  const Object* cur = &o;
  for (const char* p : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(p);
    if (it == cur->end() || it->is_null()) return nullptr;
    cur = &*it;
  }
  return cur;
}

// Reads a scalar as label text: strings as they are, booleans as "true" or "false", integers in
// decimal, so a port of 8080 becomes "8080". Absent values, floats, arrays and objects come back
// as an empty string, so a caller cannot tell an empty field from a missing one.
std::string S(const Object& o, std::initializer_list<const char*> path) {
  const Object* v = At(o, path);
  if (!v) return {};
  if (v->is_string()) return v->get_ref<const std::string&>();
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  if (v->is_number_integer()) return std::to_string(v->get<int64_t>());
  return {};
}

// Presence test for fields whose content does not matter, such as state.running, which may be an
// empty object. A JSON null counts as absent.
bool Has(const Object& o, std::initializer_list<const char*> path) { return At(o, path) != nullptr; }

// A numeric string such as "5" is not converted and yields def, just like an absent field.
// Quantities written as text go through Q instead.
double N(const Object& o, std::initializer_list<const char*> path, double def = 0) {
  const Object* v = At(o, path);
  if (!v || !v->is_number()) return def;
  return v->get<double>();
}

// True only for a JSON true; absent, null and the string "true" all count as false.
bool B(const Object& o, std::initializer_list<const char*> path) {
  const Object* v = At(o, path);
  return v && v->is_boolean() && v->get<bool>();
}

// Returns a reference in every case, to the array inside o or to a shared empty one, so callers
// can loop without a check. The empty one is static because a local would be gone by the time the
// caller iterates.
const Object& Arr(const Object& o, std::initializer_list<const char*> path) {
  static const Object kEmpty = Object::array();
  const Object* v = At(o, path);
  return v && v->is_array() ? *v : kEmpty;
}

// The object counterpart of Arr, used where the keys themselves are data, as with labels and
// resource lists. A field of another type reads as an empty object, so a loop over it emits
// nothing.
const Object& Obj(const Object& o, std::initializer_list<const char*> path) {
  static const Object kEmpty = Object::object();
  const Object* v = At(o, path);
  return v && v->is_object() ? *v : kEmpty;
}

// Seconds since 1970 of an RFC 3339 time; nullopt when absent or unreadable.
std::optional<double> Time(const Object& o, std::initializer_list<const char*> path) {
  const Object* v = At(o, path);
  if (!v || !v->is_string()) return std::nullopt;
  auto t = util::ParseRFC3339(v->get_ref<const std::string&>());
  if (!t) return std::nullopt;
  // Converting to a duration of double keeps any fraction of a second that the parsed time holds.
  return std::chrono::duration<double>(t->time_since_epoch()).count();
}

std::string Lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A quantity as the families give it: CPU in cores, the rest in units.
std::optional<double> Q(const Object& v) {
  // Kubernetes writes quantities as text with suffixes, so "250m" of CPU becomes 0.25 and "1Gi" of
  // memory 1073741824. A bare JSON number is taken as it stands. nullopt means the value cannot be
  // read, and the callers then leave that metric out instead of reporting 0.
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  auto q = kubernetes::ParseQuantity(v.get_ref<const std::string&>());
  if (!q) return std::nullopt;
  return q->AsApproximateDouble();
}

std::string UnitFor(std::string_view resource) {
  // Expects the raw Kubernetes name, hyphens included: "hugepages-2Mi" gives "byte" through the
  // prefix test, while "pods" falls through to "integer".
  if (resource == "cpu") return "core";
  if (resource == "memory" || resource == "storage" || resource == "ephemeral-storage" ||
      resource.starts_with("hugepages-"))
    return "byte";
  return "integer";
}

// One metric per value of a set: 1 for the current, 0 for the others.
void StateSet(Emitter& e, const char* key, std::initializer_list<const char*> values, std::string_view current) {
  // Emitting the zeros too keeps every state present as a series: a pod in phase "Running" gives
  // four zeros and a 1. A current value outside the list, or an empty one, gives zeros only, which
  // is why several callers return early on an empty value.
  for (const char* v : values) e(current == v ? 1 : 0, {{key, v}});
}

// The condition's status as the three metrics "true", "false", "unknown".
void ConditionStatus(Emitter& e, std::initializer_list<std::pair<const char*, std::string>> extra,
                     std::string_view status) {
  // Kubernetes writes the status as "True", "False" or "Unknown", so it is lowered before the
  // comparison with the label values. An empty status matches none of them and gives three zeros.
  const std::string s = Lower(std::string(status));
  for (const char* v : {"true", "false", "unknown"}) {
    const bool cur = s == v;
    // The status label has two names. Without extra labels it is "condition", as in
    // kube_pod_status_ready; with extras it is "status", because the extra label then uses
    // "condition" for the condition's type. A node condition Ready with status "True" thus gives
    // condition="Ready" with status="true" at 1, and with "false" and "unknown" at 0.
    switch (extra.size()) {
      case 0:
        e(cur ? 1 : 0, {{"condition", v}});
        break;
      default: {
        // The number of labels depends on extra, so they are collected in two parallel vectors.
        // keys[i] belongs to values[i], so the two must be pushed to together.
        std::vector<std::string> keys, values;
        for (const auto& [k, val] : extra) {
          keys.emplace_back(k);
          values.push_back(val);
        }
        keys.emplace_back("status");
        values.emplace_back(v);
        e.WithLabels(cur ? 1 : 0, keys, values);
      }
    }
  }
}

// ---- family helpers ----

FamilyGenerator Gen(std::string name, std::string type, std::function<void(const Object&, Emitter&)> f) {
  // Wraps an emitting function as a family. The initialiser goes by position, so its order has to
  // follow the fields of FamilyGenerator. f gets one object and may emit any number of metrics,
  // none included, which is how the families below leave out data that an object does not have.
  return FamilyGenerator{std::move(name), "", std::move(type), std::move(f)};
}

FamilyGenerator TimeGen(std::string name, std::initializer_list<const char*> path) {
  // The path is copied because the array behind an initializer_list is gone once the call returns,
  // while the lambda runs later. Only the pointers are copied, so the path must consist of string
  // literals or other text that outlives the generator. The walk is written out here because At
  // accepts only an initializer_list.
  std::vector<const char*> p(path);
  return Gen(std::move(name), "gauge", [p](const Object& o, Emitter& e) {
    const Object* cur = &o;
    for (const char* k : p) {
      if (!cur->is_object()) return;
      auto it = cur->find(k);
      if (it == cur->end()) return;
      cur = &*it;
    }
    // An absent, null or unreadable time gives no metric, so a pod that has not started has no
    // start time instead of one at 0.
    if (!cur->is_string()) return;
    if (auto t = util::ParseRFC3339(cur->get_ref<const std::string&>())) {
      e(std::chrono::duration<double>(t->time_since_epoch()).count());
    }
  });
}

FamilyGenerator NumGen(std::string name, std::initializer_list<const char*> path, bool always = true, double def = 0) {
  // Takes the same walk as TimeGen, but with always set it emits def for an absent, null or
  // non-numeric value. A deployment without spec.replicas so reports 1, the def passed for it, and
  // one without status.readyReplicas reports 0. Pass always as false where absence has a meaning
  // of its own, as for a job's spec.completions.
  std::vector<const char*> p(path);
  return Gen(std::move(name), "gauge", [p, always, def](const Object& o, Emitter& e) {
    const Object* cur = &o;
    for (const char* k : p) {
      if (!cur || !cur->is_object()) {
        cur = nullptr;
        break;
      }
      auto it = cur->find(k);
      // A null cur ends the walk on the next round and fails the number test after the loop, so a
      // missing key is handled like a value of the wrong type.
      cur = it == cur->end() ? nullptr : &*it;
    }
    if (cur && cur->is_number()) {
      e(cur->get<double>());
    } else if (always) {
      e(def);
    }
  });
}

// singular goes into the metric name as given: "pod" makes kube_pod_created. It should be the same
// word that the kind's other families use, or their names drift apart.
FamilyGenerator CreatedGen(const std::string& singular) {
  return TimeGen("kube_" + singular + "_created", {"metadata", "creationTimestamp"});
}

FamilyGenerator GenerationGen(const std::string& singular) {
  return NumGen("kube_" + singular + "_metadata_generation", {"metadata", "generation"});
}

FamilyGenerator ResourceVersionGen(const std::string& singular) {
  return Gen("kube_" + singular + "_metadata_resource_version", "gauge", [](const Object& o, Emitter& e) {
    // The version is a string in the JSON and is emitted only if strtod consumed all of it:
    // "12345" gives 12345, while "12a" stops at the letter and gives nothing. An empty string also
    // ends at '\0' with no digit read, hence the separate test. Numbers above 2^53 may be rounded,
    // as a double cannot hold them all.
    const std::string rv = S(o, {"metadata", "resourceVersion"});
    char* end = nullptr;
    const double v = std::strtod(rv.c_str(), &end);
    if (!rv.empty() && end && *end == '\0') e(v);
  });
}

// "label_" labels of the allowed Kubernetes labels ("*": all), sorted.
void KubeLabels(const Object& labels, const GeneratorOptions& opts, std::vector<std::string>& keys,
                std::vector<std::string>& values) {
  // Labels are exposed only on request: with nothing allowed both vectors stay as they were. keys
  // and values are paired by index, so a label whose value is not a string still pushes an entry,
  // an empty one.
  if (!labels.is_object() || opts.allowLabels.empty()) return;
  // One "*" anywhere in the list lets every label through. Otherwise the match is on the exact
  // Kubernetes key, before LabelKey turns it into a metric label.
  const bool all = std::find(opts.allowLabels.begin(), opts.allowLabels.end(), "*") != opts.allowLabels.end();
  for (auto it = labels.begin(); it != labels.end(); ++it) {
    if (!all && std::find(opts.allowLabels.begin(), opts.allowLabels.end(), it.key()) == opts.allowLabels.end()) {
      continue;
    }
    keys.push_back(LabelKey(it.key()));
    values.push_back(it->is_string() ? it->get<std::string>() : std::string());
  }
}

FamilyGenerator LabelsGen(const std::string& singular, const GeneratorOptions& opts) {
  // opts is captured by value, since the generator may run long after the caller's options are
  // gone. A metric of 1 is emitted even when no label is allowed or the object has none.
  return Gen("kube_" + singular + "_labels", "gauge", [opts](const Object& o, Emitter& e) {
    std::vector<std::string> keys, values;
    KubeLabels(Obj(o, {"metadata", "labels"}), opts, keys, values);
    e.WithLabels(1, keys, values);
  });
}

FamilyGenerator OwnerGen(const std::string& singular) {
  return Gen("kube_" + singular + "_owner", "gauge", [](const Object& o, Emitter& e) {
    const Object& owners = Arr(o, {"metadata", "ownerReferences"});
    if (owners.empty()) {
      e(1, {{"owner_kind", "<none>"}, {"owner_name", "<none>"}, {"owner_is_controller", "<none>"}});
      return;
    }
    for (const auto& ow : owners) {
      e(1, {{"owner_kind", S(ow, {"kind"})},
            {"owner_name", S(ow, {"name"})},
            {"owner_is_controller", B(ow, {"controller"}) ? "true" : "false"}});
    }
  });
}

// The controller owner of an object: (kind, name), empty when none.
std::pair<std::string, std::string> CreatedBy(const Object& o) {
  for (const auto& ow : Arr(o, {"metadata", "ownerReferences"})) {
    if (B(ow, {"controller"})) return {S(ow, {"kind"}), S(ow, {"name"})};
  }
  const Object& owners = Arr(o, {"metadata", "ownerReferences"});
  if (!owners.empty()) return {S(owners[0], {"kind"}), S(owners[0], {"name"})};
  return {"<none>", "<none>"};
}

IdentFunc Ident(std::initializer_list<const char*> keys, bool namespaced = true) {
  // Returns the function that puts an object's identifying labels on the base metric: the
  // namespace first, if asked for, then each key. Every key gets the object's name as its value,
  // so Ident({"pod"}) for pod p in namespace a adds namespace="a" and pod="p". As in TimeGen only
  // pointers are kept, so the keys must be literals.
  std::vector<const char*> k(keys);
  return [k, namespaced](const Object& o, Metric& base) {
    const Object& meta = Obj(o, {"metadata"});
    if (namespaced) {
      base.LabelKeys.emplace_back("namespace");
      base.LabelValues.push_back(S(meta, {"namespace"}));
    }
    for (const char* key : k) {
      base.LabelKeys.emplace_back(key);
      base.LabelValues.push_back(S(meta, {"name"}));
    }
  };
}

// ---- pods ----

const Object* ConditionOf(const Object& o, std::string_view type) {
  // Returns the first condition of the type as a pointer into o, or nullptr when the object does
  // not list it. That differs from a condition whose status is "False", so callers test for the
  // two separately.
  for (const auto& c : Arr(o, {"status", "conditions"})) {
    if (S(c, {"type"}) == type) return &c;
  }
  return nullptr;
}

void ContainerResources(const Object& pod, const char* which, Emitter& e) {
  // node is the same for every container and stays empty until the pod is given one. Only
  // spec.containers is read, so init containers are not included.
  const std::string node = S(pod, {"spec", "nodeName"});
  for (const auto& c : Arr(pod, {"spec", "containers"})) {
    // which is "requests" or "limits"; a container without that block gives an empty object and no
    // metrics. Requests of cpu "500m" and memory "128Mi" emit 0.5 with unit core and 134217728
    // with unit byte.
    const Object& res = Obj(c, {"resources", which});
    for (auto it = res.begin(); it != res.end(); ++it) {
      auto v = Q(*it);
      if (!v) continue;
      // The unit is looked up by the raw key, because UnitFor compares with names that contain
      // hyphens; only the label goes through SanitizeName.
      e(*v, {{"container", S(c, {"name"})},
             {"node", node},
             {"resource", SanitizeName(it.key())},
             {"unit", UnitFor(it.key())}});
    }
  }
}

// The single-resource form of ContainerResources, for families that carry the resource and the
// unit in their names. A container that does not set the resource is skipped and not reported as
// 0, since having no limit is not the same as a limit of 0.
void ContainerResourceOf(const Object& pod, const char* which, const char* resource, Emitter& e) {
  const std::string node = S(pod, {"spec", "nodeName"});
  for (const auto& c : Arr(pod, {"spec", "containers"})) {
    const Object* v = At(c, {"resources", which, resource});
    if (!v) continue;
    if (auto q = Q(*v)) e(*q, {{"container", S(c, {"name"})}, {"node", node}});
  }
}

template <class F>
FamilyGenerator ContainerStatusGen(std::string name, F f) {
  // Calls f once for each entry of status.containerStatuses, so every f below sees one container's
  // status and has to add the container label itself. A pod without statuses emits nothing for
  // these families. f is copied into the lambda, so it must not hold references to locals.
  return Gen(std::move(name), "gauge", [f](const Object& o, Emitter& e) {
    for (const auto& cs : Arr(o, {"status", "containerStatuses"})) f(cs, e);
  });
}

std::vector<FamilyGenerator> PodGenerators(const GeneratorOptions& opts) {
  std::vector<FamilyGenerator> g;
  // The created_by labels come from CreatedBy, which picks a single owner, while kube_pod_owner
  // lists them all. Fields that are not set yet, such as the node before scheduling, become empty
  // values, so the label names stay the same throughout the pod's life.
  g.push_back(Gen("kube_pod_info", "info", [](const Object& o, Emitter& e) {
    auto [kind, name] = CreatedBy(o);
    e(1, {{"host_ip", S(o, {"status", "hostIP"})},
          {"pod_ip", S(o, {"status", "podIP"})},
          {"node", S(o, {"spec", "nodeName"})},
          {"created_by_kind", kind},
          {"created_by_name", name},
          {"priority_class", S(o, {"spec", "priorityClassName"})},
          {"host_network", B(o, {"spec", "hostNetwork"}) ? "true" : "false"},
          {"uid", S(o, {"metadata", "uid"})}});
  }));
  g.push_back(CreatedGen("pod"));
  g.push_back(TimeGen("kube_pod_start_time", {"status", "startTime"}));
  g.push_back(Gen("kube_pod_completion_time", "gauge", [](const Object& o, Emitter& e) {
    // Keeps the latest finish among the terminated containers: times 100 and 250 give 250.
    // Containers in other states have no finishedAt and are passed over. 0 stands for none found,
    // and nothing is emitted then.
    double last = 0;
    for (const auto& cs : Arr(o, {"status", "containerStatuses"})) {
      if (auto t = Time(cs, {"state", "terminated", "finishedAt"})) last = std::max(last, *t);
    }
    if (last > 0) e(last);
  }));
  g.push_back(OwnerGen("pod"));
  g.push_back(LabelsGen("pod", opts));
  g.push_back(Gen("kube_pod_status_phase", "gauge", [](const Object& o, Emitter& e) {
    const std::string phase = S(o, {"status", "phase"});
    // Without this return StateSet would report five zeros for a pod whose phase is not set.
    if (phase.empty()) return;
    StateSet(e, "phase", {"Pending", "Succeeded", "Failed", "Unknown", "Running"}, phase);
  }));
  g.push_back(Gen("kube_pod_status_ready", "gauge", [](const Object& o, Emitter& e) {
    if (const Object* c = ConditionOf(o, "Ready")) ConditionStatus(e, {}, S(*c, {"status"}));
  }));
  g.push_back(Gen("kube_pod_status_scheduled", "gauge", [](const Object& o, Emitter& e) {
    if (const Object* c = ConditionOf(o, "PodScheduled")) ConditionStatus(e, {}, S(*c, {"status"}));
  }));
  g.push_back(Gen("kube_pod_status_scheduled_time", "gauge", [](const Object& o, Emitter& e) {
    // The transition time is the time of scheduling only while the status is "True"; otherwise it
    // tells when the condition last changed to some other status.
    if (const Object* c = ConditionOf(o, "PodScheduled"); c && S(*c, {"status"}) == "True") {
      if (auto t = Time(*c, {"lastTransitionTime"})) e(*t);
    }
  }));
  g.push_back(Gen("kube_pod_status_unschedulable", "gauge", [](const Object& o, Emitter& e) {
    // Emitted only while it holds. There is no 0 series, so queries must treat a missing series as
    // "not unschedulable".
    if (const Object* c = ConditionOf(o, "PodScheduled");
        c && S(*c, {"status"}) == "False" && S(*c, {"reason"}) == "Unschedulable")
      e(1);
  }));
  g.push_back(Gen("kube_pod_status_reason", "gauge", [](const Object& o, Emitter& e) {
    const std::string reason = S(o, {"status", "reason"});
    // Emitted even when there is no reason, so such a pod shows five zeros. A reason outside the
    // list looks the same.
    StateSet(e, "reason", {"Evicted", "NodeAffinity", "NodeLost", "Shutdown", "UnexpectedAdmissionError"}, reason);
  }));
  g.push_back(Gen("kube_pod_restart_policy", "gauge", [](const Object& o, Emitter& e) {
    const std::string p = S(o, {"spec", "restartPolicy"});
    if (!p.empty()) e(1, {{"type", p}});
  }));
  g.push_back(Gen("kube_pod_spec_volumes_persistentvolumeclaims_info", "gauge", [](const Object& o, Emitter& e) {
    // Volumes of other types have no persistentVolumeClaim and are skipped: a pod with three
    // volumes, one of them a claim, gives one series.
    for (const auto& v : Arr(o, {"spec", "volumes"})) {
      if (const Object* c = At(v, {"persistentVolumeClaim"}))
        e(1, {{"volume", S(v, {"name"})}, {"persistentvolumeclaim", S(*c, {"claimName"})}});
    }
  }));
  g.push_back(Gen("kube_pod_spec_volumes_persistentvolumeclaims_readonly", "gauge", [](const Object& o, Emitter& e) {
    for (const auto& v : Arr(o, {"spec", "volumes"})) {
      // readOnly may be left out of the JSON; B reads that as false, which gives 0.
      if (const Object* c = At(v, {"persistentVolumeClaim"}))
        e(B(*c, {"readOnly"}) ? 1 : 0, {{"volume", S(v, {"name"})}, {"persistentvolumeclaim", S(*c, {"claimName"})}});
    }
  }));
  g.push_back(ContainerStatusGen("kube_pod_container_info", [](const Object& cs, Emitter& e) {
    e(1, {{"container", S(cs, {"name"})},
          {"image", S(cs, {"image"})},
          {"image_id", S(cs, {"imageID"})},
          {"container_id", S(cs, {"containerID"})}});
  }));
  // The waiting, running and terminated families each give 1 or 0 for every container, depending
  // on whether that key is present under state. What the state contains is not looked at.
  g.push_back(ContainerStatusGen("kube_pod_container_status_waiting", [](const Object& cs, Emitter& e) {
    e(Has(cs, {"state", "waiting"}) ? 1 : 0, {{"container", S(cs, {"name"})}});
  }));
  g.push_back(ContainerStatusGen("kube_pod_container_status_waiting_reason", [](const Object& cs, Emitter& e) {
    // Unlike the 0-or-1 family above, this series exists only while the container is waiting. The
    // label takes whatever reason the status gives, not one from a fixed list.
    if (const Object* w = At(cs, {"state", "waiting"}))
      e(1, {{"container", S(cs, {"name"})}, {"reason", S(*w, {"reason"})}});
  }));
  g.push_back(ContainerStatusGen("kube_pod_container_status_running", [](const Object& cs, Emitter& e) {
    e(Has(cs, {"state", "running"}) ? 1 : 0, {{"container", S(cs, {"name"})}});
  }));
  g.push_back(ContainerStatusGen("kube_pod_container_status_terminated", [](const Object& cs, Emitter& e) {
    e(Has(cs, {"state", "terminated"}) ? 1 : 0, {{"container", S(cs, {"name"})}});
  }));
  g.push_back(ContainerStatusGen("kube_pod_container_status_terminated_reason", [](const Object& cs, Emitter& e) {
    if (const Object* t = At(cs, {"state", "terminated"}))
      e(1, {{"container", S(cs, {"name"})}, {"reason", S(*t, {"reason"})}});
  }));
  g.push_back(ContainerStatusGen("kube_pod_container_status_last_terminated_reason", [](const Object& cs, Emitter& e) {
    // Looks in lastState, which describes the previous run, so it can stand beside a running
    // state: a container restarted after an OOMKilled exit keeps that reason here.
    if (const Object* t = At(cs, {"lastState", "terminated"}))
      e(1, {{"container", S(cs, {"name"})}, {"reason", S(*t, {"reason"})}});
  }));
  g.push_back(ContainerStatusGen("kube_pod_container_status_ready", [](const Object& cs, Emitter& e) {
    e(B(cs, {"ready"}) ? 1 : 0, {{"container", S(cs, {"name"})}});
  }));
  g.push_back(ContainerStatusGen("kube_pod_container_status_restarts_total", [](const Object& cs, Emitter& e) {
    e(N(cs, {"restartCount"}), {{"container", S(cs, {"name"})}});
  }));
  g.push_back(Gen("kube_pod_container_resource_requests", "gauge",
                  [](const Object& o, Emitter& e) { ContainerResources(o, "requests", e); }));
  g.push_back(Gen("kube_pod_container_resource_limits", "gauge",
                  [](const Object& o, Emitter& e) { ContainerResources(o, "limits", e); }));
  // This family and the next three repeat cpu and memory from the two families above under names
  // that carry the unit. Both forms read quantities through Q, so a change there shows in each.
  g.push_back(Gen("kube_pod_container_resource_requests_cpu_cores", "gauge",
                  [](const Object& o, Emitter& e) { ContainerResourceOf(o, "requests", "cpu", e); }));
  g.push_back(Gen("kube_pod_container_resource_limits_cpu_cores", "gauge",
                  [](const Object& o, Emitter& e) { ContainerResourceOf(o, "limits", "cpu", e); }));
  g.push_back(Gen("kube_pod_container_resource_requests_memory_bytes", "gauge",
                  [](const Object& o, Emitter& e) { ContainerResourceOf(o, "requests", "memory", e); }));
  g.push_back(Gen("kube_pod_container_resource_limits_memory_bytes", "gauge",
                  [](const Object& o, Emitter& e) { ContainerResourceOf(o, "limits", "memory", e); }));
  return g;
}

// ---- nodes ----

void NodeResources(const Object& o, const char* which, Emitter& e) {
  // Reads a flat map, status.capacity or status.allocatable, where containers nest theirs under
  // resources. A capacity of cpu "8" and pods "110" gives 8 with unit core and 110 with unit
  // integer.
  const Object& res = Obj(o, {"status", which});
  for (auto it = res.begin(); it != res.end(); ++it) {
    auto v = Q(*it);
    if (!v) continue;
    e(*v, {{"resource", SanitizeName(it.key())}, {"unit", UnitFor(it.key())}});
  }
}

std::vector<FamilyGenerator> NodeGenerators(const GeneratorOptions& opts) {
  std::vector<FamilyGenerator> g;
  g.push_back(Gen("kube_node_info", "info", [](const Object& o, Emitter& e) {
    // Stays empty if the node lists no InternalIP. With several of them, as on a dual-stack node,
    // the last one listed wins.
    std::string internalIP;
    for (const auto& a : Arr(o, {"status", "addresses"})) {
      if (S(a, {"type"}) == "InternalIP") internalIP = S(a, {"address"});
    }
    const Object& ni = Obj(o, {"status", "nodeInfo"});
    e(1, {{"kernel_version", S(ni, {"kernelVersion"})},
          {"os_image", S(ni, {"osImage"})},
          {"container_runtime_version", S(ni, {"containerRuntimeVersion"})},
          {"kubelet_version", S(ni, {"kubeletVersion"})},
          {"kubeproxy_version", S(ni, {"kubeProxyVersion"})},
          {"provider_id", S(o, {"spec", "providerID"})},
          {"pod_cidr", S(o, {"spec", "podCIDR"})},
          {"internal_ip", internalIP}});
  }));
  g.push_back(CreatedGen("node"));
  g.push_back(LabelsGen("node", opts));
  g.push_back(Gen("kube_node_spec_unschedulable", "gauge", [](const Object& o, Emitter& e) {
    e(B(o, {"spec", "unschedulable"}) ? 1 : 0);
  }));
  g.push_back(Gen("kube_node_spec_taint", "gauge", [](const Object& o, Emitter& e) {
    // One series per taint and none for an untainted node. Kubernetes allows a taint without a
    // value, whose value label is then empty.
    for (const auto& t : Arr(o, {"spec", "taints"}))
      e(1, {{"key", S(t, {"key"})}, {"value", S(t, {"value"})}, {"effect", S(t, {"effect"})}});
  }));
  // Gives three series per condition. Passing the type as an extra label is what makes
  // ConditionStatus call the other label "status".
  g.push_back(Gen("kube_node_status_condition", "gauge", [](const Object& o, Emitter& e) {
    for (const auto& c : Arr(o, {"status", "conditions"}))
      ConditionStatus(e, {{"condition", S(c, {"type"})}}, S(c, {"status"}));
  }));
  g.push_back(Gen("kube_node_status_phase", "gauge", [](const Object& o, Emitter& e) {
    const std::string p = S(o, {"status", "phase"});
    if (!p.empty()) StateSet(e, "phase", {"Pending", "Running", "Terminated"}, p);
  }));
  g.push_back(
      Gen("kube_node_status_capacity", "gauge", [](const Object& o, Emitter& e) { NodeResources(o, "capacity", e); }));
  g.push_back(Gen("kube_node_status_allocatable", "gauge",
                  [](const Object& o, Emitter& e) { NodeResources(o, "allocatable", e); }));
  return g;
}

// ---- workloads ----

// An int-or-percent of a total: a percentage rounded up or down.
double IntOrPercent(const Object* v, double total, bool roundUp) {
  // A number, or a string without "%", is an absolute count, which is neither rounded nor capped
  // by total. "25%" of 10 is 2.5, giving 3 when rounded up and 2 when rounded down.
  if (!v) return 0;
  if (v->is_number()) return v->get<double>();
  if (!v->is_string()) return 0;
  std::string s = v->get<std::string>();
  if (!s.empty() && s.back() == '%') {
    // strtod stops at the "%", so the sign need not be cut off first.
    const double pct = std::strtod(s.c_str(), nullptr);
    const double x = pct * total / 100.0;
    return roundUp ? std::ceil(x) : std::floor(x);
  }
  return std::strtod(s.c_str(), nullptr);
}

// Has the signature Gen expects, so deployments and autoscalers pass it directly as the emitting
// function.
void Conditions(const Object& o, Emitter& e) {
  for (const auto& c : Arr(o, {"status", "conditions"}))
    ConditionStatus(e, {{"condition", S(c, {"type"})}}, S(c, {"status"}));
}

std::vector<FamilyGenerator> DeploymentGenerators(const GeneratorOptions& opts) {
  std::vector<FamilyGenerator> g;
  g.push_back(CreatedGen("deployment"));
  // Kubernetes leaves zero counters out of a deployment's status, so the 0 that NumGen gives for
  // an absent field is the real count.
  g.push_back(NumGen("kube_deployment_status_replicas", {"status", "replicas"}));
  g.push_back(NumGen("kube_deployment_status_replicas_ready", {"status", "readyReplicas"}));
  g.push_back(NumGen("kube_deployment_status_replicas_available", {"status", "availableReplicas"}));
  g.push_back(NumGen("kube_deployment_status_replicas_unavailable", {"status", "unavailableReplicas"}));
  g.push_back(NumGen("kube_deployment_status_replicas_updated", {"status", "updatedReplicas"}));
  g.push_back(NumGen("kube_deployment_status_observed_generation", {"status", "observedGeneration"}));
  g.push_back(Gen("kube_deployment_status_condition", "gauge", Conditions));
  // Kubernetes takes an absent spec.replicas as 1, so that is reported here. The two
  // rolling-update families below use the same default as the total for their percentages.
  g.push_back(NumGen("kube_deployment_spec_replicas", {"spec", "replicas"}, true, 1));
  g.push_back(Gen("kube_deployment_spec_paused", "gauge", [](const Object& o, Emitter& e) {
    e(B(o, {"spec", "paused"}) ? 1 : 0);
  }));
  g.push_back(
      Gen("kube_deployment_spec_strategy_rollingupdate_max_unavailable", "gauge", [](const Object& o, Emitter& e) {
        // Rounds down, while max_surge below rounds up, as Kubernetes does for the two: with 3
        // replicas and "25%", 0.75 becomes 0 unavailable and 1 surge. Without a rollingUpdate
        // block, as with the Recreate strategy, neither family emits anything.
        const Object* v = At(o, {"spec", "strategy", "rollingUpdate", "maxUnavailable"});
        if (v) e(IntOrPercent(v, N(o, {"spec", "replicas"}, 1), false));
      }));
  g.push_back(Gen("kube_deployment_spec_strategy_rollingupdate_max_surge", "gauge", [](const Object& o, Emitter& e) {
    const Object* v = At(o, {"spec", "strategy", "rollingUpdate", "maxSurge"});
    if (v) e(IntOrPercent(v, N(o, {"spec", "replicas"}, 1), true));
  }));
  g.push_back(GenerationGen("deployment"));
  g.push_back(LabelsGen("deployment", opts));
  return g;
}

std::vector<FamilyGenerator> DaemonSetGenerators(const GeneratorOptions& opts) {
  // The counters all come from the status, because a daemon set has no replica count in its spec;
  // the matching nodes decide the number.
  std::vector<FamilyGenerator> g;
  g.push_back(CreatedGen("daemonset"));
  g.push_back(NumGen("kube_daemonset_status_current_number_scheduled", {"status", "currentNumberScheduled"}));
  g.push_back(NumGen("kube_daemonset_status_desired_number_scheduled", {"status", "desiredNumberScheduled"}));
  g.push_back(NumGen("kube_daemonset_status_number_available", {"status", "numberAvailable"}));
  g.push_back(NumGen("kube_daemonset_status_number_misscheduled", {"status", "numberMisscheduled"}));
  g.push_back(NumGen("kube_daemonset_status_number_ready", {"status", "numberReady"}));
  g.push_back(NumGen("kube_daemonset_status_number_unavailable", {"status", "numberUnavailable"}));
  g.push_back(NumGen("kube_daemonset_status_observed_generation", {"status", "observedGeneration"}));
  g.push_back(NumGen("kube_daemonset_updated_number_scheduled", {"status", "updatedNumberScheduled"}));
  g.push_back(GenerationGen("daemonset"));
  g.push_back(LabelsGen("daemonset", opts));
  return g;
}

std::vector<FamilyGenerator> StatefulSetGenerators(const GeneratorOptions& opts) {
  std::vector<FamilyGenerator> g;
  g.push_back(CreatedGen("statefulset"));
  g.push_back(NumGen("kube_statefulset_status_replicas", {"status", "replicas"}));
  g.push_back(NumGen("kube_statefulset_status_replicas_available", {"status", "availableReplicas"}));
  g.push_back(NumGen("kube_statefulset_status_replicas_current", {"status", "currentReplicas"}));
  g.push_back(NumGen("kube_statefulset_status_replicas_ready", {"status", "readyReplicas"}));
  g.push_back(NumGen("kube_statefulset_status_replicas_updated", {"status", "updatedReplicas"}));
  g.push_back(NumGen("kube_statefulset_status_observed_generation", {"status", "observedGeneration"}));
  // The desired count, read from the spec with the Kubernetes default of 1, although the metric
  // name does not mention spec.
  g.push_back(NumGen("kube_statefulset_replicas", {"spec", "replicas"}, true, 1));
  g.push_back(GenerationGen("statefulset"));
  // A revision is text, so it travels in a label with a constant value of 1. While a rolling
  // update is under way this revision and the update revision below differ, so comparing the two
  // labels shows whether a rollout is in progress.
  g.push_back(Gen("kube_statefulset_status_current_revision", "gauge", [](const Object& o, Emitter& e) {
    e(1, {{"revision", S(o, {"status", "currentRevision"})}});
  }));
  g.push_back(Gen("kube_statefulset_status_update_revision", "gauge", [](const Object& o, Emitter& e) {
    e(1, {{"revision", S(o, {"status", "updateRevision"})}});
  }));
  g.push_back(LabelsGen("statefulset", opts));
  return g;
}

std::vector<FamilyGenerator> ReplicaSetGenerators(const GeneratorOptions& opts) {
  std::vector<FamilyGenerator> g;
  g.push_back(CreatedGen("replicaset"));
  g.push_back(NumGen("kube_replicaset_status_replicas", {"status", "replicas"}));
  g.push_back(NumGen("kube_replicaset_status_fully_labeled_replicas", {"status", "fullyLabeledReplicas"}));
  g.push_back(NumGen("kube_replicaset_status_ready_replicas", {"status", "readyReplicas"}));
  g.push_back(NumGen("kube_replicaset_status_observed_generation", {"status", "observedGeneration"}));
  g.push_back(NumGen("kube_replicaset_spec_replicas", {"spec", "replicas"}, true, 1));
  g.push_back(GenerationGen("replicaset"));
  // Links a replica set to its deployment. A deployment's pods name the replica set as their
  // owner, so a query needs this family to get from the pod to the deployment.
  g.push_back(OwnerGen("replicaset"));
  g.push_back(LabelsGen("replicaset", opts));
  return g;
}

std::vector<FamilyGenerator> ReplicationControllerGenerators(const GeneratorOptions& opts) {
  // Largely the counters of a replica set, plus the available count. No family here uses opts, so
  // label allowances have no effect on this kind.
  std::vector<FamilyGenerator> g;
  g.push_back(CreatedGen("replicationcontroller"));
  g.push_back(NumGen("kube_replicationcontroller_status_replicas", {"status", "replicas"}));
  g.push_back(NumGen("kube_replicationcontroller_status_fully_labeled_replicas", {"status", "fullyLabeledReplicas"}));
  g.push_back(NumGen("kube_replicationcontroller_status_ready_replicas", {"status", "readyReplicas"}));
  g.push_back(NumGen("kube_replicationcontroller_status_available_replicas", {"status", "availableReplicas"}));
  g.push_back(NumGen("kube_replicationcontroller_status_observed_generation", {"status", "observedGeneration"}));
  g.push_back(NumGen("kube_replicationcontroller_spec_replicas", {"spec", "replicas"}, true, 1));
  g.push_back(GenerationGen("replicationcontroller"));
  g.push_back(OwnerGen("replicationcontroller"));
  (void)opts;
  return g;
}

std::vector<FamilyGenerator> JobGenerators(const GeneratorOptions& opts) {
  std::vector<FamilyGenerator> g;
  g.push_back(Gen("kube_job_info", "info", [](const Object&, Emitter& e) { e(1); }));
  g.push_back(LabelsGen("job", opts));
  g.push_back(OwnerGen("job"));
  g.push_back(CreatedGen("job"));
  // This and the next two families pass always as false: when the field is absent no value was
  // set, and a 0 would read as a number somebody chose.
  g.push_back(NumGen("kube_job_spec_parallelism", {"spec", "parallelism"}, false));
  g.push_back(NumGen("kube_job_spec_completions", {"spec", "completions"}, false));
  g.push_back(NumGen("kube_job_spec_active_deadline_seconds", {"spec", "activeDeadlineSeconds"}, false));
  g.push_back(NumGen("kube_job_status_succeeded", {"status", "succeeded"}));
  g.push_back(Gen("kube_job_status_failed", "gauge", [](const Object& o, Emitter& e) {
    // Two shapes. Until the job has a Failed condition with status "True", a single series without
    // a reason gives the count of failed pods. After that the count goes to the matching reason
    // and the others get 0: 4 failed pods and BackoffLimitExceeded yield 4, 0 and 0.
    const double failed = N(o, {"status", "failed"});
    const Object* c = ConditionOf(o, "Failed");
    if (!c || S(*c, {"status"}) != "True") {
      e(failed);
      return;
    }
    const std::string reason = S(*c, {"reason"});
    for (const char* r : {"BackoffLimitExceeded", "DeadlineExceeded", "Evicted"})
      e(reason == r ? failed : 0, {{"reason", r}});
  }));
  g.push_back(NumGen("kube_job_status_active", {"status", "active"}));
  g.push_back(TimeGen("kube_job_status_start_time", {"status", "startTime"}));
  g.push_back(TimeGen("kube_job_status_completion_time", {"status", "completionTime"}));
  g.push_back(Gen("kube_job_complete", "gauge", [](const Object& o, Emitter& e) {
    // Emits only once the job lists a Complete condition, so a job still running has no series
    // here. kube_job_failed does the same with the Failed condition.
    for (const auto& c : Arr(o, {"status", "conditions"})) {
      if (S(c, {"type"}) == "Complete") ConditionStatus(e, {}, S(c, {"status"}));
    }
  }));
  g.push_back(Gen("kube_job_failed", "gauge", [](const Object& o, Emitter& e) {
    for (const auto& c : Arr(o, {"status", "conditions"})) {
      if (S(c, {"type"}) == "Failed") ConditionStatus(e, {}, S(c, {"status"}));
    }
  }));
  return g;
}

std::vector<FamilyGenerator> CronJobGenerators(const GeneratorOptions& opts) {
  std::vector<FamilyGenerator> g;
  g.push_back(Gen("kube_cronjob_info", "info", [](const Object& o, Emitter& e) {
    e(1, {{"schedule", S(o, {"spec", "schedule"})}, {"concurrency_policy", S(o, {"spec", "concurrencyPolicy"})}});
  }));
  g.push_back(LabelsGen("cronjob", opts));
  g.push_back(CreatedGen("cronjob"));
  g.push_back(Gen("kube_cronjob_status_active", "gauge", [](const Object& o, Emitter& e) {
    // The list holds references to the running jobs, so its length is their number; an absent list
    // counts as 0.
    e(static_cast<double>(Arr(o, {"status", "active"}).size()));
  }));
  g.push_back(TimeGen("kube_cronjob_status_last_schedule_time", {"status", "lastScheduleTime"}));
  g.push_back(Gen("kube_cronjob_spec_suspend", "gauge", [](const Object& o, Emitter& e) {
    e(B(o, {"spec", "suspend"}) ? 1 : 0);
  }));
  g.push_back(NumGen("kube_cronjob_spec_starting_deadline_seconds", {"spec", "startingDeadlineSeconds"}, false));
  g.push_back(Gen("kube_cronjob_next_schedule_time", "gauge", [](const Object& o, Emitter& e) {
    // The search starts from the last run or, for a cron job that never ran, from its creation.
    // The current time plays no part, so the result changes only when the object does.
    auto from = Time(o, {"status", "lastScheduleTime"});
    if (!from) from = Time(o, {"metadata", "creationTimestamp"});
    if (!from) return;
    auto sched = ParseCronSchedule(S(o, {"spec", "schedule"}));
    if (!sched) return;
    if (auto next = sched->Next(static_cast<int64_t>(*from))) e(static_cast<double>(*next));
  }));
  g.push_back(GenerationGen("cronjob"));
  return g;
}

// ---- the other kinds ----

std::vector<FamilyGenerator> ServiceGenerators(const GeneratorOptions& opts) {
  std::vector<FamilyGenerator> g;
  g.push_back(Gen("kube_service_info", "info", [](const Object& o, Emitter& e) {
    e(1, {{"cluster_ip", S(o, {"spec", "clusterIP"})},
          {"external_name", S(o, {"spec", "externalName"})},
          {"load_balancer_ip", S(o, {"spec", "loadBalancerIP"})}});
  }));
  g.push_back(CreatedGen("service"));
  g.push_back(Gen("kube_service_spec_type", "gauge", [](const Object& o, Emitter& e) {
    const std::string t = S(o, {"spec", "type"});
    // ClusterIP is the type Kubernetes uses when none is given, so the label is never empty.
    e(1, {{"type", t.empty() ? "ClusterIP" : t}});
  }));
  g.push_back(LabelsGen("service", opts));
  g.push_back(Gen("kube_service_spec_external_ip", "gauge", [](const Object& o, Emitter& e) {
    for (const auto& ip : Arr(o, {"spec", "externalIPs"}))
      if (ip.is_string()) e(1, {{"external_ip", ip.get<std::string>()}});
  }));
  g.push_back(Gen("kube_service_status_load_balancer_ingress", "gauge", [](const Object& o, Emitter& e) {
    // A load balancer entry may report an address or a host name; the one it lacks becomes an
    // empty label.
    for (const auto& in : Arr(o, {"status", "loadBalancer", "ingress"}))
      e(1, {{"ip", S(in, {"ip"})}, {"hostname", S(in, {"hostname"})}});
  }));
  return g;
}

std::vector<FamilyGenerator> EndpointGenerators(const GeneratorOptions& opts) {
  std::vector<FamilyGenerator> g;
  g.push_back(Gen("kube_endpoint_info", "info", [](const Object&, Emitter& e) { e(1); }));
  g.push_back(CreatedGen("endpoint"));
  g.push_back(LabelsGen("endpoint", opts));
  g.push_back(Gen("kube_endpoint_address_available", "gauge", [](const Object& o, Emitter& e) {
    double n = 0;
    // Addresses are spread over subsets, so the counts are summed: subsets with 2 and 1 ready
    // addresses give 3. With no subsets the sum of 0 is still emitted, so endpoints without
    // backends remain visible.
    for (const auto& s : Arr(o, {"subsets"})) n += static_cast<double>(Arr(s, {"addresses"}).size());
    e(n);
  }));
  g.push_back(Gen("kube_endpoint_address_not_ready", "gauge", [](const Object& o, Emitter& e) {
    double n = 0;
    for (const auto& s : Arr(o, {"subsets"})) n += static_cast<double>(Arr(s, {"notReadyAddresses"}).size());
    e(n);
  }));
  return g;
}

std::vector<FamilyGenerator> NamespaceGenerators(const GeneratorOptions& opts) {
  std::vector<FamilyGenerator> g;
  g.push_back(CreatedGen("namespace"));
  g.push_back(LabelsGen("namespace", opts));
  g.push_back(Gen("kube_namespace_status_phase", "gauge", [](const Object& o, Emitter& e) {
    const std::string p = S(o, {"status", "phase"});
    // An unset phase counts as Active, where pods and volumes skip the family. The conditional
    // makes a temporary string that lives until the call ends, which is long enough because
    // StateSet does not keep the view.
    StateSet(e, "phase", {"Active", "Terminating"}, p.empty() ? "Active" : p);
  }));
  return g;
}

std::vector<FamilyGenerator> ConfigMapGenerators(const GeneratorOptions&) {
  // The contents of the map are not exported. Kubernetes changes the resource version on every
  // write, so that family can be used to notice an update.
  return {Gen("kube_configmap_info", "info", [](const Object&, Emitter& e) { e(1); }), CreatedGen("configmap"),
          ResourceVersionGen("configmap")};
}

std::vector<FamilyGenerator> SecretGenerators(const GeneratorOptions& opts) {
  // Reads only the type and the metadata, none of the secret's data. The type stands at the top
  // level of the object, not under a spec.
  return {Gen("kube_secret_info", "info", [](const Object&, Emitter& e) { e(1); }),
          Gen("kube_secret_type", "gauge",
              [](const Object& o, Emitter& e) {
                e(1, {{"type", S(o, {"type"})}});
              }),
          LabelsGen("secret", opts), CreatedGen("secret"), ResourceVersionGen("secret")};
}

std::vector<FamilyGenerator> PersistentVolumeGenerators(const GeneratorOptions& opts) {
  std::vector<FamilyGenerator> g;
  g.push_back(LabelsGen("persistentvolume", opts));
  g.push_back(Gen("kube_persistentvolume_status_phase", "gauge", [](const Object& o, Emitter& e) {
    const std::string p = S(o, {"status", "phase"});
    if (!p.empty()) StateSet(e, "phase", {"Pending", "Available", "Bound", "Released", "Failed"}, p);
  }));
  g.push_back(Gen("kube_persistentvolume_info", "info", [](const Object& o, Emitter& e) {
    e(1, {{"storageclass", S(o, {"spec", "storageClassName"})}});
  }));
  // A volume whose capacity is absent or unreadable gives no series instead of a size of 0.
  g.push_back(Gen("kube_persistentvolume_capacity_bytes", "gauge", [](const Object& o, Emitter& e) {
    if (const Object* v = At(o, {"spec", "capacity", "storage"}))
      if (auto q = Q(*v)) e(*q);
  }));
  g.push_back(CreatedGen("persistentvolume"));
  return g;
}

std::vector<FamilyGenerator> PersistentVolumeClaimGenerators(const GeneratorOptions& opts) {
  std::vector<FamilyGenerator> g;
  g.push_back(LabelsGen("persistentvolumeclaim", opts));
  g.push_back(Gen("kube_persistentvolumeclaim_info", "info", [](const Object& o, Emitter& e) {
    // volumename is empty until the claim has a volume, so the series changes its labels at that
    // point.
    e(1, {{"storageclass", S(o, {"spec", "storageClassName"})}, {"volumename", S(o, {"spec", "volumeName"})}});
  }));
  g.push_back(Gen("kube_persistentvolumeclaim_status_phase", "gauge", [](const Object& o, Emitter& e) {
    const std::string p = S(o, {"status", "phase"});
    if (!p.empty()) StateSet(e, "phase", {"Lost", "Bound", "Pending"}, p);
  }));
  g.push_back(
      Gen("kube_persistentvolumeclaim_resource_requests_storage_bytes", "gauge", [](const Object& o, Emitter& e) {
        // This is the size asked for. The bound volume may be larger; its own size is in
        // kube_persistentvolume_capacity_bytes.
        if (const Object* v = At(o, {"spec", "resources", "requests", "storage"}))
          if (auto q = Q(*v)) e(*q);
      }));
  g.push_back(Gen("kube_persistentvolumeclaim_access_mode", "gauge", [](const Object& o, Emitter& e) {
    // One series per mode, so a claim with two access modes gives two series of value 1.
    for (const auto& m : Arr(o, {"spec", "accessModes"}))
      if (m.is_string()) e(1, {{"access_mode", m.get<std::string>()}});
  }));
  g.push_back(CreatedGen("persistentvolumeclaim"));
  return g;
}

std::vector<FamilyGenerator> PodDisruptionBudgetGenerators(const GeneratorOptions&) {
  // Each status counter reads 0 when absent, so 0 disruptions allowed can also mean that the
  // status is not filled in yet.
  return {CreatedGen("poddisruptionbudget"),
          NumGen("kube_poddisruptionbudget_status_current_healthy", {"status", "currentHealthy"}),
          NumGen("kube_poddisruptionbudget_status_desired_healthy", {"status", "desiredHealthy"}),
          NumGen("kube_poddisruptionbudget_status_pod_disruptions_allowed", {"status", "disruptionsAllowed"}),
          NumGen("kube_poddisruptionbudget_status_expected_pods", {"status", "expectedPods"}),
          NumGen("kube_poddisruptionbudget_status_observed_generation", {"status", "observedGeneration"})};
}

std::vector<FamilyGenerator> ResourceQuotaGenerators(const GeneratorOptions&) {
  return {CreatedGen("resourcequota"), Gen("kube_resourcequota", "gauge", [](const Object& o, Emitter& e) {
            // type names both the status field to read and the label value, so a resource gives up
            // to two series: hard cpu "4" and used cpu "500m" give 4 and 0.5. The resource label
            // is the raw key, not passed through SanitizeName as in the pod and node families.
            for (const char* type : {"hard", "used"}) {
              const Object& res = Obj(o, {"status", type});
              for (auto it = res.begin(); it != res.end(); ++it) {
                if (auto q = Q(*it)) e(*q, {{"resource", it.key()}, {"type", type}});
              }
            }
          })};
}

std::vector<FamilyGenerator> LimitRangeGenerators(const GeneratorOptions&) {
  return {CreatedGen("limitrange"), Gen("kube_limitrange", "gauge", [](const Object& o, Emitter& e) {
            for (const auto& l : Arr(o, {"spec", "limits"})) {
              const std::string type = S(l, {"type"});
              // These are the JSON field names of a limit and serve as label values too, so they
              // cannot be renamed on one side only. A constraint that is not set reads as an empty
              // object. A limit with max cpu "2" and default cpu "500m" gives two series, 2 and
              // 0.5.
              for (const char* constraint : {"min", "max", "default", "defaultRequest", "maxLimitRequestRatio"}) {
                const Object& res = Obj(l, {constraint});
                for (auto it = res.begin(); it != res.end(); ++it) {
                  if (auto q = Q(*it)) e(*q, {{"type", type}, {"resource", it.key()}, {"constraint", constraint}});
                }
              }
            }
          })};
}

std::vector<FamilyGenerator> HPAGenerators(const GeneratorOptions& opts) {
  std::vector<FamilyGenerator> g;
  g.push_back(Gen("kube_horizontalpodautoscaler_info", "info", [](const Object& o, Emitter& e) {
    e(1, {{"scaletargetref_api_version", S(o, {"spec", "scaleTargetRef", "apiVersion"})},
          {"scaletargetref_kind", S(o, {"spec", "scaleTargetRef", "kind"})},
          {"scaletargetref_name", S(o, {"spec", "scaleTargetRef", "name"})}});
  }));
  g.push_back(LabelsGen("horizontalpodautoscaler", opts));
  g.push_back(GenerationGen("horizontalpodautoscaler"));
  g.push_back(NumGen("kube_horizontalpodautoscaler_spec_max_replicas", {"spec", "maxReplicas"}));
  // Kubernetes takes an absent minReplicas as 1, so the default follows it.
  g.push_back(NumGen("kube_horizontalpodautoscaler_spec_min_replicas", {"spec", "minReplicas"}, true, 1));
  g.push_back(Gen("kube_horizontalpodautoscaler_spec_target_metric", "gauge", [](const Object& o, Emitter& e) {
    for (const auto& m : Arr(o, {"spec", "metrics"})) {
      const std::string type = S(m, {"type"});
      // Stays null for a metric type not handled below, and for a handled one whose block is
      // missing; either way the entry is skipped.
      const Object* src = nullptr;
      std::string name;
      if (type == "Resource") {
        src = At(m, {"resource"});
        // A Resource metric has its name directly in its block, while the other three types keep
        // it under metric.name.
        name = src ? S(*src, {"name"}) : "";
      } else if (type == "Pods" || type == "Object" || type == "External") {
        std::string key = type == "Pods" ? "pods" : type == "Object" ? "object" : "external";
        src = At(m, {key.c_str()});
        name = src ? S(*src, {"metric", "name"}) : "";
      }
      if (!src) continue;
      const Object& target = Obj(*src, {"target"});
      // The three checks are independent, so each target form that is present gives its own
      // series. Utilization is a plain percentage, and a target of 80 emits 80; the other two are
      // quantities and go through Q, "500m" giving 0.5.
      if (auto v = At(target, {"averageUtilization"}); v && v->is_number())
        e(v->get<double>(), {{"metric_name", name}, {"metric_target_type", "utilization"}});
      if (const Object* v = At(target, {"averageValue"}))
        if (auto q = Q(*v)) e(*q, {{"metric_name", name}, {"metric_target_type", "average"}});
      if (const Object* v = At(target, {"value"}))
        if (auto q = Q(*v)) e(*q, {{"metric_name", name}, {"metric_target_type", "value"}});
    }
  }));
  g.push_back(NumGen("kube_horizontalpodautoscaler_status_current_replicas", {"status", "currentReplicas"}));
  g.push_back(NumGen("kube_horizontalpodautoscaler_status_desired_replicas", {"status", "desiredReplicas"}));
  g.push_back(Gen("kube_horizontalpodautoscaler_status_condition", "gauge", Conditions));
  g.push_back(CreatedGen("horizontalpodautoscaler"));
  return g;
}

void VPAResources(const Object& list, std::initializer_list<const char*> field, Emitter& e) {
  // list holds one entry per container, and field leads from an entry to its map of resources.
  // Entries without such a map are skipped, so a policy that sets only minAllowed adds nothing to
  // the maxAllowed family.
  for (const auto& c : list) {
    const Object* res = At(c, field);
    if (!res || !res->is_object()) continue;
    for (auto it = res->begin(); it != res->end(); ++it) {
      if (auto q = Q(*it))
        e(*q,
          {{"container", S(c, {"containerName"})}, {"resource", SanitizeName(it.key())}, {"unit", UnitFor(it.key())}});
    }
  }
}

std::vector<FamilyGenerator> VPAGenerators(const GeneratorOptions& opts) {
  std::vector<FamilyGenerator> g;
  g.push_back(LabelsGen("verticalpodautoscaler", opts));
  g.push_back(Gen("kube_verticalpodautoscaler_spec_updatepolicy_updatemode", "gauge", [](const Object& o, Emitter& e) {
    std::string mode = S(o, {"spec", "updatePolicy", "updateMode"});
    // An absent mode is reported as Auto, so one of the four states is 1 unless the object names a
    // mode that is not listed.
    if (mode.empty()) mode = "Auto";
    StateSet(e, "update_mode", {"Off", "Initial", "Recreate", "Auto"}, mode);
  }));
  for (auto [name, field] : std::vector<std::pair<const char*, const char*>>{
           {"kube_verticalpodautoscaler_spec_resourcepolicy_container_policies_minallowed", "minAllowed"},
           {"kube_verticalpodautoscaler_spec_resourcepolicy_container_policies_maxallowed", "maxAllowed"}}) {
    // Capturing an owned copy gives each lambda its own field name. f.c_str() then points into the
    // lambda's string and stays valid for the whole call to VPAResources.
    std::string f = field;
    g.push_back(Gen(name, "gauge", [f](const Object& o, Emitter& e) {
      VPAResources(Arr(o, {"spec", "resourcePolicy", "containerPolicies"}), {f.c_str()}, e);
    }));
  }
  for (auto [name, field] : std::vector<std::pair<const char*, const char*>>{
           {"kube_verticalpodautoscaler_status_recommendation_containerrecommendations_lowerbound", "lowerBound"},
           {"kube_verticalpodautoscaler_status_recommendation_containerrecommendations_target", "target"},
           {"kube_verticalpodautoscaler_status_recommendation_containerrecommendations_uncappedtarget",
            "uncappedTarget"},
           {"kube_verticalpodautoscaler_status_recommendation_containerrecommendations_upperbound", "upperBound"}}) {
    std::string f = field;
    g.push_back(Gen(name, "gauge", [f](const Object& o, Emitter& e) {
      // Until there is a recommendation the array is absent and Arr supplies an empty one, so
      // these four families emit nothing.
      VPAResources(Arr(o, {"status", "recommendation", "containerRecommendations"}), {f.c_str()}, e);
    }));
  }
  return g;
}

std::vector<FamilyGenerator> IngressGenerators(const GeneratorOptions& opts) {
  return {Gen("kube_ingress_info", "info",
              [](const Object& o, Emitter& e) {
                e(1, {{"ingressclass", S(o, {"spec", "ingressClassName"})}});
              }),
          LabelsGen("ingress", opts), CreatedGen("ingress"), GenerationGen("ingress"),
          Gen("kube_ingress_path", "info", [](const Object& o, Emitter& e) {
            // One series per path of each rule. A rule without HTTP paths gives none, and a rule
            // without a host, which applies to all hosts, has an empty host label.
            for (const auto& r : Arr(o, {"spec", "rules"})) {
              for (const auto& p : Arr(r, {"http", "paths"})) {
                // S turns the integer port into text, so 80 becomes "80".
                e(1, {{"host", S(r, {"host"})},
                      {"path", S(p, {"path"})},
                      {"service_name", S(p, {"backend", "service", "name"})},
                      {"service_port", S(p, {"backend", "service", "port", "number"})}});
              }
            }
          })};
}

std::vector<FamilyGenerator> LeaseGenerators(const GeneratorOptions&) {
  return {Gen("kube_lease_owner", "info",
              [](const Object& o, Emitter& e) {
                const Object& owners = Arr(o, {"metadata", "ownerReferences"});
                for (const auto& ow : owners) e(1, {{"owner_kind", S(ow, {"kind"})}, {"owner_name", S(ow, {"name"})}});
              }),
          TimeGen("kube_lease_renew_time", {"spec", "renewTime"})};
}

std::vector<FamilyGenerator> NetworkPolicyGenerators(const GeneratorOptions& opts) {
  return {CreatedGen("networkpolicy"), LabelsGen("networkpolicy", opts),
          Gen("kube_networkpolicy_spec_ingress_rules", "gauge",
              [](const Object& o, Emitter& e) {
                // Counts the rules, not the peers or ports inside them. An absent list gives 0,
                // the same as an empty one.
                e(static_cast<double>(Arr(o, {"spec", "ingress"}).size()));
              }),
          Gen("kube_networkpolicy_spec_egress_rules", "gauge", [](const Object& o, Emitter& e) {
            e(static_cast<double>(Arr(o, {"spec", "egress"}).size()));
          })};
}

std::vector<FamilyGenerator> StorageClassGenerators(const GeneratorOptions& opts) {
  return {Gen("kube_storageclass_info", "info",
              [](const Object& o, Emitter& e) {
                // A storage class has no spec, so its fields are read from the top level. Delete
                // and Immediate are the values Kubernetes uses when these two are not set.
                std::string reclaim = S(o, {"reclaimPolicy"}), binding = S(o, {"volumeBindingMode"});
                e(1, {{"provisioner", S(o, {"provisioner"})},
                      {"reclaim_policy", reclaim.empty() ? "Delete" : reclaim},
                      {"volume_binding_mode", binding.empty() ? "Immediate" : binding}});
              }),
          CreatedGen("storageclass"), LabelsGen("storageclass", opts)};
}

std::vector<FamilyGenerator> CSRGenerators(const GeneratorOptions& opts) {
  return {CreatedGen("certificatesigningrequest"), LabelsGen("certificatesigningrequest", opts),
          Gen("kube_certificatesigningrequest_condition", "gauge",
              [](const Object& o, Emitter& e) {
                // Counts the conditions of each type. Pending is derived from the two counts and
                // is 1 only when both are 0, so a request with one Approved condition gives 1, 0
                // and 0. Conditions of other types change nothing.
                double approved = 0, denied = 0;
                for (const auto& c : Arr(o, {"status", "conditions"})) {
                  if (S(c, {"type"}) == "Approved") approved++;
                  if (S(c, {"type"}) == "Denied") denied++;
                }
                e(approved, {{"condition", "approved"}});
                e(denied, {{"condition", "denied"}});
                e(approved == 0 && denied == 0 ? 1 : 0, {{"condition", "pending"}});
              }),
          Gen("kube_certificatesigningrequest_cert_length", "gauge", [](const Object& o, Emitter& e) {
            e(static_cast<double>(S(o, {"status", "certificate"}).size()));
          })};
}

std::vector<FamilyGenerator> WebhookGenerators(const std::string& singular) {
  // Shared by the mutating and the validating kind, which differ only in the name. It takes no
  // options, so the rows in MakeKinds wrap it in lambdas that ignore them.
  return {Gen("kube_" + singular + "_info", "info", [](const Object&, Emitter& e) { e(1); }), CreatedGen(singular),
          ResourceVersionGen(singular)};
}

std::vector<FamilyGenerator> VolumeAttachmentGenerators(const GeneratorOptions& opts) {
  return {Gen("kube_volumeattachment_info", "info",
              [](const Object& o, Emitter& e) {
                e(1, {{"attacher", S(o, {"spec", "attacher"})}, {"node", S(o, {"spec", "nodeName"})}});
              }),
          LabelsGen("volumeattachment", opts), CreatedGen("volumeattachment"),
          Gen("kube_volumeattachment_spec_source_persistentvolume", "gauge",
              [](const Object& o, Emitter& e) {
                const std::string pv = S(o, {"spec", "source", "persistentVolumeName"});
                // An attachment can describe its volume inline and name no persistent volume; it
                // then has no series here.
                if (!pv.empty()) e(1, {{"volumename", pv}});
              }),
          Gen("kube_volumeattachment_status_attached", "gauge", [](const Object& o, Emitter& e) {
            e(B(o, {"status", "attached"}) ? 1 : 0);
          })};
}

std::vector<Kind> MakeKinds() {
  using apiserver::Resource;
  // Builds one row per kind, filled by position: the plural name used to enable it, the type name,
  // the API resource with a flag that is true for namespaced kinds, the function for the
  // identifying labels, and the one that makes the families. A new kind needs its generators and a
  // row here. AvailableResources sorts and FindKind compares names, so neither depends on the
  // order of the rows.
  std::vector<Kind> k;
  auto add = [&](std::string name, std::string type, Resource r, IdentFunc ident,
                 std::function<std::vector<FamilyGenerator>(const GeneratorOptions&)> gens) {
    k.push_back(Kind{std::move(name), std::move(type), std::move(r), std::move(ident), std::move(gens)});
  };
  add(
      "certificatesigningrequests", "*v1.CertificateSigningRequest",
      {"certificates.k8s.io", "v1", "certificatesigningrequests", false},
      [](const Object& o, Metric& b) {
        // Written by hand because Ident can only supply the namespace and the object's name, and
        // the signer is under spec. It assigns the vectors whole where Ident appends, so labels
        // put on the base earlier would be lost.
        b.LabelKeys = {"certificatesigningrequest", "signer_name"};
        b.LabelValues = {S(o, {"metadata", "name"}), S(o, {"spec", "signerName"})};
      },
      CSRGenerators);
  add("configmaps", "*v1.ConfigMap", {"", "v1", "configmaps", true}, Ident({"configmap"}), ConfigMapGenerators);
  add("cronjobs", "*v1.CronJob", {"batch", "v1", "cronjobs", true}, Ident({"cronjob"}), CronJobGenerators);
  add("daemonsets", "*v1.DaemonSet", {"apps", "v1", "daemonsets", true}, Ident({"daemonset"}), DaemonSetGenerators);
  add("deployments", "*v1.Deployment", {"apps", "v1", "deployments", true}, Ident({"deployment"}),
      DeploymentGenerators);
  add("endpoints", "*v1.Endpoints", {"", "v1", "endpoints", true}, Ident({"endpoint"}), EndpointGenerators);
  add("horizontalpodautoscalers", "*v2.HorizontalPodAutoscaler",
      {"autoscaling", "v2", "horizontalpodautoscalers", true}, Ident({"horizontalpodautoscaler"}), HPAGenerators);
  add("ingresses", "*v1.Ingress", {"networking.k8s.io", "v1", "ingresses", true}, Ident({"ingress"}),
      IngressGenerators);
  // The label is job_name because Prometheus itself puts a label called job on every scraped
  // target, and the two would clash.
  add("jobs", "*v1.Job", {"batch", "v1", "jobs", true}, Ident({"job_name"}), JobGenerators);
  add("leases", "*v1.Lease", {"coordination.k8s.io", "v1", "leases", true}, Ident({"lease"}, false), LeaseGenerators);
  add("limitranges", "*v1.LimitRange", {"", "v1", "limitranges", true}, Ident({"limitrange"}), LimitRangeGenerators);
  add("mutatingwebhookconfigurations", "*v1.MutatingWebhookConfiguration",
      {"admissionregistration.k8s.io", "v1", "mutatingwebhookconfigurations", false},
      Ident({"mutatingwebhookconfiguration"}),
      [](const GeneratorOptions&) { return WebhookGenerators("mutatingwebhookconfiguration"); });
  // The object's own name is the namespace here. The flag has to be false, or Ident would add the
  // namespace key a second time.
  add("namespaces", "*v1.Namespace", {"", "v1", "namespaces", false}, Ident({"namespace"}, false), NamespaceGenerators);
  add("networkpolicies", "*v1.NetworkPolicy", {"networking.k8s.io", "v1", "networkpolicies", true},
      Ident({"networkpolicy"}), NetworkPolicyGenerators);
  add("nodes", "*v1.Node", {"", "v1", "nodes", false}, Ident({"node"}, false), NodeGenerators);
  add("persistentvolumes", "*v1.PersistentVolume", {"", "v1", "persistentvolumes", false},
      Ident({"persistentvolume"}, false), PersistentVolumeGenerators);
  add("persistentvolumeclaims", "*v1.PersistentVolumeClaim", {"", "v1", "persistentvolumeclaims", true},
      Ident({"persistentvolumeclaim"}), PersistentVolumeClaimGenerators);
  add("poddisruptionbudgets", "*v1.PodDisruptionBudget", {"policy", "v1", "poddisruptionbudgets", true},
      Ident({"poddisruptionbudget"}), PodDisruptionBudgetGenerators);
  add("pods", "*v1.Pod", {"", "v1", "pods", true}, Ident({"pod"}), PodGenerators);
  add("replicasets", "*v1.ReplicaSet", {"apps", "v1", "replicasets", true}, Ident({"replicaset"}),
      ReplicaSetGenerators);
  add("replicationcontrollers", "*v1.ReplicationController", {"", "v1", "replicationcontrollers", true},
      Ident({"replicationcontroller"}), ReplicationControllerGenerators);
  add("resourcequotas", "*v1.ResourceQuota", {"", "v1", "resourcequotas", true}, Ident({"resourcequota"}),
      ResourceQuotaGenerators);
  add("secrets", "*v1.Secret", {"", "v1", "secrets", true}, Ident({"secret"}), SecretGenerators);
  add("services", "*v1.Service", {"", "v1", "services", true}, Ident({"service"}), ServiceGenerators);
  add("statefulsets", "*v1.StatefulSet", {"apps", "v1", "statefulsets", true}, Ident({"statefulset"}),
      StatefulSetGenerators);
  add("storageclasses", "*v1.StorageClass", {"storage.k8s.io", "v1", "storageclasses", false},
      Ident({"storageclass"}, false), StorageClassGenerators);
  add("validatingwebhookconfigurations", "*v1.ValidatingWebhookConfiguration",
      {"admissionregistration.k8s.io", "v1", "validatingwebhookconfigurations", false},
      Ident({"validatingwebhookconfiguration"}),
      [](const GeneratorOptions&) { return WebhookGenerators("validatingwebhookconfiguration"); });
  add("volumeattachments", "*v1.VolumeAttachment", {"storage.k8s.io", "v1", "volumeattachments", false},
      Ident({"volumeattachment"}, false), VolumeAttachmentGenerators);
  add(
      "verticalpodautoscalers", "*v1.VerticalPodAutoscaler",
      {"autoscaling.k8s.io", "v1", "verticalpodautoscalers", true},
      [](const Object& o, Metric& b) {
        // The target reference is among the identifying labels, so pointing the autoscaler at
        // another target starts new series. Keys and values match by position and must be changed
        // together.
        b.LabelKeys = {"namespace", "verticalpodautoscaler", "target_api_version", "target_kind", "target_name"};
        b.LabelValues = {S(o, {"metadata", "namespace"}), S(o, {"metadata", "name"}),
                         S(o, {"spec", "targetRef", "apiVersion"}), S(o, {"spec", "targetRef", "kind"}),
                         S(o, {"spec", "targetRef", "name"})};
      },
      VPAGenerators);
  return k;
}

const std::vector<Kind>& Kinds() {
  // Built on the first call and not changed after it, so the pointers that FindKind gives out stay
  // valid while the program runs. The initialisation happens once even if the first calls come
  // from several threads.
  static const std::vector<Kind> kKinds = MakeKinds();
  return kKinds;
}

}  // namespace

std::vector<std::string> AvailableResources() {
  std::vector<std::string> out;
  for (const auto& k : Kinds()) out.push_back(k.name);
  // The table is not in alphabetical order, persistentvolumes standing before
  // persistentvolumeclaims, so the names are sorted here.
  std::sort(out.begin(), out.end());
  return out;
}

// Matches the whole plural name, case included: "pods" is found, while "pod" and "Pods" give
// nullptr. The table keeps ownership of the result.
const Kind* FindKind(std::string_view name) {
  for (const auto& k : Kinds()) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

}  // namespace kelvane::kubestatemetrics
