// The kubelet's pod records, decoded from its "/pods" answer, and the
// operations on them: readiness, owners, claim names and the tagger entity
// of a container.
//
//   auto pods = kubelet::DecodePodList(body, std::chrono::seconds(900), util::Now());
//   for (const auto& pod : *pods) {
//     if (kubelet::IsPodReady(*pod)) ...
//     for (const auto& c : pod->Status.AllContainers) ...
//   }
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/clock.h"
#include "pkg/util/duration.h"
#include "pkg/util/error.h"

namespace kelvane::kubelet {

// "kubernetes_pod://": a pod's entity, followed by its UID.
inline constexpr std::string_view KubePodPrefix = "kubernetes_pod://";
// "kubernetes_pod_uid://": the tagger's pod entity, followed by its UID.
inline constexpr std::string_view KubePodTaggerEntityPrefix = "kubernetes_pod_uid://";
// The annotation that keeps a running pod ready whatever its conditions.
inline constexpr std::string_view kTolerateUnreadyAnnotation = "ad.kelvane.com/tolerate-unready";
inline constexpr std::string_view kConfigSourceAnnotation = "kubernetes.io/config.source";
inline constexpr std::string_view kCreatedByAnnotation = "kubernetes.io/created-by";

using StringMap = std::map<std::string, std::string>;

struct PodOwner {
  std::string Kind;
  std::string Name;
  std::string ID;
};

struct PodMetadata {
  std::string Name;
  std::string UID;
  std::string Namespace;
  std::string ResVersion;
  StringMap Annotations;
  StringMap Labels;
  std::vector<PodOwner> Owners;
};

struct ContainerPortSpec {
  int64_t ContainerPort = 0;
  int64_t HostPort = 0;
  std::string Name;
  std::string Protocol;
};

struct ContainerProbe {
  int64_t InitialDelaySeconds = 0;
};

struct EnvVar {
  std::string Name;
  std::string Value;
};

struct ContainerSpec {
  std::string Name;
  std::string Image;
  std::vector<ContainerPortSpec> Ports;
  std::optional<ContainerProbe> ReadinessProbe;
  std::vector<EnvVar> Env;
};

struct PersistentVolumeClaimSpec {
  std::string ClaimName;
};

struct VolumeSpec {
  std::string Name;
  std::optional<PersistentVolumeClaimSpec> PersistentVolumeClaim;
};

struct Spec {
  bool HostNetwork = false;
  std::string NodeName;
  std::vector<ContainerSpec> InitContainers;
  std::vector<ContainerSpec> Containers;
  std::vector<VolumeSpec> Volumes;
  std::string PriorityClassName;
};

struct ContainerStateWaiting {
  std::string Reason;
};
struct ContainerStateRunning {
  util::Time StartedAt{};
};
struct ContainerStateTerminated {
  int32_t ExitCode = 0;
  util::Time StartedAt{};
  util::Time FinishedAt{};
};

struct ContainerState {
  std::optional<ContainerStateWaiting> Waiting;
  std::optional<ContainerStateRunning> Running;
  std::optional<ContainerStateTerminated> Terminated;
};

struct ContainerStatus {
  std::string Name;
  std::string Image;
  std::string ImageID;
  // The runtime, "://" and the runtime's container ID; empty until created.
  std::string ID;
  bool Ready = false;
  ContainerState State;

  bool IsPending() const { return ID.empty(); }
  bool IsTerminated() const { return State.Terminated.has_value(); }
};

struct Conditions {
  std::string Type;
  std::string Status;
};

struct Status {
  std::string Phase;
  std::string HostIP;
  std::string PodIP;
  std::vector<ContainerStatus> Containers;
  std::vector<ContainerStatus> InitContainers;
  // The init container statuses, then the others; filled after decoding.
  std::vector<ContainerStatus> AllContainers;
  std::vector<kubelet::Conditions> Conditions;

  const std::vector<ContainerStatus>& GetAllContainers() const { return AllContainers; }
};

struct Pod {
  kubelet::Spec Spec;
  kubelet::Status Status;
  PodMetadata Metadata;

  // The owner references, else the legacy creator annotation's reference.
  std::vector<PodOwner> Owners() const;
  // The claim of every volume that has one, in volume order.
  std::vector<std::string> GetPersistentVolumeClaimNames() const;
};

// Decoded pods are shared (the pod-list cache hands the same objects to
// every caller) and never changed after decoding.
using PodPtr = std::shared_ptr<const Pod>;

bool IsPodReady(const Pod& pod);

// "containerd://abc" -> "container_id://abc"; "can't extract an entity ID
// from container ID %s" when nothing follows the last "://".
std::expected<std::string, util::Error> KubeContainerIDToTaggerEntityID(std::string_view containerID);

// The text after the first "://" (empty when there is none), and before.
std::string_view ContainerIDPart(std::string_view id);
std::string_view RuntimePart(std::string_view id);

// Decodes a "/pods" body. Keys match without regard to case; members the
// records do not hold are skipped without being built. With a positive
// `expiration`, pods that ended longer ago than that before `now` are
// dropped while reading (they never enter the list) and an "items" of
// null is an error; otherwise every pod is kept and null reads as empty.
// Null entries are dropped. AllContainers is filled for every pod.
std::expected<std::vector<PodPtr>, util::Error> DecodePodList(std::string_view body, util::Duration expiration,
                                                              util::Time now);

}  // namespace kelvane::kubelet
