/*
 * Follows the workload store and turns its events into tag records sent on a channel. Detect must
 * run first: it takes the channel and loads the mappings that the tag rules read. Stream then
 * passes bundles to processEvents until Stop signals it. processEvents picks a handler by entity
 * kind and adds deletions for children that a newer event no longer names. children_ and known_,
 * keyed by tagger entity ID, carry that state between bundles, and resubscribe compares them with
 * the store's content after a closed queue.
 */
#include <mutex>

#include "pkg/config/config.h"
#include "pkg/config/derived.h"
#include "pkg/config/keys.h"
#include "pkg/status/health/health.h"
#include "pkg/tagger/collectors/workloadmeta/workloadmeta.h"
#include "pkg/util/ascii.h"
#include "pkg/util/fargate/fargate.h"
#include "pkg/util/log/log.h"
#include "pkg/util/select.h"
#include "pkg/util/strfmt.h"

namespace kelvane::tagger::collectors {

namespace wm = workloadmeta;

void RegisterWorkloadMetaCollector() {
  static std::once_flag once;
  // Repeated calls register nothing twice.
  std::call_once(once, [] {
    RegisterCollector(
        std::string(kWorkloadMetaCollectorName),
        [] { return std::make_unique<WorkloadMetaCollector>(wm::GetGlobalStore()); }, NodeRuntime);
    // These three entries have no factory; they register names that the handlers write as a
    // record's Source. The names must stay equal to those strings and to what SourceOf builds.
    RegisterCollector("workloadmeta-container", nullptr, NodeRuntime);
    RegisterCollector("workloadmeta-kubernetes_pod", nullptr, NodeOrchestrator);
    RegisterCollector("workloadmeta-ecs_task", nullptr, NodeOrchestrator);
  });
}

std::string buildTaggerEntityID(const wm::EntityID& id) {
  if (id.Kind == wm::KindContainer) return id.ID.empty() ? std::string() : "container_id://" + id.ID;
  if (id.Kind == wm::KindKubernetesPod) return id.ID.empty() ? std::string() : "kubernetes_pod_uid://" + id.ID;
  if (id.Kind == wm::KindECSTask) return "ecs_task://" + id.ID;
  log::Errorf("can't recognize entity %q with kind %q, but building a a tagger ID anyway", id.ID, id.Kind);
  if (id.Kind.empty() || id.ID.empty()) return {};
  return id.Kind + "://" + id.ID;
}

namespace {
// Deletions take their source from here while the handlers use literals, so both spellings must
// agree: kind "container" gives workloadmeta-container.
std::string SourceOf(std::string_view kind) { return util::Sprintf("%s-%s", "workloadmeta", kind); }

// Adds every entry of `second` whose key `first` lacks; `first` wins.
std::map<std::string, std::string> mergeMaps(std::map<std::string, std::string> first,
                                             const std::map<std::string, std::string>& second) {
  for (const auto& [k, v] : second) first.try_emplace(k, v);
  return first;
}

std::map<std::string, std::string> ReadMap(config::Config& cfg, std::string_view key) {
  auto m = cfg.GetStringMapString(key);
  return {m.begin(), m.end()};
}
}  // namespace

// A null cfg selects the global configuration. The store is held by reference and has to outlive
// the collector.
WorkloadMetaCollector::WorkloadMetaCollector(wm::Store& store, config::Config* cfg)
    : store_(store), cfg_(cfg ? cfg : &config::Global()) {}

// Lower-cases the configured names so that container labels and variables can match in any case.
// If two names differ only in case, the later in byte order wins: of "Team" and "team", the value
// of "team" is kept.
std::map<std::string, std::string> WorkloadMetaCollector::retrieveMappingFromConfig(std::string_view key) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : ReadMap(*cfg_, key)) out[util::AsciiLower(k)] = v;
  return out;
}

// Returns nullopt off Fargate, and a map, possibly empty, on it.
std::optional<std::map<std::string, std::string>> WorkloadMetaCollector::fargateStaticTags(const util::Context& ctx) {
  if (!fargate::IsFargateInstance(ctx)) return std::nullopt;
  std::map<std::string, std::string> tags;
  for (const std::string& t : config::GetConfiguredTags(*cfg_, false)) {
    // Splits at the first colon, so the value may contain more: "url:a:b" gives key "url" and
    // value "a:b". A key configured twice keeps its last value.
    const size_t colon = t.find(':');
    if (colon == std::string::npos) {
      log::Warnf("Cannot split tag %s", t);
      continue;
    }
    tags[t.substr(0, colon)] = t.substr(colon + 1);
  }
  if (cfg_->GetBool("eks_fargate")) {
    // Failing to learn the node name costs this one tag and nothing else.
    if (auto node = fargate::GetEKSFargateNodename()) {
      tags["eks_fargate_node"] = *node;
    } else {
      log::Infof("Couldn't build the 'eks_fargate_node' tag: %s", node.error().message());
    }
  }
  return tags;
}

// Reads the configuration once; later changes to the mappings have no effect until it runs again.
// It also forgets the recorded children, so it belongs before Stream and not between bundles.
std::expected<CollectionMode, util::Error> WorkloadMetaCollector::Detect(const util::Context& ctx, TagInfoChan* out) {
  out_ = out;
  children_.clear();
  collectEC2ResourceTags_ = cfg_->GetBool("ecs_collect_resource_tags_ec2");
  // The docker_ settings go first and win over container_ ones. With "Team" mapped to owner in the
  // first and "team" to other in the second, both fold to "team" and owner is used.
  auto labels = mergeMaps(retrieveMappingFromConfig("docker_labels_as_tags"),
                          retrieveMappingFromConfig("container_labels_as_tags"));
  auto envs =
      mergeMaps(retrieveMappingFromConfig("docker_env_as_tags"), retrieveMappingFromConfig("container_env_as_tags"));
  std::tie(containerLabelsAsTags_, globContainerLabels_) = utils::InitMetadataAsTags(std::move(labels));
  std::tie(containerEnvAsTags_, globContainerEnvLabels_) = utils::InitMetadataAsTags(std::move(envs));
  std::tie(labelsAsTags_, globLabels_) = utils::InitMetadataAsTags(ReadMap(*cfg_, "kubernetes_pod_labels_as_tags"));
  std::tie(annotationsAsTags_, globAnnotations_) =
      utils::InitMetadataAsTags(ReadMap(*cfg_, "kubernetes_pod_annotations_as_tags"));
  std::tie(nsLabelsAsTags_, globNsLabels_) =
      utils::InitMetadataAsTags(ReadMap(*cfg_, "kubernetes_namespace_labels_as_tags"));
  staticTags_ = fargateStaticTags(ctx);
  return StreamCollection;
}

// Blocks until Stop signals, so it needs a thread of its own. Bundles are handled one at a time on
// that thread, as is resubscription.
util::Error WorkloadMetaCollector::Stream() {
  health::Handle h = health::RegisterLiveness("tagger-workloadmeta");
  wm::Subscription ch = store_.Subscribe("tagger-workloadmeta", std::nullopt);
  bool done = false;
  while (!done) {
    bool closed = false;
    // Waits for a stop signal, a health ping or a bundle. The ping's handler does nothing, as
    // taking it off the channel is enough. A bundle without a value means the store has closed the
    // queue.
    util::Select()
        .Recv(stop_, [&] { done = true; })
        .Recv(h.C(), [] {})
        .Recv(*ch,
              [&](std::optional<wm::EventBundle> b) {
                if (b) {
                  processEvents(*b);
                } else {
                  closed = true;
                }
              })
        .Wait();
    // Done after Wait returns, so that ch isn't replaced while the select still uses it, and
    // skipped when stopping.
    if (closed && !done) ch = resubscribe();
  }
  if (util::Error err = health::Deregister(h)) log::Warnf("error de-registering health check: %s", err);
  store_.Unsubscribe(ch);
  return {};
}

// Opens a new queue and removes what vanished while none was open, since no unset event will come
// for it. Entities still present go through processEvents, which also sorts out their children.
wm::Subscription WorkloadMetaCollector::resubscribe() {
  log::Warnf("the workload store closed the queue of %q, subscribing again", "tagger-workloadmeta");
  wm::Subscription ch = store_.Subscribe("tagger-workloadmeta", std::nullopt);
  // The first bundle (the store's whole content) is queued by Subscribe
  // itself; an empty store sends none.
  std::optional<wm::EventBundle> first = ch->TryRecv();
  std::set<std::string> present;
  if (first) {
    for (const wm::Event& ev : first->Events) {
      // Set events alone prove that an entity exists. The ID is built as in processEvents, so it
      // compares directly with the keys of known_.
      if (ev.Entity && ev.Type == wm::EventTypeSet) present.insert(buildTaggerEntityID(ev.Entity->GetID()));
    }
  }
  TagInfoBatch gone;
  for (auto it = known_.begin(); it != known_.end();) {
    if (present.contains(it->first)) {
      ++it;
      continue;
    }
    gone.push_back(TagInfo{.Source = it->second, .Entity = it->first, .DeleteEntity = true});
    // The children's records carry the parent's source, so they have to be deleted along with it,
    // under that source.
    if (auto kids = children_.find(it->first); kids != children_.end()) {
      TagInfoBatch k = handleDeleteChildren(it->second, kids->second);
      std::move(k.begin(), k.end(), std::back_inserter(gone));
      children_.erase(kids);
    }
    it = known_.erase(it);
  }
  // Sent before the first bundle is handled. If a container moved from a vanished pod to a present
  // one, its deletion and its new tags share a source, and the reverse order would wipe the new
  // tags.
  if (!gone.empty() && out_ != nullptr) (void)out_->Send(std::move(gone));
  if (first) processEvents(*first);
  return ch;
}

// Only signals; Stream may still be finishing a bundle when this returns, so the caller has to
// join its thread.
util::Error WorkloadMetaCollector::Stop() {
  (void)stop_.Send(util::Signal{});
  return {};
}

// Handles a bundle and sends the results as a single batch. Nothing is sent if no records came
// out, or before Detect has set a channel, but the bundle is acknowledged either way.
void WorkloadMetaCollector::processEvents(const wm::EventBundle& bundle) {
  TagInfoBatch batch;
  for (const wm::Event& ev : bundle.Events) {
    if (!ev.Entity) continue;
    const wm::EntityID id = ev.Entity->GetID();
    const std::string entityID = buildTaggerEntityID(id);
    if (ev.Type == wm::EventTypeSet) {
      known_[entityID] = SourceOf(id.Kind);
      // The old children are moved out and the entry reset before the handler runs, because
      // registerChild fills it again. What remains of the old set after the new one is taken away
      // has gone: with {c1, c2} before and {c1} now, c2 is deleted.
      std::set<std::string> candidates = std::move(children_[entityID]);
      children_[entityID] = {};
      TagInfoBatch infos;
      if (id.Kind == wm::KindContainer) {
        infos = handleContainer(ev);
      } else if (id.Kind == wm::KindKubernetesPod) {
        infos = handleKubePod(ev);
      } else if (id.Kind == wm::KindECSTask) {
        infos = handleECSTask(ev);
      } else {
        log::Errorf("cannot handle event for entity %q with kind %q", id.ID, id.Kind);
      }
      std::move(infos.begin(), infos.end(), std::back_inserter(batch));
      for (const std::string& child : children_[entityID]) candidates.erase(child);
      TagInfoBatch gone = handleDeleteChildren(SourceOf(id.Kind), candidates);
      std::move(gone.begin(), gone.end(), std::back_inserter(batch));
    } else if (ev.Type == wm::EventTypeUnset) {
      // Must come before the erasures below, as handleDelete reads the children from children_.
      TagInfoBatch infos = handleDelete(ev);
      std::move(infos.begin(), infos.end(), std::back_inserter(batch));
      // The entity is gone: its record of children would only grow.
      children_.erase(entityID);
      known_.erase(entityID);
    } else {
      log::Errorf("cannot handle event of type %d", static_cast<int>(ev.Type));
    }
  }
  if (!batch.empty() && out_ != nullptr) (void)out_->Send(std::move(batch));
  bundle.Acknowledge();
}

// Deletes the entity first, then its recorded children. It uses nothing but the ID, which is all
// an unset event has to carry.
TagInfoBatch WorkloadMetaCollector::handleDelete(const wm::Event& ev) {
  const wm::EntityID id = ev.Entity->GetID();
  const std::string entityID = buildTaggerEntityID(id);
  const std::string source = SourceOf(id.Kind);
  TagInfoBatch out{TagInfo{.Source = source, .Entity = entityID, .DeleteEntity = true}};
  auto it = children_.find(entityID);
  if (it != children_.end()) {
    TagInfoBatch kids = handleDeleteChildren(source, it->second);
    std::move(kids.begin(), kids.end(), std::back_inserter(out));
  }
  return out;
}

// The source must be the parent's: it removes what the parent contributed to a child, while the
// child's own container record has a different source.
TagInfoBatch WorkloadMetaCollector::handleDeleteChildren(const std::string& source,
                                                         const std::set<std::string>& children) {
  TagInfoBatch out;
  for (const std::string& child : children) {
    out.push_back(TagInfo{.Source = source, .Entity = child, .DeleteEntity = true});
  }
  return out;
}

// The set makes a repeated registration harmless.
void WorkloadMetaCollector::registerChild(const wm::EntityID& parent, const wm::EntityID& child) {
  children_[buildTaggerEntityID(parent)].insert(buildTaggerEntityID(child));
}

}  // namespace kelvane::tagger::collectors
