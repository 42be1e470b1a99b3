// Label joins, the labels mapper, labels as tags and the aggregators.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>

#include "pkg/collector/corechecks/cluster/ksm/ksm_impl.h"
#include "pkg/util/log/log.h"

namespace kelvane::collector::corechecks::cluster::ksm {

namespace {
// The tag domain of the unified-service-tagging labels.
constexpr std::string_view kTagDomain = "tags.kelvane.io";
}  // namespace

// The order env, service, version is part of the contract: defaultLabelsMapper picks the keys by
// index 0, 1 and 2.
const std::vector<std::string>& unifiedServiceTaggingLabels() {
  static const std::vector<std::string> kLabels = [] {
    std::vector<std::string> out;
    for (const char* k : {"env", "service", "version"})
      out.push_back(kubestatemetrics::LabelKey(std::string(kTagDomain) + "/" + k));
    return out;
  }();
  return kLabels;
}

// A "*" anywhere in LabelsToGet turns the flag on, and insertMetric then ignores the list. A flag
// that is already set is left alone.
void JoinsConfig::setupGetAllLabels() {
  if (GetAllLabels) return;
  GetAllLabels = std::find(LabelsToGet.begin(), LabelsToGet.end(), "*") != LabelsToGet.end();
}

// Each entry is keyed by the family that supplies the labels and holds the labels to match on,
// then the labels to take. Entries with equal match lists, such as the kube_pod ones, end up
// sharing one tree in labelJoiner.
const std::map<std::string, JoinsConfig>& defaultLabelJoins() {
  static const std::map<std::string, JoinsConfig> kJoins = [] {
    const auto& ust = unifiedServiceTaggingLabels();
    std::map<std::string, JoinsConfig> j;
    j["kube_pod_status_phase"] = {{"pod", "namespace"}, {"phase"}};
    j["kube_pod_info"] = {{"pod", "namespace"}, {"node", "created_by_kind", "created_by_name", "priority_class"}};
    j["kube_persistentvolume_info"] = {{"persistentvolume"}, {"storageclass"}};
    j["kube_persistentvolumeclaim_info"] = {{"persistentvolumeclaim", "namespace"}, {"storageclass"}};
    j["kube_pod_labels"] = {{"pod", "namespace"}, ust};
    j["kube_pod_status_reason"] = {{"pod", "namespace"}, {"reason"}};
    j["kube_deployment_labels"] = {{"deployment", "namespace"}, ust};
    j["kube_replicaset_labels"] = {{"replicaset", "namespace"}, ust};
    j["kube_daemonset_labels"] = {{"daemonset", "namespace"}, ust};
    j["kube_statefulset_labels"] = {{"statefulset", "namespace"}, ust};
    j["kube_job_labels"] = {{"job_name", "namespace"}, ust};
    j["kube_cronjob_labels"] = {{"cronjob", "namespace"}, ust};
    j["kube_node_labels"] = {
        {"node"},
        {"label_topology_kubernetes_io_region", "label_topology_kubernetes_io_zone",
         "label_failure_domain_beta_kubernetes_io_region", "label_failure_domain_beta_kubernetes_io_zone"}};
    j["kube_node_info"] = {{"node"}, {"container_runtime_version", "kernel_version", "kubelet_version", "os_image"}};
    return j;
  }();
  return kJoins;
}

// Maps a label name to the tag name it is sent under. The Kubernetes "service" label becomes
// kube_service, which leaves the plain "service" tag to the unified tagging label. The older
// failure_domain labels and the newer topology ones lead to the same region and zone tags.
const std::map<std::string, std::string>& defaultLabelsMapper() {
  static const std::map<std::string, std::string> kMapper = [] {
    const auto& ust = unifiedServiceTaggingLabels();
    return std::map<std::string, std::string>{
        {"namespace", "kube_namespace"},
        {"job_name", "kube_job"},
        {"cronjob", "kube_cronjob"},
        {"pod", "pod_name"},
        {"priority_class", "kube_priority_class"},
        {"daemonset", "kube_daemon_set"},
        {"replicationcontroller", "kube_replication_controller"},
        {"replicaset", "kube_replica_set"},
        {"statefulset", "kube_stateful_set"},
        {"deployment", "kube_deployment"},
        {"service", "kube_service"},
        {"endpoint", "kube_endpoint"},
        {"container", "kube_container_name"},
        {"container_id", "container_id"},
        {"image", "image_name"},
        {ust[0], "env"},
        {ust[1], "service"},
        {ust[2], "version"},
        {"label_topology_kubernetes_io_region", "kube_region"},
        {"label_topology_kubernetes_io_zone", "kube_zone"},
        {"label_failure_domain_beta_kubernetes_io_region", "kube_region"},
        {"label_failure_domain_beta_kubernetes_io_zone", "kube_zone"},
    };
  }();
  return kMapper;
}

// ---- the joiner ----

namespace {
// Each joiner's own number: what a metric recorded of one is not read in another.
uint32_t NextJoinerSerial() {
  static std::atomic<uint32_t> last{0};
  uint32_t s = last.fetch_add(1, std::memory_order_relaxed) + 1;
  if (s == 0) s = last.fetch_add(1, std::memory_order_relaxed) + 1;  // 0 is "none"
  return s;
}
}  // namespace

// Joins with the same LabelsToMatch, in the same order, share one tree, so a metric's labels are
// looked up once per distinct match list instead of once per join. The number tells the joins
// apart inside a shared node.
labelJoiner::labelJoiner(const std::map<std::string, JoinsConfig>& joins) : serial_(NextJoinerSerial()) {
  size_t number = 0;
  for (const auto& [name, cfg] : joins) {
    size_t t = 0;
    while (t < trees_.size() && trees_[t].labelsToMatch != cfg.LabelsToMatch) ++t;
    if (t == trees_.size()) trees_.push_back(tree{cfg.LabelsToMatch, std::make_unique<node>()});
    metricsToJoin_.emplace(name, metricToJoin{cfg, number++, t});
  }
  // Done in a second pass, when the map is complete, because the list keeps pointers to the map's
  // entries.
  for (const auto& [name, j] : metricsToJoin_) joinsInOrder_.push_back(&j);
}

labelJoiner newLabelJoiner(const std::map<std::string, JoinsConfig>& joins) { return labelJoiner(joins); }

void labelJoiner::insertFamilies(const PushResult& families) {
  for (const auto& [name, list] : families) {
    for (const auto& f : list) insertFamily(f);
  }
}

// Only families with a configured join should get here; another one is logged and its metrics are
// left out.
const labelJoiner::metricToJoin* labelJoiner::joinOf(const ZRMetricsFam& f) const {
  auto it = metricsToJoin_.find(f.Name);
  if (it == metricsToJoin_.end()) {
    (void)log::Error("BUG in label joins");
    return nullptr;
  }
  return &it->second;
}

void labelJoiner::insertFamily(const ZRMetricsFam& f) {
  const metricToJoin* j = joinOf(f);
  if (j == nullptr) return;
  for (const auto& m : f.ListMetrics) insertMetric(m, *j);
}

void labelJoiner::insertFamily(const ZRMetricsFam& f, bool (*keep)(const ZRMetric&)) {
  const metricToJoin* j = joinOf(f);
  if (j == nullptr) return;
  for (const auto& m : f.ListMetrics) {
    if (keep(m)) insertMetric(m, *j);
  }
}

// Gives the version to mark a change with. Outside inserts each call makes a new one; between
// beginInserts and endInserts all changes share one. If the version is 7 and a round changes three
// objects, all three are marked 8. Call recordJoins after endInserts: a record taken midway would
// already hold 8 and miss later changes of the same round.
uint32_t labelJoiner::stamp() {
  if (!inInserts_ || !stamped_) {
    ++version_;
    stamped_ = inInserts_;
  }
  return version_;
}

// Returns the object of a node, giving it a new or reused slot when it has none. A reused slot
// gets a new version too, so a metric that recorded the slot's former object does not take this
// one for it.
labelJoiner::object& labelJoiner::objectOf(node& n, size_t t) {
  if (n.object != kNoObject) return objects_[n.object];
  uint32_t o;
  if (!freeObjects_.empty()) {
    o = freeObjects_.back();
    freeObjects_.pop_back();
  } else {
    o = static_cast<uint32_t>(objects_.size());
    objects_.emplace_back();
  }
  n.object = o;
  object& obj = objects_[o];
  obj.at = &n;
  obj.changed = stamp();
  obj.inserts = inserts_;
  // Tells metrics that found nothing in this tree that it has gained an object, so unchanged makes
  // them look again.
  grown_[missBit(t)] = obj.changed;
  return obj;
}

// Starts a round that replaces the joiner's content: the families are inserted again in full, and
// endInserts removes whatever was not given. Labels given again unchanged keep their built tags
// and cause no new version.
void labelJoiner::beginInserts() {
  ++inserts_;
  inInserts_ = true;
  stamped_ = false;
  for (auto& l : last_) l.valid = false;
}

void labelJoiner::endInserts() {
  for (uint32_t o = 0; o < objects_.size(); ++o) {
    object& obj = objects_[o];
    // A free slot, left by dropObject and not yet reused.
    if (obj.at == nullptr) continue;
    node& n = *obj.at;
    const bool kept = obj.inserts == inserts_;
    bool changed = false;
    for (auto& [number, j] : n.joins) {
      // What these inserts did not give again goes.
      const size_t keep = kept ? j.next : 0;
      // An object that held a, b, c and was given only a again has next at 1, so b and c go. For
      // an object not given at all, every label goes.
      if (j.labelsToAdd.size() > keep) {
        j.labelsToAdd.erase(j.labelsToAdd.begin() + static_cast<std::ptrdiff_t>(keep), j.labelsToAdd.end());
        j.built.clear();
        changed = true;
      }
      // The next round compares from the first label again.
      j.next = 0;
    }
    if (changed) obj.changed = stamp();
    // An object no insert gave goes, unless it is the root of a tree that
    // matches on no label.
    if (!kept && n.parent != nullptr) dropObject(o);
  }
  // Cleared only after the loop, so that the removals above share the version of the round's
  // inserts.
  inInserts_ = false;
  stamped_ = false;
  for (auto& l : last_) l.valid = false;
  labelTexts_->Purge();  // the texts of the labels that went
}

// Frees the built tags together with their capacity, which clear() would keep. The labels stay and
// no version is made, so what metrics have recorded remains valid.
void labelJoiner::releaseTags() {
  for (const object& obj : objects_) {
    if (obj.at == nullptr) continue;
    for (auto& [number, j] : obj.at->joins) std::vector<joinedTags>().swap(j.built);
  }
}

// Frees an object's slot and its branch of the tree. The slot's version must move on even though
// it is empty, since metrics may still hold its number.
void labelJoiner::dropObject(uint32_t o) {
  object& obj = objects_[o];
  node* n = obj.at;
  obj.at = nullptr;
  obj.changed = stamp();  // a metric that found it looks again
  freeObjects_.push_back(o);
  // The node, and each node above left without values, from its parent.
  while (n->parent != nullptr && n->labelValues.empty()) {
    node* parent = n->parent;
    // A copy is needed: n->value points to the key inside the very entry that the erase destroys.
    const std::string value = *n->value;
    parent->labelValues.erase(value);  // frees n
    n = parent;
  }
}

// Walks the tree by the metric's match labels, creating nodes as needed, and stores the wanted
// labels under the join's number. A metric that lacks a match label adds nothing, though nodes
// made for the labels before it remain.
void labelJoiner::insertMetric(const ZRMetric& m, const metricToJoin& j) {
  // A remembered find may be a miss that this insert is about to fill.
  for (auto& l : last_) l.valid = false;
  const JoinsConfig& config = j.config;
  node* cur = trees_[j.tree].root.get();
  for (const auto& key : config.LabelsToMatch) {
    const std::string* v = m.Labels->Find(key);
    if (!v) return;
    auto [it, added] = cur->labelValues.try_emplace(*v);
    if (added) {
      it->second = std::make_unique<node>();
      it->second->parent = cur;
      // Points to the parent's key instead of copying it; dropObject uses it to find the entry to
      // erase.
      it->second->value = &it->first;
    }
    cur = it->second.get();
  }
  object& obj = objectOf(*cur, j.tree);
  // Kept by these inserts; its joins are given again from their start
  // (endInserts left every `next` at 0).
  if (inInserts_) obj.inserts = inserts_;
  joined& out = cur->at(j.number);
  // Outside inserts, a label is added; in them, one the object had at this
  // place is kept as it is.
  auto add = [&](const std::string& k, const std::string& v) {
    if (inInserts_) {
      // Compares with the label held at the same position. With a, b held and a, c given, a is
      // kept, then b and all after it are erased and c is appended. Labels must therefore come in
      // a steady order to be recognised as unchanged.
      if (out.next < out.labelsToAdd.size()) {
        const heldLabel& had = out.labelsToAdd[out.next];
        if (had.key() == k && had.value() == v) {
          ++out.next;
          return;
        }
        out.labelsToAdd.erase(out.labelsToAdd.begin() + static_cast<std::ptrdiff_t>(out.next), out.labelsToAdd.end());
      }
      ++out.next;
    }
    out.labelsToAdd.emplace_back(*labelTexts_, k, v);
    // The tags built from the former labels no longer fit.
    out.built.clear();
    obj.changed = stamp();
  };
  // Takes every label but those matched on, including labels with an empty value, which the named
  // list below skips.
  if (config.GetAllLabels) {
    for (const auto& [k, v] : *m.Labels) {
      if (std::find(config.LabelsToMatch.begin(), config.LabelsToMatch.end(), k) != config.LabelsToMatch.end())
        continue;
      add(k, v);
    }
    return;
  }
  for (const auto& key : config.LabelsToGet) {
    const std::string* v = m.Labels->Find(key);
    if (v && !v->empty()) add(key, *v);
  }
}

// Plain walk with nothing remembered. It returns null when a match label is missing or no branch
// has its value.
const labelJoiner::node* labelJoiner::find(const tree& t, const LabelMap& labels) {
  const node* cur = t.root.get();
  for (const auto& key : t.labelsToMatch) {
    const std::string* v = labels.Find(key);
    if (!v) return nullptr;
    auto it = cur->labelValues.find(*v);
    if (it == cur->labelValues.end()) return nullptr;
    cur = it->second.get();
  }
  return cur;
}

// Like find, but remembers the last values and result for each tree, so consecutive metrics of one
// object skip the walk. Misses are remembered as well. The matched flag tells a metric that lacks
// a match label from one whose object is just not there.
const labelJoiner::node* labelJoiner::findRemembered(size_t t, const LabelMap& labels, bool* matched) const {
  const tree& tr = trees_[t];
  constexpr size_t kMost = 8;
  const size_t n = tr.labelsToMatch.size();
  if (matched) *matched = true;
  // Longer match lists don't fit the fixed array of values, so they take the plain walk.
  if (n > kMost) {
    if (matched) {
      for (const auto& key : tr.labelsToMatch) {
        if (!labels.Has(key)) *matched = false;
      }
    }
    return find(tr, labels);
  }
  if (last_.size() < trees_.size()) last_.resize(trees_.size());
  lastFind& last = last_[t];
  std::array<const std::string*, kMost> values;
  bool same = last.valid;
  for (size_t i = 0; i < n; ++i) {
    values[i] = labels.Find(tr.labelsToMatch[i]);
    if (values[i] == nullptr) {
      if (matched) *matched = false;
      return nullptr;  // found nowhere: what is remembered stays
    }
    // Once one value differs the rest need no comparing, but the loop goes on to collect them all
    // for the walk.
    if (same && *values[i] != last.values[i]) same = false;
  }
  if (same) return last.found;
  const node* cur = tr.root.get();
  for (size_t i = 0; i < n && cur != nullptr; ++i) {
    auto it = cur->labelValues.find(*values[i]);
    cur = it == cur->labelValues.end() ? nullptr : it->second.get();
  }
  // Values are copied, since the caller's labels may be gone by the next find.
  last.values.resize(n);
  for (size_t i = 0; i < n; ++i) last.values[i] = *values[i];
  last.found = cur;
  last.valid = true;
  return cur;
}

// Notes which objects the labels found and in which trees they found none, together with the
// current version. With this, unchanged can later tell whether joining the same labels would give
// the same result, without walking the trees.
void labelJoiner::recordJoins(const LabelMap& labels, joinDeps& d) const {
  d = joinDeps{};
  d.joiner = serial_;
  d.seen = version_;
  for (size_t t = 0; t < trees_.size(); ++t) {
    bool matched = false;
    const node* n = findRemembered(t, labels, &matched);
    if (!matched) continue;  // labels that can find nothing in this tree, ever
    if (n == nullptr || n->object == kNoObject) {
      // The labels are complete but the object is missing; it may be inserted later, so the tree
      // is watched through grown_.
      d.misses |= static_cast<uint16_t>(1u << missBit(t));
    } else if (d.hits == kTooMany || d.hits == d.objects.size()) {
      // More hits than the record can hold. The mark is final, and unchanged then relies on the
      // record only while the version stays the same.
      d.hits = kTooMany;
    } else {
      d.objects[d.hits++] = n->object;
    }
  }
}

// True when joins made at the time of the record still hold. A record from another joiner never
// does, as its object numbers mean nothing here.
bool labelJoiner::unchanged(const joinDeps& d) const {
  if (d.joiner != serial_) return false;
  // Nothing at all has changed since, so the objects need no look.
  if (d.seen == version_) return true;
  if (d.hits == kTooMany) return false;
  // With seen at 7, an object marked 7 or lower is as it was, and one marked 8 has changed or been
  // dropped since.
  for (uint8_t i = 0; i < d.hits; ++i) {
    if (objects_[d.objects[i]].changed > d.seen) return false;
  }
  // Visits the set bits only: bits & (bits - 1) clears the lowest one each time, so 0b1010 gives
  // bit 1, then bit 3.
  for (uint32_t bits = d.misses; bits != 0; bits &= bits - 1) {
    if (grown_[static_cast<size_t>(std::countr_zero(bits))] > d.seen) return false;
  }
  return true;
}

std::vector<label> labelJoiner::getLabelsToAdd(const LabelMap& labels) const {
  std::vector<label> out;
  forEachLabelToAdd(labels, [&](const std::string& k, const std::string& v) { out.push_back({k, v}); });
  return out;
}

// ---- configuration merges ----

void KSMCheck::mergeLabelJoins(const std::map<std::string, JoinsConfig>& defaults) {
  // A configured join replaces the default of that name as a whole; their label lists are not
  // combined.
  for (const auto& [name, cfg] : defaults) {
    if (!instance.LabelJoins.contains(name)) instance.LabelJoins.emplace(name, cfg);
  }
}

// Turns each configured label into a mapper entry and a join. For kind "pod", label "app" and tag
// "team", the mapper gets label_app -> team, unless it already has that key, and label_app is
// added to the kube_pod_labels join. Order matters against mergeLabelJoins: a join created here
// first keeps out the default of the same name.
void KSMCheck::processLabelsAsTags() {
  for (const auto& [kind, labels] : instance.LabelsAsTags) {
    std::vector<std::string> keys;
    for (const auto& [labelName, tagName] : labels) {
      std::string key = "label_" + labelName;
      if (!instance.LabelsMapper.contains(key)) instance.LabelsMapper[key] = tagName;
      keys.push_back(std::move(key));
    }
    const std::string joinKey = "kube_" + kind + "_labels";
    if (auto it = instance.LabelJoins.find(joinKey); it != instance.LabelJoins.end()) {
      it->second.LabelsToGet.insert(it->second.LabelsToGet.end(), keys.begin(), keys.end());
    } else {
      JoinsConfig j;
      j.LabelsToGet = keys;
      // Nodes have no namespace, so their name alone identifies them.
      j.LabelsToMatch = kind == "node" ? std::vector<std::string>{kind} : std::vector<std::string>{kind, "namespace"};
      instance.LabelJoins.emplace(joinKey, std::move(j));
    }
  }
}

void KSMCheck::mergeLabelsMapper(const std::map<std::string, std::string>& defaults) {
  // Entries already present win, whether they came from the configuration or from
  // processLabelsAsTags.
  for (const auto& [k, v] : defaults) {
    if (!instance.LabelsMapper.contains(k)) instance.LabelsMapper.emplace(k, v);
  }
}

// ---- aggregators ----

void counterAggregator::add(const ZRMetric& m, double v) {
  // Groups by the values of up to four allowed labels. A missing label leaves its place empty, so
  // it falls in the same group as an empty value.
  std::array<std::string_view, 4> key;
  for (size_t i = 0; i < allowedLabels.size() && i < 4; i++) {
    if (allowedLabels[i].empty()) break;
    if (const std::string* val = m.Labels->Find(allowedLabels[i])) key[i] = *val;
  }
  auto [it, added] = accumulator.try_emplace(key);
  // The key is made of views into this metric's label strings, so the group holds the labels for
  // as long as the key exists.
  if (added) it->second.holds = m.Labels;
  it->second.total += v;
}

// Sends one gauge per group, with tags made from the group's labels and the joins, then empties
// the groups so that the next run counts from zero. For families starting with kube_pod, "phase"
// is sent as pod_phase.
void counterAggregator::flush(aggregator::Sender& sender, const KSMCheck& k, const labelJoiner& joiner) {
  static const std::map<std::string, std::string> kPodOverride{{"phase", "pod_phase"}};
  const bool pod = ksmMetricName.starts_with("kube_pod");
  for (const auto& [key, group] : accumulator) {
    const double total = group.total;
    std::vector<LabelMap::Entry> entries;
    for (size_t i = 0; i < allowedLabels.size() && i < 4; i++) {
      if (allowedLabels[i].empty()) break;
      // Copied into a string of its own, as the key's views last only until the clear below.
      entries.emplace_back(allowedLabels[i], std::string(key[i]));
    }
    const LabelMap labels(std::move(entries));
    auto [host, tags] = k.hostnameAndTags(labels, joiner, pod ? &kPodOverride : nullptr);
    sender.Gauge(std::string(kMetricPrefix) + zrMetricName, total, std::move(host), std::move(tags));
  }
  accumulator.clear();
}

namespace {
// More than four labels would not fit the accumulator's key, so such an aggregator is refused with
// null.
template <class T>
std::unique_ptr<metricAggregator> NewAggregator(std::string name, std::string ksmName,
                                                std::vector<std::string> labels) {
  if (labels.size() > 4) {
    (void)log::Error("BUG in KSM metric aggregator");
    return nullptr;
  }
  return std::make_unique<T>(std::move(name), std::move(ksmName), std::move(labels));
}

// One aggregated family: its source name, the metric name it is sent under, how it is aggregated
// and the labels to group by.
struct AggregatorRow {
  const char* family;
  const char* name;
  bool sum;
  std::vector<std::string> labels;
};

// The phase families sum values because kube-state-metrics gives a series for each phase, 1 for
// the current one and 0 for the others; adding them yields the objects in that phase.
const std::vector<AggregatorRow>& AggregatorTable() {
  static const std::vector<AggregatorRow> kRows{
      {"kube_persistentvolume_status_phase", "persistentvolumes.by_phase", true, {"storageclass", "phase"}},
      {"kube_service_spec_type", "service.count", false, {"namespace", "type"}},
      {"kube_namespace_status_phase", "namespace.count", true, {"phase"}},
      {"kube_replicaset_owner", "replicaset.count", false, {"namespace", "owner_name", "owner_kind"}},
      {"kube_job_owner", "job.count", false, {"namespace", "owner_name", "owner_kind"}},
      {"kube_deployment_labels", "deployment.count", false, {"namespace"}},
      {"kube_daemonset_labels", "daemonset.count", false, {"namespace"}},
      {"kube_statefulset_labels", "statefulset.count", false, {"namespace"}},
      {"kube_cronjob_labels", "cronjob.count", false, {"namespace"}},
      {"kube_endpoint_labels", "endpoint.count", false, {"namespace"}},
      {"kube_horizontalpodautoscaler_labels", "hpa.count", false, {"namespace"}},
      {"kube_verticalpodautoscaler_labels", "vpa.count", false, {"namespace"}},
      {"kube_node_info",
       "node.count",
       false,
       {"kubelet_version", "container_runtime_version", "kernel_version", "os_image"}},
      {"kube_pod_info", "pod.count", false, {"node", "namespace", "created_by_kind", "created_by_name"}},
  };
  return kRows;
}
}  // namespace

std::unique_ptr<metricAggregator> newSumValuesAggregator(std::string name, std::string ksmName,
                                                         std::vector<std::string> labels) {
  return NewAggregator<sumValuesAggregator>(std::move(name), std::move(ksmName), std::move(labels));
}

std::unique_ptr<metricAggregator> newCountObjectsAggregator(std::string name, std::string ksmName,
                                                            std::vector<std::string> labels) {
  return NewAggregator<countObjectsAggregator>(std::move(name), std::move(ksmName), std::move(labels));
}

std::map<std::string, std::unique_ptr<metricAggregator>> makeAggregators() {
  std::map<std::string, std::unique_ptr<metricAggregator>> out;
  for (const auto& r : AggregatorTable()) {
    auto a = r.sum ? newSumValuesAggregator(r.name, r.family, r.labels)
                   : newCountObjectsAggregator(r.name, r.family, r.labels);
    // Null means the row was refused; it is left out instead of being stored.
    if (a) out.emplace(r.family, std::move(a));
  }
  return out;
}

// Reads the same table as makeAggregators, so the two agree on which families are aggregated.
bool hasAggregator(const std::string& family) {
  for (const auto& r : AggregatorTable()) {
    if (family == r.family) return true;
  }
  return false;
}

}  // namespace kelvane::collector::corechecks::cluster::ksm
