/*
 * Turns the kubelet's JSON pod list into shared, read-only records in a single pass, without
 * building a JSON tree first. Each record has a small reader that gives JsonReader a callback; the
 * callback receives a key, reads the value into a field or skips it, and returns false to stop the
 * decode. DecodePodList drives these readers, drops long-ended pods as soon as each is read, and
 * joins the container statuses. The remaining functions work on a finished pod or split a
 * container ID, and keep no state between calls.
 */
#include "pkg/util/kubernetes/kubelet/pod.h"

#include "pkg/util/ascii.h"
#include "pkg/util/kubernetes/kubelet/json_reader.h"
#include "pkg/util/log/log.h"
#include "pkg/util/rfc3339.h"
#include "pkg/util/strfmt.h"

namespace kelvane::kubelet {

namespace {

// Each reader reads one value at the reader's place into its record.
bool ReadMap(JsonReader& r, StringMap& m) {
  return r.Object([&](std::string_view key) {
    // The entry is created before its value is read, so a repeated key lands in the same entry and
    // does not add a second one.
    std::string k(key);
    return r.String(m[std::move(k)]);
  });
}

// A null leaves `t` as it was, which in a fresh record is the zero time. Retained relies on that:
// a zero finish time means the end is not known. Text that is not RFC 3339 fails the whole decode.
bool ReadTime(JsonReader& r, util::Time& t) {
  if (r.Null()) return true;
  std::string text;
  if (!r.String(text)) return false;
  auto parsed = util::ParseRFC3339(text);
  if (!parsed) return r.Invalid("cannot read a time");
  t = *parsed;
  return true;
}

bool ReadOwner(JsonReader& r, PodOwner& o) {
  return r.Object([&](std::string_view k) {
    if (KeyIs(k, "kind")) return r.String(o.Kind);
    if (KeyIs(k, "name")) return r.String(o.Name);
    if (KeyIs(k, "uid")) return r.String(o.ID);
    // The callback has to consume the value of each key it is given, so unknown keys are skipped
    // explicitly. Returning true without reading would leave the reader in front of the value.
    return r.Skip();
  });
}

template <class T, class F>
bool ReadList(JsonReader& r, std::vector<T>& list, F&& readOne) {
  // Clearing first means that a repeated key replaces the earlier list and does not extend it.
  list.clear();
  return r.Array([&] {
    // The element is built in place and filled through back(). The reference stays valid because
    // the next emplace_back runs only after readOne has returned.
    list.emplace_back();
    return readOne(r, list.back());
  });
}

bool ReadMetadata(JsonReader& r, PodMetadata& m) {
  return r.Object([&](std::string_view k) {
    // Choosing by length first spares most keys the string comparisons. A new key must go under
    // the case for its own length, or it silently falls through to Skip; "resourceVersion" and
    // "ownerReferences" share 15.
    switch (k.size()) {
      case 3:
        if (KeyIs(k, "uid")) return r.String(m.UID);
        break;
      case 4:
        if (KeyIs(k, "name")) return r.String(m.Name);
        break;
      case 6:
        if (KeyIs(k, "labels")) return ReadMap(r, m.Labels);
        break;
      case 9:
        if (KeyIs(k, "namespace")) return r.String(m.Namespace);
        break;
      case 11:
        if (KeyIs(k, "annotations")) return ReadMap(r, m.Annotations);
        break;
      case 15:
        if (KeyIs(k, "resourceVersion")) return r.String(m.ResVersion);
        if (KeyIs(k, "ownerReferences")) return ReadList(r, m.Owners, ReadOwner);
        break;
    }
    return r.Skip();
  });
}

bool ReadPort(JsonReader& r, ContainerPortSpec& p) {
  return r.Object([&](std::string_view k) {
    if (KeyIs(k, "containerPort")) return r.Int(p.ContainerPort);
    if (KeyIs(k, "hostPort")) return r.Int(p.HostPort);
    if (KeyIs(k, "name")) return r.String(p.Name);
    if (KeyIs(k, "protocol")) return r.String(p.Protocol);
    return r.Skip();
  });
}

bool ReadEnv(JsonReader& r, EnvVar& e) {
  return r.Object([&](std::string_view k) {
    if (KeyIs(k, "name")) return r.String(e.Name);
    if (KeyIs(k, "value")) return r.String(e.Value);
    return r.Skip();
  });
}

bool ReadContainerSpec(JsonReader& r, ContainerSpec& c) {
  return r.Object([&](std::string_view k) {
    if (KeyIs(k, "name")) return r.String(c.Name);
    if (KeyIs(k, "image")) return r.String(c.Image);
    if (KeyIs(k, "ports")) return ReadList(r, c.Ports, ReadPort);
    if (KeyIs(k, "env")) return ReadList(r, c.Env, ReadEnv);
    if (KeyIs(k, "readinessProbe")) {
      // An explicit null means no probe, the same as a missing key.
      if (r.Null()) {
        c.ReadinessProbe.reset();
        return true;
      }
      // Creates a fresh probe even if an earlier key had set one, and before its members are read,
      // so "readinessProbe": {} still yields a probe, with a delay of 0.
      c.ReadinessProbe.emplace();
      return r.Object([&](std::string_view pk) {
        if (KeyIs(pk, "initialDelaySeconds")) return r.Int(c.ReadinessProbe->InitialDelaySeconds);
        return r.Skip();
      });
    }
    return r.Skip();
  });
}

bool ReadVolume(JsonReader& r, VolumeSpec& v) {
  return r.Object([&](std::string_view k) {
    if (KeyIs(k, "name")) return r.String(v.Name);
    if (KeyIs(k, "persistentVolumeClaim")) {
      if (r.Null()) {
        v.PersistentVolumeClaim.reset();
        return true;
      }
      // The claim exists from here on, whatever the object holds. Without a "claimName" it stays
      // in the record with an empty name, and GetPersistentVolumeClaimNames still lists it.
      v.PersistentVolumeClaim.emplace();
      return r.Object([&](std::string_view ck) {
        if (KeyIs(ck, "claimName")) return r.String(v.PersistentVolumeClaim->ClaimName);
        return r.Skip();
      });
    }
    return r.Skip();
  });
}

bool ReadSpec(JsonReader& r, Spec& s) {
  return r.Object([&](std::string_view k) {
    if (KeyIs(k, "containers")) return ReadList(r, s.Containers, ReadContainerSpec);
    if (KeyIs(k, "initContainers")) return ReadList(r, s.InitContainers, ReadContainerSpec);
    if (KeyIs(k, "nodeName")) return r.String(s.NodeName);
    if (KeyIs(k, "hostNetwork")) return r.Bool(s.HostNetwork);
    if (KeyIs(k, "volumes")) return ReadList(r, s.Volumes, ReadVolume);
    if (KeyIs(k, "priorityClassName")) return r.String(s.PriorityClassName);
    return r.Skip();
  });
}

// An optional part: null clears it, an object creates it and reads into it.
template <class T, class F>
bool ReadOptional(JsonReader& r, std::optional<T>& o, F&& readInto) {
  if (r.Null()) {
    o.reset();
    return true;
  }
  // A part that is already set is read into again, so a repeated key merges into it; the probe and
  // claim readers above start afresh instead.
  if (!o) o.emplace();
  return readInto(*o);
}

bool ReadState(JsonReader& r, ContainerState& s) {
  return r.Object([&](std::string_view k) {
    if (KeyIs(k, "running")) {
      return ReadOptional(r, s.Running, [&](ContainerStateRunning& run) {
        return r.Object([&](std::string_view rk) {
          if (KeyIs(rk, "startedAt")) return ReadTime(r, run.StartedAt);
          return r.Skip();
        });
      });
    }
    if (KeyIs(k, "terminated")) {
      return ReadOptional(r, s.Terminated, [&](ContainerStateTerminated& t) {
        return r.Object([&](std::string_view tk) {
          if (KeyIs(tk, "exitCode")) {
            // The reader fills 64-bit integers and the record holds 32, so the value passes
            // through a local. On failure the function returns before the record is touched.
            int64_t code = t.ExitCode;
            if (!r.Int(code)) return false;
            t.ExitCode = static_cast<int32_t>(code);
            return true;
          }
          if (KeyIs(tk, "startedAt")) return ReadTime(r, t.StartedAt);
          if (KeyIs(tk, "finishedAt")) return ReadTime(r, t.FinishedAt);
          return r.Skip();
        });
      });
    }
    if (KeyIs(k, "waiting")) {
      return ReadOptional(r, s.Waiting, [&](ContainerStateWaiting& w) {
        return r.Object([&](std::string_view wk) {
          if (KeyIs(wk, "reason")) return r.String(w.Reason);
          return r.Skip();
        });
      });
    }
    return r.Skip();
  });
}

bool ReadContainerStatus(JsonReader& r, ContainerStatus& c) {
  return r.Object([&](std::string_view k) {
    if (KeyIs(k, "name")) return r.String(c.Name);
    if (KeyIs(k, "containerID")) return r.String(c.ID);
    if (KeyIs(k, "image")) return r.String(c.Image);
    if (KeyIs(k, "imageID")) return r.String(c.ImageID);
    if (KeyIs(k, "ready")) return r.Bool(c.Ready);
    if (KeyIs(k, "state")) return ReadState(r, c.State);
    return r.Skip();
  });
}

bool ReadCondition(JsonReader& r, Conditions& c) {
  return r.Object([&](std::string_view k) {
    if (KeyIs(k, "type")) return r.String(c.Type);
    if (KeyIs(k, "status")) return r.String(c.Status);
    return r.Skip();
  });
}

// AllContainers has no key of its own. DecodePodList fills it once both status lists are known,
// since they may come in either order.
bool ReadStatus(JsonReader& r, Status& s) {
  return r.Object([&](std::string_view k) {
    if (KeyIs(k, "phase")) return r.String(s.Phase);
    if (KeyIs(k, "containerStatuses")) return ReadList(r, s.Containers, ReadContainerStatus);
    if (KeyIs(k, "initContainerStatuses")) return ReadList(r, s.InitContainers, ReadContainerStatus);
    if (KeyIs(k, "hostIP")) return r.String(s.HostIP);
    if (KeyIs(k, "podIP")) return r.String(s.PodIP);
    if (KeyIs(k, "conditions")) return ReadList(r, s.Conditions, ReadCondition);
    return r.Skip();
  });
}

bool ReadPod(JsonReader& r, Pod& p) {
  return r.Object([&](std::string_view k) {
    if (KeyIs(k, "metadata")) return ReadMetadata(r, p.Metadata);
    if (KeyIs(k, "spec")) return ReadSpec(r, p.Spec);
    if (KeyIs(k, "status")) return ReadStatus(r, p.Status);
    return r.Skip();
  });
}

// Whether a pod that is neither running nor pending still counts: one of
// its containers has not ended, or ended after `cutoff`.
bool Retained(const Pod& p, util::Time cutoff) {
  if (p.Status.Phase == "Running" || p.Status.Phase == "Pending") return true;
  // Only the regular containers are looked at, not the init ones. A pod that has ended and lists
  // none falls through the loop and is dropped.
  for (const auto& c : p.Status.Containers) {
    if (!c.State.Terminated) return true;
    const util::Time finished = c.State.Terminated->FinishedAt;
    // One unknown or recent finish time keeps the whole pod. With `now` at 12:00 and an expiration
    // of 900 s the cutoff is 11:45, so a container that ended at 11:40 does not keep its pod and
    // one that ended at 11:55 does.
    if (finished == util::Time{} || finished > cutoff) return true;
  }
  return false;
}

}  // namespace

std::expected<std::vector<PodPtr>, util::Error> DecodePodList(std::string_view body, util::Duration expiration,
                                                              util::Time now) {
  // A zero or negative expiration turns filtering off, and `cutoff` is then not used.
  const bool filtering = expiration > util::Duration::zero();
  const util::Time cutoff = now - expiration;
  JsonReader r(body);
  std::vector<PodPtr> pods;
  bool itemsNull = false;
  bool ok = r.Object([&](std::string_view key) {
    // While filtering, the outer key has to be spelled exactly "items"; otherwise its case does
    // not matter. A body without the key gives an empty list and no error.
    const bool isItems = filtering ? key == "items" : KeyIs(key, "items");
    if (!isItems) return r.Skip();
    // If "items" is repeated, the last one wins.
    pods.clear();
    if (r.Null()) {
      itemsNull = true;
      // Returning false stops the decode without the reader having met bad JSON. `itemsNull`
      // records why, so that the error below can say so.
      return !filtering;
    }
    return r.Array([&] {
      if (r.Null()) return true;
      auto pod = std::make_shared<Pod>();
      if (!ReadPod(r, *pod)) return false;
      // Tested as soon as the pod is complete, so a dropped pod is released before the next one is
      // read and its statuses are not copied.
      if (filtering && !Retained(*pod, cutoff)) return true;
      auto& all = pod->Status.AllContainers;
      all.reserve(pod->Status.InitContainers.size() + pod->Status.Containers.size());
      // Init containers go first, an order that callers of AllContainers can see. The pod becomes
      // const when it enters the list, so this is the last place to change it.
      all.insert(all.end(), pod->Status.InitContainers.begin(), pod->Status.InitContainers.end());
      all.insert(all.end(), pod->Status.Containers.begin(), pod->Status.Containers.end());
      pods.push_back(std::move(pod));
      return true;
    });
  });
  // Anything but the end of the input after the closing brace makes the body invalid, even if all
  // the pods were read.
  if (ok) ok = r.End();
  if (!ok) {
    if (itemsNull && filtering) return std::unexpected(util::Error("the pod list's items is null"));
    return std::unexpected(r.error());
  }
  return pods;
}

std::vector<PodOwner> Pod::Owners() const {
  // Real owner references win, and the annotation is then not even parsed.
  if (!Metadata.Owners.empty()) return Metadata.Owners;
  auto it = Metadata.Annotations.find(std::string(kCreatedByAnnotation));
  if (it == Metadata.Annotations.end()) return {};
  std::string kind;
  PodOwner ref;
  // The annotation's value is itself a JSON document inside a string, so it needs a reader of its
  // own.
  JsonReader r(it->second);
  bool ok = r.Object([&](std::string_view k) {
    if (KeyIs(k, "kind")) return r.String(kind);
    if (KeyIs(k, "reference")) return ReadOwner(r, ref);
    return r.Skip();
  }) && r.End();
  if (!ok) {
    log::Debugf("Cannot parse created-by field for pod %q: %s", Metadata.Name, r.error());
    return {};
  }
  // The kind is judged only after the whole object is read, because "reference" may come before
  // "kind". Bad JSON and other kinds give an empty list and a debug line, so callers cannot tell
  // them from a pod without owners.
  if (kind == "SerializedReference") return {ref};
  log::Debugf("Cannot parse created-by field for pod %q: unknown kind %q", Metadata.Name, kind);
  return {};
}

std::vector<std::string> Pod::GetPersistentVolumeClaimNames() const {
  std::vector<std::string> names;
  for (const auto& v : Spec.Volumes) {
    if (v.PersistentVolumeClaim) names.push_back(v.PersistentVolumeClaim->ClaimName);
  }
  return names;
}

bool IsPodReady(const Pod& pod) {
  const auto& ann = pod.Metadata.Annotations;
  auto annotation = [&](std::string_view name) -> const std::string* {
    auto it = ann.find(std::string(name));
    return it == ann.end() ? nullptr : &it->second;
  };
  // Pods that the kubelet takes from a file or a URL count as ready while they are pending without
  // container statuses. As soon as one status appears, the Running rule below applies.
  if (pod.Status.Phase == "Pending" && pod.Status.Containers.empty()) {
    const std::string* source = annotation(kConfigSourceAnnotation);
    if (source && (*source == "file" || *source == "http")) return true;
  }
  if (pod.Status.Phase != "Running") return false;
  // Only a value that parses as true returns here. An unreadable one, such as "True", counts as
  // false and leaves the decision to the conditions.
  if (const std::string* t = annotation(kTolerateUnreadyAnnotation);
      t && util::ParseBoolWords(*t, util::kTrueFalse).value_or(false)) {
    return true;
  }
  for (const auto& c : pod.Status.Conditions) {
    if (c.Type == "Ready" && c.Status == "True") return true;
  }
  return false;
}

std::expected<std::string, util::Error> KubeContainerIDToTaggerEntityID(std::string_view containerID) {
  const size_t sep = containerID.rfind("://");
  if (sep != std::string_view::npos && sep + 3 < containerID.size()) {
    // The substring starts at the separator, which supplies the "://" of the result.
    return "container_id" + std::string(containerID.substr(sep));
  }
  return std::unexpected(util::Errorf("can't extract an entity ID from container ID %s", containerID));
}

std::string_view ContainerIDPart(std::string_view id) {
  const size_t sep = id.find("://");
  return sep == std::string_view::npos ? std::string_view() : id.substr(sep + 3);
}

std::string_view RuntimePart(std::string_view id) {
  const size_t sep = id.find("://");
  return sep == std::string_view::npos ? std::string_view() : id.substr(0, sep);
}

}  // namespace kelvane::kubelet
