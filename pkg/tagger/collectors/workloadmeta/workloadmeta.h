// The workload-metadata tag collector: subscribes to the workload store and
// answers each bundle of container, pod and ECS task events with one batch
// of tag reports for the tag store, by the tag rules of workloadmeta_extract.cpp.
//
//   collectors::RegisterWorkloadMetaCollector();   // files "workloadmeta" and its sources' priorities
//   // the local tagger then detects it (stream mode) and runs Stream in a task of its own
//
// Label and annotation keys use three fixed prefixes: kContainerLabelPrefix,
// kUnifiedTagPrefix and kADAnnotationPrefix.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/tagger/collectors/types.h"
#include "pkg/tagger/utils/utils.h"
#include "pkg/workloadmeta/store.h"

namespace kelvane::config {
class Config;
}

namespace kelvane::tagger::collectors {

inline constexpr std::string_view kWorkloadMetaCollectorName = "workloadmeta";
inline constexpr std::string_view kContainerLabelPrefix = "com.kelvane";
inline constexpr std::string_view kUnifiedTagPrefix = "tags.kelvane.com";
inline constexpr std::string_view kADAnnotationPrefix = "ad.kelvane.com";
inline constexpr std::string_view kOrchestratorScopeEntityID = "internal://orchestrator-scope-entity-id";

// Files the collector in DefaultCatalog() over the global workload store,
// with the priorities of its sources (idempotent).
void RegisterWorkloadMetaCollector();

// A workload entity ID as a tagger entity ID ("" for an empty container or
// pod ID; "ecs_task://" + ID always).
std::string buildTaggerEntityID(const workloadmeta::EntityID& id);

class WorkloadMetaCollector final : public Collector, public Streamer {
 public:
  // `cfg` nullptr: the global configuration.
  explicit WorkloadMetaCollector(workloadmeta::Store& store, config::Config* cfg = nullptr);

  std::expected<CollectionMode, util::Error> Detect(const util::Context& ctx, TagInfoChan* out) override;
  util::Error Stream() override;
  util::Error Stop() override;

  // One bundle: the records it gives are sent as one batch, then the bundle
  // is acknowledged.
  void processEvents(const workloadmeta::EventBundle& bundle);
  size_t ChildrenEntriesForTest() const { return children_.size(); }

 private:
  friend class WorkloadMetaCollectorTestPeer;

  TagInfoBatch handleContainer(const workloadmeta::Event& ev);
  TagInfoBatch handleKubePod(const workloadmeta::Event& ev);
  TagInfoBatch handleECSTask(const workloadmeta::Event& ev);
  TagInfoBatch handleDelete(const workloadmeta::Event& ev);
  // Subscribes again after the store closed the queue; deletes the tags of
  // the entities the new first bundle lacks.
  workloadmeta::Subscription resubscribe();
  TagInfoBatch handleDeleteChildren(const std::string& source, const std::set<std::string>& children);
  void registerChild(const workloadmeta::EntityID& parent, const workloadmeta::EntityID& child);
  std::expected<TagInfo, util::Error> extractTagsFromPodContainer(const workloadmeta::KubernetesPod& pod,
                                                                  const workloadmeta::OrchestratorContainer& c,
                                                                  utils::TagList& tags);
  void extractTagsFromPodLabels(const workloadmeta::KubernetesPod& pod, utils::TagList& tags);
  void extractTagsFromPodOwner(const workloadmeta::KubernetesPod& pod, const workloadmeta::KubernetesPodOwner& owner,
                               utils::TagList& tags);
  std::map<std::string, std::string> retrieveMappingFromConfig(std::string_view key);
  std::optional<std::map<std::string, std::string>> fargateStaticTags(const util::Context& ctx);

  workloadmeta::Store& store_;
  config::Config* cfg_;
  std::map<std::string, std::set<std::string>> children_;
  // Tagger entity -> source of the entities set and not unset since.
  std::map<std::string, std::string> known_;
  TagInfoChan* out_ = nullptr;
  util::Chan<util::Signal> stop_{0};
  std::map<std::string, std::string> containerEnvAsTags_, containerLabelsAsTags_;
  std::optional<std::map<std::string, std::string>> staticTags_;
  std::map<std::string, std::string> labelsAsTags_, annotationsAsTags_, nsLabelsAsTags_;
  utils::GlobMap globLabels_, globAnnotations_, globNsLabels_, globContainerLabels_, globContainerEnvLabels_;
  bool collectEC2ResourceTags_ = false;
};

// The JSON tag value of an annotation or label: an object whose members are
// texts or arrays, added with AddAuto.
util::Error parseJSONValue(std::string_view value, utils::TagList& tags);
// A JSON list of "name:value" texts, added as high tags.
void parseContainerADTagsLabels(utils::TagList& tags, std::string_view value);

}  // namespace kelvane::tagger::collectors
