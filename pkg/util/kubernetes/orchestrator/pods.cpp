#include <algorithm>
#include <chrono>

#include "pkg/orchestrator/orchestrator.h"
#include "pkg/orchestrator/redact/redact.h"
#include "pkg/util/fnv.h"
#include "pkg/util/kubernetes/orchestrator/k8s.h"
#include "pkg/util/kubernetes/types/pod.h"
#include "pkg/util/log/log.h"
#include "pkg/util/murmur3.h"
#include "pkg/util/strfmt.h"

namespace kelvane::orchestrator {
namespace {

constexpr std::string_view kLastApplied = "kubectl.kubernetes.io/last-applied-configuration";

process::ContainerStatus convertContainerStatus(const Json& s) {
  process::ContainerStatus out;
  out.Name = Str(s, "name");
  out.ContainerID = Str(s, "containerID");
  out.Ready = Bool(s, "ready");
  out.RestartCount = Int32(s, "restartCount");
  const Json& state = Field(s, "state");
  if (const Json& w = Field(state, "waiting"); !w.is_null()) {
    out.State = "Waiting";
    out.Message = Str(w, "reason") + " " + Str(w, "message");
  } else if (!Field(state, "running").is_null()) {
    out.State = "Running";
  } else if (const Json& t = Field(state, "terminated"); !t.is_null()) {
    out.State = "Terminated";
    out.Message = Str(t, "reason") + " " + Str(t, "message") + " (exit: " + std::to_string(Int(t, "exitCode")) + ")";
  }
  return out;
}

std::optional<process::ResourceRequirements> convertResourceRequirements(const Json& resources, const std::string& name,
                                                                         int type) {
  process::ResourceRequirements rr;
  bool any = false;
  auto fill = [&](const Json& from, std::unordered_map<std::string, int64_t>& to) {
    const int64_t cpu = QuantityValue(Field(from, "cpu"), true);
    const int64_t mem = QuantityValue(Field(from, "memory"), false);
    if (cpu != 0) to["cpu"] = cpu, any = true;
    if (mem != 0) to["memory"] = mem, any = true;
  };
  fill(Field(resources, "limits"), rr.Limits);
  fill(Field(resources, "requests"), rr.Requests);
  if (!any) return std::nullopt;
  rr.Name = name;
  rr.Type = type;
  return rr;
}

std::vector<std::string> extractTags(const Json& pod) {
  std::vector<std::string> tags;
  const Json& volumes = Field(Field(pod, "spec"), "volumes");
  if (!volumes.is_array()) return tags;
  for (const auto& v : volumes) {
    std::string claim = Str(Field(v, "persistentVolumeClaim"), "claimName");
    if (!claim.empty()) tags.push_back("persistentvolumeclaim:" + ToLower(claim));
  }
  return tags;
}

util::Error fillPodResourceVersion(process::Pod& p) {
  if (p.Metadata) {
    std::sort(p.Metadata->Annotations.begin(), p.Metadata->Annotations.end());
    std::sort(p.Metadata->Labels.begin(), p.Metadata->Labels.end());
  }
  std::sort(p.Tags.begin(), p.Tags.end());
  const std::string json = p.Json();
  p.Metadata.mut().ResourceVersion = std::to_string(util::Murmur3Sum64(json));
  return {};
}

}  // namespace

std::string ComputeStatus(const Json& pod) {
  const Json& status = Field(pod, "status");
  const Json& spec = Field(pod, "spec");
  std::string reason = Str(status, "phase");
  if (std::string r = Str(status, "reason"); !r.empty()) reason = r;
  bool initializing = false;
  const Json& inits = Field(status, "initContainerStatuses");
  const size_t initCount = Field(spec, "initContainers").is_array() ? Field(spec, "initContainers").size() : 0;
  if (inits.is_array()) {
    for (size_t i = 0; i < inits.size(); ++i) {
      const Json& state = Field(inits[i], "state");
      const Json& term = Field(state, "terminated");
      const Json& wait = Field(state, "waiting");
      if (!term.is_null() && Int(term, "exitCode") == 0) continue;
      if (!term.is_null()) {
        if (std::string r = Str(term, "reason"); !r.empty()) {
          reason = "Init:" + r;
        } else if (int64_t sig = Int(term, "signal"); sig != 0) {
          reason = util::Sprintf("Init:Signal:%d", sig);
        } else {
          reason = util::Sprintf("Init:ExitCode:%d", Int(term, "exitCode"));
        }
      } else if (!wait.is_null() && !Str(wait, "reason").empty() && Str(wait, "reason") != "PodInitializing") {
        reason = "Init:" + Str(wait, "reason");
      } else {
        reason = util::Sprintf("Init:%d/%d", i, initCount);
      }
      initializing = true;
      break;
    }
  }
  if (!initializing) {
    bool hasRunning = false;
    const Json& cs = Field(status, "containerStatuses");
    if (cs.is_array()) {
      for (size_t k = cs.size(); k-- > 0;) {
        const Json& state = Field(cs[k], "state");
        const Json& wait = Field(state, "waiting");
        const Json& term = Field(state, "terminated");
        if (!wait.is_null() && !Str(wait, "reason").empty()) {
          reason = Str(wait, "reason");
        } else if (!term.is_null() && !Str(term, "reason").empty()) {
          reason = Str(term, "reason");
        } else if (!term.is_null()) {
          if (int64_t sig = Int(term, "signal"); sig != 0) {
            reason = util::Sprintf("Signal:%d", sig);
          } else {
            reason = util::Sprintf("ExitCode:%d", Int(term, "exitCode"));
          }
        } else if (Bool(cs[k], "ready") && !Field(state, "running").is_null()) {
          hasRunning = true;
        }
      }
    }
    if (reason == "Completed" && hasRunning) reason = "Running";
  }
  if (Has(Field(pod, "metadata"), "deletionTimestamp")) {
    reason = Str(status, "reason") == "NodeLost" ? "Unknown" : "Terminating";
  }
  return reason;
}

std::string GetConditionMessage(const Json& pod) {
  const Json& status = Field(pod, "status");
  const Json& conds = Field(status, "conditions");
  if (!conds.is_array() || conds.empty()) return Str(status, "message");
  std::map<std::string, std::string> byType;
  for (const auto& c : conds) {
    if (Str(c, "status") == "False" && !Str(c, "message").empty()) byType[Str(c, "type")] = Str(c, "message");
  }
  for (const char* t : {"PodScheduled", "Initialized", "ContainersReady", "Ready"}) {
    if (auto it = byType.find(t); it != byType.end()) return it->second;
  }
  return {};
}

process::Pod extractPodMessage(const Json& pod) {
  process::Pod p;
  const Json& spec = Field(pod, "spec");
  const Json& status = Field(pod, "status");
  p.Metadata = ExtractMetadata(Field(pod, "metadata"));
  p.NodeName = Str(spec, "nodeName");
  p.Phase = Str(status, "phase");
  p.NominatedNodeName = Str(status, "nominatedNodeName");
  p.IP = Str(status, "podIP");
  p.QOSClass = Str(status, "qosClass");
  p.PriorityClass = Str(spec, "priorityClassName");
  for (const char* key : {"containerStatuses", "initContainerStatuses"}) {
    const Json& list = Field(status, key);
    if (!list.is_array()) continue;
    auto& to = std::string_view(key) == "containerStatuses" ? p.ContainerStatuses : p.InitContainerStatuses;
    for (const auto& s : list) {
      p.RestartCount += Int32(s, "restartCount");
      to.push_back(convertContainerStatus(s));
    }
  }
  p.Status = ComputeStatus(pod);
  p.ConditionMessage = GetConditionMessage(pod);
  for (auto [key, type] : {std::pair{"containers", 1}, std::pair{"initContainers", 2}}) {
    const Json& list = Field(spec, key);
    if (!list.is_array()) continue;
    for (const auto& c : list) {
      if (auto rr = convertResourceRequirements(Field(c, "resources"), Str(c, "name"), type)) {
        p.ResourceRequirements.push_back(std::move(*rr));
      }
    }
  }
  return p;
}

std::string generateUniqueStaticPodHash(std::string_view host, std::string_view pod, std::string_view ns,
                                        std::string_view cluster) {
  util::Fnv1Hash64 h;
  h.Write(host);
  h.Write(pod);
  h.Write(ns);
  h.Write(cluster);
  return util::Sprintf("%x", h.Sum64());
}

std::vector<process::CollectorPod> ProcessPodList(const std::vector<ObjectPtr>& pods, int32_t groupID,
                                                  const std::string& hostName, const std::string& clusterID,
                                                  const config::OrchestratorConfig& cfg, const PodTagger& tagger) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<process::Pod> kept;
  kept.reserve(pods.size());
  for (const auto& ptr : pods) {
    if (!ptr) continue;
    const Json& orig = *ptr;
    const Json& origMd = Field(orig, "metadata");
    const Json& ann = Field(origMd, "annotations");
    const bool lastApplied = ann.is_object() && ann.contains(kLastApplied);
    process::Pod msg = extractPodMessage(orig);
    if (lastApplied && msg.Metadata) {
      const std::string prefix = std::string(kLastApplied) + ":";
      for (auto& a : msg.Metadata->Annotations) {
        if (a.starts_with(prefix)) a = prefix + "-";
      }
    }
    std::string staticUID;
    // A pod without the source annotation is not treated as static.
    types::Pod sourced;
    sourced.metadata.uid = Str(origMd, "uid");
    if (ann.is_object()) {
      if (auto it = ann.find(types::kConfigSourceAnnotationKey); it != ann.end() && it->is_string()) {
        sourced.metadata.annotations.emplace(types::kConfigSourceAnnotationKey, it->get<std::string>());
      }
    }
    if (types::IsStaticPod(sourced)) {
      staticUID =
          generateUniqueStaticPodHash(hostName, Str(origMd, "name"), Str(origMd, "namespace"), cfg.KubeClusterName);
      msg.Metadata.mut().Uid = staticUID;
    }
    const std::string uid = msg.Metadata ? msg.Metadata->Uid : std::string();
    auto tags = tagger ? tagger(uid.empty() ? std::string() : "kubernetes_pod_uid://" + uid)
                       : std::expected<std::vector<std::string>, util::Error>(std::vector<std::string>{});
    if (!tags) {
      log::Debugf("Could not retrieve tags for pod: %s", tags.error());
      continue;
    }
    if (tags->empty()) {
      msg.Tags = extractTags(orig);
    } else {
      msg.Tags = std::move(*tags);
      msg.Tags.push_back("pod_status:" + ToLower(msg.Status));
    }
    if (util::Error err = fillPodResourceVersion(msg)) {
      log::Warnf("Failed to compute pod resource version: %s", err);
      continue;
    }
    if (SkipKubernetesResource(uid, msg.Metadata->ResourceVersion, K8sPod)) continue;
    // Changed: the manifest comes from a private copy, the informer's
    // object is never written.
    Json pod = orig;
    if (lastApplied) pod["metadata"]["annotations"][std::string(kLastApplied)] = "-";
    if (!staticUID.empty()) pod["metadata"]["uid"] = staticUID;
    if (cfg.IsScrubbingEnabled && cfg.Scrubber) {
      Json& spec = pod["spec"];
      for (const char* key : {"containers", "initContainers"}) {
        if (auto it = spec.find(key); it != spec.end() && it->is_array()) {
          for (auto& c : *it) redact::ScrubContainer(c, *cfg.Scrubber);
        }
      }
    }
    msg.Yaml = EncodeManifest(pod);
    kept.push_back(std::move(msg));
  }
  const size_t per = static_cast<size_t>(std::max<int64_t>(1, cfg.MaxPerMessage));
  const size_t groups = (kept.size() + per - 1) / per;
  std::vector<process::CollectorPod> out;
  out.reserve(groups);
  for (size_t g = 0; g < groups; ++g) {
    auto& m = out.emplace_back();
    m.HostName = hostName;
    m.ClusterName = cfg.KubeClusterName;
    m.ClusterId = clusterID;
    m.GroupId = groupID;
    m.GroupSize = static_cast<int32_t>(groups);
    const size_t end = std::min(kept.size(), (g + 1) * per);
    m.Pods.assign(std::make_move_iterator(kept.begin() + g * per), std::make_move_iterator(kept.begin() + end));
    m.Tags = cfg.ExtraTags;
  }
  log::Debugf("Collected & enriched %d out of %d pods in %s", kept.size(), pods.size(),
              std::chrono::duration_cast<util::Duration>(std::chrono::steady_clock::now() - start));
  return out;
}

}  // namespace kelvane::orchestrator
