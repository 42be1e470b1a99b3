// Workload entities: containers, Kubernetes pods and ECS tasks as the
// workload metadata store keeps them, with their identity, fill-in merge of
// two reports, deep copy and the text form the workload list shows; and the
// events around the store.
//
//   auto c = std::make_shared<workloadmeta::Container>();
//   c->Kind = workloadmeta::KindContainer;
//   c->ID = "3f2a";
//   c->Labels["team"] = "a";
//   store.Notify({{workloadmeta::EventTypeSet, workloadmeta::SourceDocker, c}});
//   std::string text = c->String(/*verbose=*/false);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/chan.h"
#include "pkg/util/clock.h"
#include "pkg/util/error.h"

namespace kelvane::workloadmeta {

inline constexpr std::string_view KindContainer = "container";
inline constexpr std::string_view KindKubernetesPod = "kubernetes_pod";
inline constexpr std::string_view KindECSTask = "ecs_task";

inline constexpr std::string_view SourceDocker = "docker";
inline constexpr std::string_view SourceContainerd = "containerd";
inline constexpr std::string_view SourceECS = "ecs";
inline constexpr std::string_view SourceECSFargate = "ecs_fargate";
inline constexpr std::string_view SourceKubelet = "kubelet";
inline constexpr std::string_view SourceKubeMetadata = "kube_metadata";

inline constexpr std::string_view ContainerRuntimeDocker = "docker";
inline constexpr std::string_view ContainerRuntimeContainerd = "containerd";
inline constexpr std::string_view ECSLaunchTypeEC2 = "ec2";
inline constexpr std::string_view ECSLaunchTypeFargate = "fargate";

enum EventType : int32_t { EventTypeSet = 13, EventTypeUnset = 14 };

using StringMap = std::map<std::string, std::string>;

struct EntityID {
  std::string Kind;
  std::string ID;
  friend auto operator<=>(const EntityID&, const EntityID&) = default;
};

struct EntityMeta {
  std::string Name;
  std::string Namespace;
  StringMap Annotations;
  StringMap Labels;
  std::string String(bool verbose) const;
};

struct ContainerImage {
  std::string ID;
  std::string RawName;
  std::string Name;
  std::string ShortName;
  std::string Tag;
  std::string String(bool verbose) const;
};

struct ContainerState {
  bool Running = false;
  util::Time StartedAt{};
  util::Time FinishedAt{};
  std::string String(bool verbose) const;
};

struct ContainerPort {
  std::string Name;
  int64_t Port = 0;
  std::string Protocol;
  std::string String(bool verbose) const;
};

struct KubernetesPodOwner {
  std::string Kind;
  std::string Name;
  std::string ID;
  std::string String(bool verbose) const;
};

struct OrchestratorContainer {
  std::string ID;
  std::string Name;
  ContainerImage Image;
  std::string String(bool verbose) const;
};

class Entity {
 public:
  virtual ~Entity() = default;
  virtual std::shared_ptr<Entity> DeepCopy() const = 0;
  virtual EntityID GetID() const = 0;
  // Fills this entity from `other`, another report of the same entity.
  virtual util::Error Merge(const Entity& other) = 0;
  virtual std::string String(bool verbose) const = 0;
  // The record type's name ("Container", "KubernetesPod", "ECSTask", "EntityID").
  virtual std::string_view TypeName() const = 0;
};

using EntityPtr = std::shared_ptr<const Entity>;

// A bare identity as an entity (what unset events carry).
class EntityIDEntity final : public Entity {
 public:
  explicit EntityIDEntity(EntityID id) : id_(std::move(id)) {}
  std::shared_ptr<Entity> DeepCopy() const override { return std::make_shared<EntityIDEntity>(id_); }
  EntityID GetID() const override { return id_; }
  util::Error Merge(const Entity&) override { return util::Error("cannot merge EntityID with another entity"); }
  std::string String(bool verbose) const override;
  std::string_view TypeName() const override { return "EntityID"; }

 private:
  EntityID id_;
};

class Container final : public Entity, public EntityID, public EntityMeta {
 public:
  StringMap EnvVars;
  std::string Hostname;
  ContainerImage Image;
  StringMap NetworkIPs;
  int64_t PID = 0;
  std::vector<ContainerPort> Ports;
  std::string Runtime;
  ContainerState State;

  std::shared_ptr<Entity> DeepCopy() const override { return std::make_shared<Container>(*this); }
  EntityID GetID() const override { return EntityID{Kind, ID}; }
  util::Error Merge(const Entity& other) override;
  std::string String(bool verbose) const override;
  std::string_view TypeName() const override { return "Container"; }
};

class KubernetesPod final : public Entity, public EntityID, public EntityMeta {
 public:
  std::vector<KubernetesPodOwner> Owners;
  std::vector<std::string> PersistentVolumeClaimNames;
  std::vector<OrchestratorContainer> Containers;
  bool Ready = false;
  std::string Phase;
  std::string IP;
  std::string PriorityClass;
  std::vector<std::string> KubeServices;
  StringMap NamespaceLabels;

  std::shared_ptr<Entity> DeepCopy() const override { return std::make_shared<KubernetesPod>(*this); }
  EntityID GetID() const override { return EntityID{Kind, ID}; }
  util::Error Merge(const Entity& other) override;
  std::string String(bool verbose) const override;
  std::string_view TypeName() const override { return "KubernetesPod"; }
};

class ECSTask final : public Entity, public EntityID, public EntityMeta {
 public:
  StringMap Tags;
  StringMap ContainerInstanceTags;
  std::string ClusterName;
  std::string Region;
  std::string AvailabilityZone;
  std::string Family;
  std::string Version;
  std::string LaunchType;
  std::vector<OrchestratorContainer> Containers;

  std::shared_ptr<Entity> DeepCopy() const override { return std::make_shared<ECSTask>(*this); }
  EntityID GetID() const override { return EntityID{Kind, ID}; }
  util::Error Merge(const Entity& other) override;
  std::string String(bool verbose) const override;
  std::string_view TypeName() const override { return "ECSTask"; }
};

// Splits the raw image name; on a splitter error the record holds the raw
// name as Name and RawName, and the error is returned beside it.
struct NewContainerImageResult {
  ContainerImage image;
  util::Error err;
};
NewContainerImageResult NewContainerImage(std::string_view rawName);

// What a collector reports.
struct CollectorEvent {
  EventType Type = EventTypeSet;
  std::string Source;
  EntityPtr Entity;
};

// What a subscriber receives.
struct Event {
  EventType Type = EventTypeSet;
  std::vector<std::string> Sources;
  EntityPtr Entity;
};

// A bundle of events; the subscriber closes Ch once it has taken it.
struct EventBundle {
  std::vector<Event> Events;
  std::shared_ptr<util::Chan<util::Signal>> Ch;
  void Acknowledge() const {
    if (Ch) Ch->Close();
  }
};

// Go-like time text: "2006-01-02 15:04:05.999999999 +0000 UTC"; the zero
// time reads "0001-01-01 00:00:00 +0000 UTC".
std::string FormatTime(util::Time t);

}  // namespace kelvane::workloadmeta
