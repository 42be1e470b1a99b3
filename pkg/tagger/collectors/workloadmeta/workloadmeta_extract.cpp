// The tag rules: which tags containers, pods and ECS tasks get.
#include "pkg/util/nlohmann/json.h"

#include "pkg/config/config.h"
#include "pkg/tagger/collectors/workloadmeta/workloadmeta.h"
#include "pkg/util/ascii.h"
#include "pkg/util/json_depth.h"
#include "pkg/util/kubernetes/clustername/clustername.h"
#include "pkg/util/kubernetes/owners.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::tagger::collectors {

namespace wm = workloadmeta;

namespace {

using KeyTable = std::vector<std::pair<std::string, std::string>>;
using AddFn = void (utils::TagList::*)(std::string_view, std::string_view);

// Built on the first call and kept for the life of the process, as are the other tables here. Each
// pair holds the name to look up, then the tag key to write under.
const KeyTable& envStandardTagKeys() {
  static const KeyTable t{{"ZR_ENV", "env"}, {"ZR_VERSION", "version"}, {"ZR_SERVICE", "service"}};
  return t;
}
const KeyTable& envLowCardTagKeys() {
  static const KeyTable t{{"MARATHON_VIZ_ID", "marathon_viz"},
                          {"CHRONOS_JOB_NAME", "chronos_job"},
                          {"CHRONOS_JOB_OWNER", "chronos_job_owner"},
                          {"NOMAD_TASK_NAME", "nomad_task"},
                          {"NOMAD_JOB_NAME", "nomad_job"},
                          {"NOMAD_GROUP_NAME", "nomad_group"},
                          {"NOMAD_NAMESPACE", "nomad_namespace"},
                          {"NOMAD_DC", "nomad_dc"}};
  return t;
}
const KeyTable& envOrchestratorCardTagKeys() {
  static const KeyTable t{{"MESOS_TASK_ID", "mesos_task"}};
  return t;
}
// The keys start with kContainerLabelPrefix, so they follow that constant. With the prefix the
// tests expect, the label com.kelvane.tags.env=prod becomes the standard tag env:prod.
const KeyTable& labelStandardTagKeys() {
  static const KeyTable t{{std::string(kContainerLabelPrefix) + ".tags.env", "env"},
                          {std::string(kContainerLabelPrefix) + ".tags.version", "version"},
                          {std::string(kContainerLabelPrefix) + ".tags.service", "service"}};
  return t;
}
const KeyTable& labelLowCardTagKeys() {
  static const KeyTable t{{"com.docker.swarm.service.name", "swarm_service"},
                          {"com.docker.stack.namespace", "swarm_namespace"},
                          {"io.rancher.stack.name", "rancher_stack"},
                          {"io.rancher.stack_service.name", "rancher_service"},
                          {"org.opencontainers.image.revision", "git.commit.sha"}};
  return t;
}
const KeyTable& labelHighCardTagKeys() {
  static const KeyTable t{{"io.rancher.container.name", "rancher_container"}};
  return t;
}

// Walks the table and looks each key up in the map, so names must match exactly, case included,
// and a name the map lacks adds nothing. The member pointer picks the cardinality: with AddLow,
// NOMAD_DC=dc1 becomes the low-cardinality tag nomad_dc:dc1.
void extractFromMapWithFn(const wm::StringMap& m, const KeyTable& table, utils::TagList& tags, AddFn fn) {
  for (const auto& [key, tag] : table) {
    auto it = m.find(key);
    if (it != m.end()) (tags.*fn)(tag, it->second);
  }
}

// Goes the other way round from extractFromMapWithFn: it walks the map, because every name has to
// be lower-cased before the lookup. The table's own keys must already be lower case or they can't
// match; retrieveMappingFromConfig sees to that for the container mappings.
void extractFromMapNormalizedWithFn(const wm::StringMap& m, const std::map<std::string, std::string>& table,
                                    utils::TagList& tags, AddFn fn) {
  for (const auto& [name, value] : m) {
    auto it = table.find(util::AsciiLower(name));
    if (it != table.end()) (tags.*fn)(it->second, value);
  }
}

// A missing key is normal and stays silent; a value that can't be parsed is logged and the caller
// carries on. parseJSONValue returns its errors before adding any tag, so a bad value leaves the
// list as it was.
void extractTagsFromJSONInMap(const std::string& key, const wm::StringMap& m, utils::TagList& tags) {
  auto it = m.find(key);
  if (it == m.end()) return;
  if (util::Error err = parseJSONValue(it->second, tags)) {
    log::Errorf("can't parse value for annotation %s: %s", key, err);
  }
}

// Gives the text of one array element. Integers are formatted through double like other numbers,
// so 1000000 reads 1e+06 and 0.000015 reads 1.5e-05; the ParseJSONValue test pins both forms, and
// changing them would change tag values.
std::string JSONScalarText(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer()) return util::Sprintf("%v", v.get<double>());
  if (v.is_number()) return util::Sprintf("%v", v.get<double>());
  // Nested arrays, objects and null: their JSON text.
  return v.dump();
}

void addResourceTags(utils::TagList& tags, const wm::StringMap& m, bool replaceColon) {
  for (const auto& [k, v] : m) {
    // AWS reserves this prefix for its own tags. The check has to come before the colons are
    // replaced, since afterwards the key would start with "aws_" and pass.
    if (k.starts_with("aws:")) continue;
    std::string key = k;
    if (replaceColon) std::replace(key.begin(), key.end(), ':', '_');
    // Key and value are both lower-cased: with replaceColon set, "Team:Name" = "Blue" becomes
    // team_name:blue.
    tags.AddLow(util::AsciiLower(key), util::AsciiLower(v));
  }
}

// Turns a tag list into one record for an entity. The list is only read, so handleKubePod can
// record the pod first and go on copying the same list for its containers.
TagInfo Record(const std::string& source, const std::string& entity, const utils::TagList& tags) {
  auto c = tags.Compute();
  return TagInfo{.Source = source,
                 .Entity = entity,
                 .HighCardTags = std::move(c.high),
                 .OrchestratorCardTags = std::move(c.orchestrator),
                 .LowCardTags = std::move(c.low),
                 .StandardTags = std::move(c.standard)};
}

}  // namespace

// Reads an object whose values are strings or arrays and adds one tag per string or array element.
// An empty Error means success. The error checks run before the first tag is added, so a caller
// never sees part of a refused value.
util::Error parseJSONValue(std::string_view value, utils::TagList& tags) {
  if (value.empty()) return util::Error("value is empty");
  // Nested values become tags as their JSON text, written by a walk that
  // recurses once per level.
  if (util::Error err = util::CheckJSONDepth(value)) return util::Errorf("failed to unmarshal JSON: %v", err);
  // The last argument turns exceptions off: broken JSON comes back as a discarded value, which the
  // next test tells apart from valid JSON that isn't an object.
  auto doc = nlohmann::json::parse(value, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return util::Errorf("failed to unmarshal JSON: %s",
                        doc.is_discarded() ? std::string("invalid JSON") : std::string("not a JSON object"));
  }
  for (const auto& [name, v] : doc.items()) {
    if (v.is_string()) {
      // AddAuto lets the name choose the cardinality: in the tests "+owner" gives the
      // high-cardinality tag owner:x, while "team" gives low-cardinality tags.
      tags.AddAuto(name, v.get<std::string>());
    } else if (v.is_array()) {
      for (const auto& el : v) tags.AddAuto(name, JSONScalarText(el));
    } else {
      // A bare number, boolean, null or object is dropped here, though the same value inside an
      // array is accepted. {"n": 1} adds no tag, {"n": [1]} adds n:1.
      log::Debugf("Tag value %s is not valid, must be a string or an array, skipping", v.dump());
    }
  }
  return {};
}

// Reads a JSON list of "key:value" strings and adds them as high-cardinality tags. Bad input is
// only logged at debug level and costs no more than the entries it affects, so the container still
// gets its other tags.
void parseContainerADTagsLabels(utils::TagList& tags, std::string_view value) {
  std::vector<std::string> list;
  auto doc = nlohmann::json::parse(value, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) {
    log::Debugf("Cannot unmarshal AD tags: %s", doc.is_discarded() ? "invalid JSON" : "not a JSON list");
  } else {
    // Remembers that some element wasn't a string, so that one message is logged however many
    // there are. The string elements are kept.
    bool bad = false;
    for (const auto& el : doc) {
      if (el.is_string()) {
        list.push_back(el.get<std::string>());
      } else {
        bad = true;
      }
    }
    if (bad) log::Debugf("Cannot unmarshal AD tags: %s", "list element is not a string");
  }
  for (const std::string& t : list) {
    const size_t colon = t.find(':');
    // Exactly one colon is required. From ["a:b", "c", "d:e:f"] just a:b is added: "c" has no
    // colon and "d:e:f" has two, which leaves no single place to split.
    if (colon == std::string::npos || t.find(':', colon + 1) != std::string::npos) {
      log::Debugf("Tag '%s' is not in k:v format", t);
      continue;
    }
    tags.AddHigh(t.substr(0, colon), t.substr(colon + 1));
  }
}

// Builds the one record that a container's own event gives, from its image, labels, environment
// and the static tags. An entity of another type yields an empty batch. Tags that depend on the
// pod or task come from handleKubePod and handleECSTask under other sources.
TagInfoBatch WorkloadMetaCollector::handleContainer(const wm::Event& ev) {
  const auto* c = dynamic_cast<const wm::Container*>(ev.Entity.get());
  if (c == nullptr) return {};
  utils::TagList tags = utils::NewTagList(*cfg_);
  tags.AddHigh("container_name", c->Name);
  tags.AddHigh("container_id", c->ID);
  tags.AddLow("image_name", c->Image.Name);
  tags.AddLow("short_image", c->Image.ShortName);
  tags.AddLow("image_tag", c->Image.Tag);
  if (c->Runtime == wm::ContainerRuntimeDocker) {
    // Without an image tag the name stands alone, so no trailing colon appears: "redis" stays
    // redis, and with tag "7" it becomes redis:7.
    tags.AddLow("docker_image", c->Image.Tag.empty() ? c->Image.Name : c->Image.Name + ":" + c->Image.Tag);
  }
  extractFromMapWithFn(c->Labels, labelStandardTagKeys(), tags, &utils::TagList::AddStandard);
  for (const auto& [name, value] : c->Labels) {
    utils::AddMetadataAsTags(name, value, containerLabelsAsTags_, globContainerLabels_, tags);
  }
  extractFromMapWithFn(c->Labels, labelLowCardTagKeys(), tags, &utils::TagList::AddLow);
  extractFromMapWithFn(c->Labels, labelHighCardTagKeys(), tags, &utils::TagList::AddHigh);
  extractFromMapNormalizedWithFn(c->Labels, containerLabelsAsTags_, tags, &utils::TagList::AddAuto);
  auto adTags = c->Labels.find(std::string(kContainerLabelPrefix) + ".ad.tags");
  if (adTags != c->Labels.end()) parseContainerADTagsLabels(tags, adTags->second);
  extractFromMapWithFn(c->EnvVars, envStandardTagKeys(), tags, &utils::TagList::AddStandard);
  extractFromMapWithFn(c->EnvVars, envLowCardTagKeys(), tags, &utils::TagList::AddLow);
  extractFromMapWithFn(c->EnvVars, envOrchestratorCardTagKeys(), tags, &utils::TagList::AddOrchestrator);
  for (const auto& [name, value] : c->EnvVars) {
    utils::AddMetadataAsTags(name, value, containerEnvAsTags_, globContainerEnvLabels_, tags);
  }
  // Set by Detect when it runs on a Fargate instance, and empty elsewhere.
  if (staticTags_) {
    for (const auto& [k, v] : *staticTags_) tags.AddLow(k, v);
  }
  return {Record("workloadmeta-container", buildTaggerEntityID(c->GetID()), tags)};
}

// Maps pod labels to tags, first by the fixed names and then by the configured mapping. The
// pod-wide env, service and version labels are handled here; those naming a container are left to
// extractTagsFromPodContainer.
void WorkloadMetaCollector::extractTagsFromPodLabels(const wm::KubernetesPod& pod, utils::TagList& tags) {
  static const std::map<std::string, std::string> kLowLabels{
      {"viz.kubernetes.io/name", "kube_viz_name"},       {"viz.kubernetes.io/instance", "kube_viz_instance"},
      {"viz.kubernetes.io/version", "kube_viz_version"}, {"viz.kubernetes.io/component", "kube_viz_component"},
      {"viz.kubernetes.io/part-of", "kube_viz_part_of"}, {"viz.kubernetes.io/managed-by", "kube_viz_managed_by"}};
  const std::string prefix(kUnifiedTagPrefix);
  for (const auto& [name, value] : pod.Labels) {
    if (auto it = kLowLabels.find(name); it != kLowLabels.end()) {
      tags.AddLow(it->second, value);
    } else if (name == prefix + "/env") {
      tags.AddStandard("env", value);
    } else if (name == prefix + "/service") {
      tags.AddStandard("service", value);
    } else if (name == prefix + "/version") {
      tags.AddStandard("version", value);
    }
    // Runs for every label, also one matched above, so a well-known label can be mapped to a
    // further tag by configuration.
    utils::AddMetadataAsTags(name, value, labelsAsTags_, globLabels_, tags);
  }
}

// Adds the tags that name the workload behind one owner reference. handleKubePod has already added
// the generic kube_ownerref tags, so a kind not listed here still leaves those.
void WorkloadMetaCollector::extractTagsFromPodOwner(const wm::KubernetesPod& pod, const wm::KubernetesPodOwner& owner,
                                                    utils::TagList& tags) {
  const std::string& kind = owner.Kind;
  if (kind.empty()) return;
  if (kind == "Job") {
    // A job name that carries its cron job's name is split: backup-27605340 gives
    // kube_cronjob:backup at low cardinality and the full job name at orchestrator cardinality, as
    // every run brings a new one. A job named "once" has no cron job, so kube_job:once stays low.
    std::string cronjob = kubernetes::ParseCronJobForJob(owner.Name);
    if (!cronjob.empty()) {
      tags.AddOrchestrator("kube_job", owner.Name);
      tags.AddLow("kube_cronjob", cronjob);
    } else {
      tags.AddLow("kube_job", owner.Name);
    }
  } else if (kind == "DaemonSet") {
    tags.AddLow("kube_daemon_set", owner.Name);
  } else if (kind == "Deployment") {
    tags.AddLow("kube_deployment", owner.Name);
  } else if (kind == "ReplicaSet") {
    // The deployment is derived from the replica set's name: web-5d8f7b6c9d gives
    // kube_deployment:web. A name such as "plain" yields no deployment, and then just
    // kube_replica_set is added.
    std::string deployment = kubernetes::ParseDeploymentForReplicaSet(owner.Name);
    if (!deployment.empty()) tags.AddLow("kube_deployment", deployment);
    tags.AddLow("kube_replica_set", owner.Name);
  } else if (kind == "StatefulSet") {
    tags.AddLow("kube_stateful_set", owner.Name);
    // Claims are tagged for this owner kind alone. Empty claim names are skipped.
    for (const std::string& pvc : pod.PersistentVolumeClaimNames) {
      if (!pvc.empty()) tags.AddLow("persistentvolumeclaim", pvc);
    }
  } else if (kind == "ReplicationController") {
    tags.AddLow("kube_replication_controller", owner.Name);
  } else {
    log::Debugf("unknown owner kind %q for pod %q", kind, pod.Name);
  }
}

// Adds one container's tags to a list that already holds the pod's, so the caller must pass a
// copy. The container has to be in the store, because its runtime name and environment come from
// there.
std::expected<TagInfo, util::Error> WorkloadMetaCollector::extractTagsFromPodContainer(
    const wm::KubernetesPod& pod, const wm::OrchestratorContainer& pc, utils::TagList& tags) {
  auto stored = store_.GetContainer(pc.ID);
  if (!stored) {
    return std::unexpected(util::Errorf("pod %q has reference to non-existing container %q", pod.Name, pc.ID));
  }
  const wm::Container& c = **stored;
  // Recorded once the lookup has succeeded. A container that was recorded earlier but is no longer
  // in the store is therefore missing from the new set, and processEvents then sends a deletion
  // for it.
  registerChild(pod.GetID(), c.GetID());
  tags.AddLow("kube_container_name", pc.Name);
  tags.AddHigh("container_id", c.ID);
  // Both names are needed; container "app" in pod "web-1" gives app_web-1.
  if (!c.Name.empty() && !pod.Name.empty()) tags.AddHigh("display_container_name", c.Name + "_" + pod.Name);
  tags.AddLow("image_name", pc.Image.Name);
  tags.AddLow("short_image", pc.Image.ShortName);
  tags.AddLow("image_tag", pc.Image.Tag);
  tags.AddLow("image_id", pc.Image.ID);
  const std::string prefix = util::Sprintf("%s/%s.", kUnifiedTagPrefix, pc.Name);
  // Built on each call, since the label names include the container's name:
  // tags.kelvane.com/app.service applies to the container "app" and not to its siblings.
  const KeyTable standard{{prefix + "env", "env"}, {prefix + "version", "version"}, {prefix + "service", "service"}};
  extractFromMapWithFn(pod.Labels, standard, tags, &utils::TagList::AddStandard);
  extractFromMapWithFn(c.EnvVars, envStandardTagKeys(), tags, &utils::TagList::AddStandard);
  extractTagsFromJSONInMap(util::Sprintf("%s/%s.tags", kADAnnotationPrefix, pc.Name), pod.Annotations, tags);
  // The entity is the container but the source is the pod's. A later deletion has to carry this
  // same source, which is why handleDeleteChildren is given the parent's.
  return Record("workloadmeta-kubernetes_pod", buildTaggerEntityID(c.GetID()), tags);
}

// Returns the pod's record first, followed by one per container found in the store. The pod's list
// must be complete before the container loop, because the containers start from a copy of it.
TagInfoBatch WorkloadMetaCollector::handleKubePod(const wm::Event& ev) {
  const auto* pod = dynamic_cast<const wm::KubernetesPod*>(ev.Entity.get());
  if (pod == nullptr) return {};
  utils::TagList tags = utils::NewTagList(*cfg_);
  tags.AddOrchestrator("pod_name", pod->Name);
  tags.AddLow("kube_namespace", pod->Namespace);
  tags.AddLow("pod_phase", util::AsciiLower(pod->Phase));
  tags.AddLow("kube_priority_class", pod->PriorityClass);
  std::string cluster = clustername::GetClusterName(util::Background(), "");
  if (!cluster.empty()) tags.AddLow("kube_cluster_name", cluster);
  extractTagsFromPodLabels(*pod, tags);
  for (const auto& [name, value] : pod->Annotations) {
    utils::AddMetadataAsTags(name, value, annotationsAsTags_, globAnnotations_, tags);
  }
  for (const auto& [name, value] : pod->NamespaceLabels) {
    utils::AddMetadataAsTags(name, value, nsLabelsAsTags_, globNsLabels_, tags);
  }
  for (const std::string& svc : pod->KubeServices) tags.AddLow("kube_service", svc);
  // Tags from this annotation also reach the containers through the copy below; a container's own
  // annotation is read in extractTagsFromPodContainer.
  extractTagsFromJSONInMap(std::string(kADAnnotationPrefix) + "/tags", pod->Annotations, tags);
  if (auto it = pod->Annotations.find("openshift.io/deployment-config.name"); it != pod->Annotations.end()) {
    tags.AddLow("oshift_deployment_config", it->second);
  }
  if (auto it = pod->Annotations.find("openshift.io/deployment.name"); it != pod->Annotations.end()) {
    tags.AddOrchestrator("oshift_deployment", it->second);
  }
  for (const auto& owner : pod->Owners) {
    tags.AddLow("kube_ownerref_kind", util::AsciiLower(owner.Kind));
    tags.AddOrchestrator("kube_ownerref_name", owner.Name);
    extractTagsFromPodOwner(*pod, owner, tags);
  }
  TagInfoBatch out{Record("workloadmeta-kubernetes_pod", buildTaggerEntityID(pod->GetID()), tags)};
  for (const auto& pc : pod->Containers) {
    // A fresh copy per container keeps its name, ID and image from leaking into the tags of the
    // next one.
    utils::TagList copy = tags.Copy();
    auto info = extractTagsFromPodContainer(*pod, pc, copy);
    // One unknown container doesn't hold up the others. The pod isn't handled again from here, so
    // the skipped container gets its pod tags at the next pod event that finds it in the store.
    if (!info) {
      log::Debugf("cannot extract tags from pod container: %s", info.error());
      continue;
    }
    out.push_back(std::move(*info));
  }
  return out;
}

// A task gets no record of its own: its tags go onto its containers, each with a list built from
// scratch. Containers the store doesn't hold are logged and skipped.
TagInfoBatch WorkloadMetaCollector::handleECSTask(const wm::Event& ev) {
  const auto* task = dynamic_cast<const wm::ECSTask*>(ev.Entity.get());
  if (task == nullptr) return {};
  const bool fargate = task->LaunchType == wm::ECSLaunchTypeFargate;
  TagInfoBatch out;
  for (const auto& tc : task->Containers) {
    auto stored = store_.GetContainer(tc.ID);
    if (!stored) {
      log::Debugf("task %q has reference to non-existing container %q", task->Name, tc.ID);
      continue;
    }
    const wm::Container& c = **stored;
    registerChild(task->GetID(), c.GetID());
    utils::TagList tags = utils::NewTagList(*cfg_);
    tags.AddLow("task_name", task->Family);
    tags.AddLow("task_family", task->Family);
    tags.AddLow("task_version", task->Version);
    tags.AddOrchestrator("task_arn", task->ID);
    tags.AddLow("ecs_container_name", tc.Name);
    if (!task->ClusterName.empty()) {
      // The setting suppresses just the generic key; ecs_cluster_name is still added.
      if (!cfg_->GetBool("disable_cluster_name_tag_key")) tags.AddLow("cluster_name", task->ClusterName);
      tags.AddLow("ecs_cluster_name", task->ClusterName);
    }
    // Fargate tasks get region and zone. Resource tags are added for other launch types alone, and
    // only when Detect found that setting on.
    if (fargate) {
      tags.AddLow("region", task->Region);
      tags.AddLow("availability_zone", task->AvailabilityZone);
    } else if (collectEC2ResourceTags_) {
      const bool replace = cfg_->GetBool("ecs_resource_tags_replace_colon");
      addResourceTags(tags, task->ContainerInstanceTags, replace);
      addResourceTags(tags, task->Tags, replace);
    }
    out.push_back(Record("workloadmeta-ecs_task", buildTaggerEntityID(c.GetID()), tags));
  }
  // On Fargate the task's ARN is also attached to the orchestrator scope entity. This happens once
  // per event, after the containers, and even if none of them was found.
  if (fargate) {
    utils::TagList scope = utils::NewTagList(*cfg_);
    scope.AddOrchestrator("task_arn", task->ID);
    out.push_back(Record("workloadmeta-ecs_task", std::string(kOrchestratorScopeEntityID), scope));
  }
  return out;
}

}  // namespace kelvane::tagger::collectors
