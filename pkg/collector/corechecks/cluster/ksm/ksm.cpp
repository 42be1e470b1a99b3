/*
 * Runs a cluster check that turns the Kubernetes object metrics held in kube-state-metrics stores
 * into gauges and tags for the aggregator. Configure decodes the YAML instance, merges in defaults
 * and builds the stores, so it has to succeed before Run has anything to read. A run first passes
 * the leader gate, then walks the stores twice: once to collect labels that other metrics join,
 * once to send metrics tagged with them. Prepared tag lists outlive a run and are reused while a
 * metric's label map and joined objects stay unchanged; a sweep after the walk drops the unused
 * ones.
 */
#include "pkg/collector/corechecks/cluster/instance.h"
#include "pkg/collector/corechecks/cluster/ksm/ksm.h"

#include <algorithm>
#include <set>
#include <utility>

#include "pkg/collector/corechecks/cluster/ksm/ksm_impl.h"
#include "pkg/collector/corechecks/cluster/leader.h"
#include "pkg/config/derived.h"
#include "pkg/config/keys.h"
#include "pkg/telemetry/utils/utils.h"
#include "pkg/util/hostname/hostname.h"
#include "pkg/util/kubernetes/apiserver/apiserver.h"
#include "pkg/util/kubernetes/clustername/clustername.h"
#include "pkg/util/kubernetes/owners.h"
#include "pkg/util/log/log.h"
#include "pkg/util/yaml.h"

namespace kelvane::collector::corechecks::cluster::ksm {

namespace {

// ---- instance decoding ----


util::Error ReadList(const util::YamlNode& n, std::string_view key, std::vector<std::string>& out) {
  // A null node is no error and leaves out as it is, the same as a key that was not given. Values
  // are appended, so after an error the entries before the bad one stay in out.
  if (n.IsNull()) return {};
  if (!n.IsSequence()) return Bad(key, "a list");
  for (const auto& it : n.items()) {
    if (!it.IsScalar()) return Bad(key, "a list of texts");
    out.push_back(it.scalar());
  }
  return {};
}

// A null value is stored as an empty text rather than refused, and a key that comes twice keeps
// its later value.
util::Error ReadMap(const util::YamlNode& n, std::string_view key, std::map<std::string, std::string>& out) {
  if (n.IsNull()) return {};
  if (!n.IsMap()) return Bad(key, "a map");
  for (const auto& e : n.entries()) {
    if (!e.value.IsScalar() && !e.value.IsNull()) return Bad(key, "a map of texts");
    out[e.key.KeyText()] = e.value.IsNull() ? "" : e.value.scalar();
  }
  return {};
}

}  // namespace

// Fills cfg in place: keys that are absent or not handled below change nothing, so what cfg held
// before stays. After an error the fields decoded up to that point remain set.
util::Error DecodeKSMConfig(const std::string& yaml, KSMConfig& cfg) {
  auto doc = util::ParseYaml(yaml);
  if (!doc) return doc.error();
  if (doc->IsNull()) return {};
  if (!doc->IsMap()) return util::MakeError("yaml: the instance is not a map");
  for (const auto& e : doc->entries()) {
    const std::string key = e.key.KeyText();
    const util::YamlNode& v = e.value;
    util::Error err;
    if (key == "collectors") {
      err = ReadList(v, key, cfg.Collectors);
    } else if (key == "label_joins") {
      if (v.IsNull()) continue;
      if (!v.IsMap()) return Bad(key, "a map");
      for (const auto& j : v.entries()) {
        JoinsConfig jc;
        if (j.value.IsMap()) {
          for (const auto& f : j.value.entries()) {
            const std::string fk = f.key.KeyText();
            if (fk == "labels_to_match") {
              err = ReadList(f.value, fk, jc.LabelsToMatch);
            } else if (fk == "labels_to_get") {
              err = ReadList(f.value, fk, jc.LabelsToGet);
            } else if (fk == "get_all_labels") {
              err = ReadBool(f.value, fk, jc.GetAllLabels);
            }
            // Checked after each field, since the next field would overwrite err and hide the
            // failure.
            if (err) return err;
          }
        } else if (!j.value.IsNull()) {
          return Bad(key, "a map of joins");
        }
        // A join given without a body joins nothing of its own.
        cfg.LabelJoins[j.key.KeyText()] = std::move(jc);
      }
    } else if (key == "labels_as_tags") {
      if (v.IsNull()) continue;
      if (!v.IsMap()) return Bad(key, "a map");
      for (const auto& k : v.entries()) {
        // The lookup creates the resource's entry before its body is read, so a resource with a
        // null body still ends up with an empty map.
        err = ReadMap(k.value, key, cfg.LabelsAsTags[k.key.KeyText()]);
        if (err) return err;
      }
    } else if (key == "labels_mapper") {
      err = ReadMap(v, key, cfg.LabelsMapper);
    } else if (key == "tags") {
      err = ReadList(v, key, cfg.Tags);
    } else if (key == "disable_global_tags") {
      err = ReadBool(v, key, cfg.DisableGlobalTags);
    } else if (key == "namespaces") {
      err = ReadList(v, key, cfg.Namespaces);
    } else if (key == "resync_period") {
      err = ReadInt(v, key, cfg.ResyncPeriod);
    } else if (key == "telemetry") {
      err = ReadBool(v, key, cfg.Telemetry);
    } else if (key == kSkipLeaderElection) {
      err = ReadLeaderSkip(v, cfg.LeaderSkip);
    }
    if (err) return err;
  }
  return {};
}

// Gives the tags for an object's owner, the first named by the kind table. A Job or ReplicaSet can
// give a second one for the CronJob or Deployment that the parser reads out of its name; when the
// parser returns an empty text, only the first is given. An empty kind or name, or a kind not in
// the table, gives no tags.
std::vector<std::string> ownerTags(const std::string& kind, const std::string& name) {
  if (kind.empty() || name.empty()) return {};
  const auto& table = kubernetes::KindTagNames();
  auto it = table.find(kind);
  if (it == table.end()) {
    log::Debugf("Unknown owner kind %q", kind);
    return {};
  }
  std::vector<std::string> tags{util::Sprintf("%s:%s", it->second, name)};
  if (kind == "Job") {
    if (auto cj = kubernetes::ParseCronJobForJob(name); !cj.empty()) tags.push_back("kube_cronjob:" + cj);
  } else if (kind == "ReplicaSet") {
    if (auto d = kubernetes::ParseDeploymentForReplicaSet(name); !d.empty()) tags.push_back("kube_deployment:" + d);
  }
  return tags;
}

KSMCheck::KSMCheck() : CheckBase(std::string(kCheckName)) {
  isCLCRunner = config::IsCLCRunner();
  aggregators_ = makeAggregators();
}

// Both guards are needed: cancel is empty until Configure has its API client, and builder_ is null
// until Configure creates it.
KSMCheck::~KSMCheck() {
  if (cancel) cancel();
  if (builder_) builder_->Stop();
}

util::Error KSMCheck::Configure(const integration::Data& instanceData, const integration::Data& initConfig,
                                const std::string& source) {
  BuildID(instanceData, initConfig);
  if (auto err = CommonConfigure(instanceData, source)) return err;
  if (auto err = CommonConfigure(initConfig, source)) return err;
  if (auto err = DecodeKSMConfig(instanceData.str(), instance)) return err;
  // Runs before the default joins are merged, so this loop reaches only the joins that came from
  // the instance.
  for (auto& [name, j] : instance.LabelJoins) j.setupGetAllLabels();
  mergeLabelJoins(defaultLabelJoins());
  processLabelsAsTags();
  mergeLabelsMapper(defaultLabelsMapper());

  std::string host;
  // A failed hostname lookup does not fail the check: host stays empty and the cluster name is
  // looked up with that.
  if (auto hd = hostname::GetHostnameData(util::Background())) host = hd->Hostname;
  if (auto name = clustername::GetClusterName(util::Background(), host); !name.empty()) clusterName = name;

  // Tags added here reach each metric through hostnameAndTags and also the telemetry gauges, as
  // both read instance.Tags.
  if (!clusterName.empty()) instance.Tags.push_back("kube_cluster_name:" + clusterName);
  if (!instance.DisableGlobalTags) {
    for (auto& t : config::GetConfiguredTags(false)) instance.Tags.push_back(std::move(t));
  }

  builder_ = std::make_unique<kubestatemetrics::builder::Builder>();
  const std::vector<std::string> collectors =
      instance.Collectors.empty() ? kubestatemetrics::DefaultResources() : instance.Collectors;
  if (auto err = builder_->WithEnabledResources(collectors)) return err;
  std::map<std::string, std::vector<std::string>> allowLabels;
  // Kube-state-metrics leaves most object labels out unless they are allowed, and label joins and
  // labels as tags can only use labels that the stores expose.
  for (const auto& c : collectors) allowLabels[c] = {"*"};
  builder_->WithAllowLabels(std::move(allowLabels));
  builder_->WithNamespaces(instance.Namespaces.empty() ? std::vector<std::string>{""} : instance.Namespaces);

  auto denyList =
      std::make_shared<kubestatemetrics::AllowDenyList>(std::set<std::string>{}, buildDeniedMetricsSet(collectors));
  // Parsed before the builder gets the list, so a bad pattern ends Configure here, before any
  // store is built.
  if (auto err = denyList->Parse()) return err;
  builder_->WithAllowDenyList(denyList);

  // This limit covers the wait for the API client, which blocks Configure for up to ten seconds.
  // The stores get a context of their own below, because they must go on working after this one is
  // cancelled.
  auto [waitCtx, waitCancel] = util::WithTimeout(util::Background(), std::chrono::seconds(10));
  auto client = apiserver::WaitForAPIClient(waitCtx);
  if (!client) {
    waitCancel();
    return client.error();
  }
  builder_->WithKubeClient((*client)->Cl);
  builder_->WithVPAClient((*client)->Cl);

  auto [ctx, cancelAll] = util::WithCancel(util::Background());
  // Kept before the stores are built, so that Cancel and the destructor can end whatever runs
  // under this context.
  cancel = cancelAll;
  builder_->WithContext(ctx);

  int64_t resync = instance.ResyncPeriod;
  // Zero stands for no period of its own and takes the global setting. Either number is read as
  // seconds.
  if (resync == 0) resync = config::Global().GetInt("kubernetes_informers_resync_period");
  builder_->WithResync(std::chrono::seconds(resync));
  // The builder's settings have to be in place by now, since BuildStores on the next line works
  // from them.
  builder_->WithGenerateStoresFunc(builder_->BoundGenerateStores());
  allStores = builder_->BuildStores();
  waitCancel();
  return {};
}

util::Error KSMCheck::Run() {
  auto s = aggregator::GetSender(ID());
  if (!s) return s.error();
  aggregator::Sender& sender = **s;

  // The gate is passed over only when both hold: the process is a cluster check runner and the
  // instance asks for the skip. With just one of them true, the election still decides.
  if (!(isCLCRunner && instance.LeaderSkip)) {
    if (!config::Global().GetBool("leader_election")) {
      return log::Error("Leader Election not enabled. The fleetward will not run the kube-state-metrics core check.");
    }
    auto [leader, err] = RunLeaderElection();
    if (err) {
      // Not being the leader is the normal state of a standby, so it ends the run without an
      // error. Other election failures also return no error, but leave a warning on the check.
      if (err == apiserver::NotLeaderError()) {
        log::Debugf("Not leader (leader is %q). Skipping the kube-state-metrics core check", leader);
        return {};
      }
      Warn("Leader Election error. Not running the kube-state-metrics core check.");
      return {};
    }
    log::Tracef("Current leader: %q, running kube-state-metrics core check", leader);
  }

  // hostnameAndTags gives an empty host when no label names one. The default is turned off so that
  // no other host is filled in there.
  sender.DisableDefaultHostname(true);
  // The destructor commits on each way out from here on, an exception included. The returns above
  // it leave before anything was sent and commit nothing.
  struct CommitOnExit {
    aggregator::Sender& s;
    ~CommitOnExit() { s.Commit(); }
  } commit{sender};

  processStores(sender);
  return {};
}

void KSMCheck::processStores(aggregator::Sender& sender) {
  // The number marks the family texts touched in this run; sweepMetricTexts drops those that still
  // carry an older one.
  ++run_;
  mapper_.clear();
  // The copy is left alone until the end of the run, because tagKeys_ keeps pointers to its
  // values. Its being filled is also how tagKey knows that a run is on.
  mapper_.insert(instance.LabelsMapper.begin(), instance.LabelsMapper.end());
  ownerTagsCache_.clear();
  tagKeys_ = {};
  // Made at the first run from the finished configuration and kept, since the texts of one run can
  // be reused in the next only with the same joiner.
  if (!joiner_) joiner_.emplace(instance.LabelJoins);
  labelJoiner& joiner = *joiner_;
  joiner.beginInserts();
  // The stores' families are read where the stores keep them (shared,
  // read-only), in the order Push gives them.
  auto ff = [this](const ZRMetricsFam& f) { return familyFilter(f); };
  // All stores are inserted before any metric is sent: a metric of one store may join an object
  // held by another, and would lack its tags if that store came later.
  for (const auto& stores : allStores) {
    for (const auto& st : stores) {
      const SharedPushResult joined = st->PushShared(ff);
      for (const auto& [name, list] : joined.families) {
        for (const ZRMetricsFam* f : list) joiner.insertFamily(*f, metricFilter);
      }
    }
  }
  joiner.endInserts();
  for (const auto& stores : allStores) {
    for (const auto& st : stores) {
      const SharedPushResult metrics = st->PushShared(kubestatemetrics::store::AllowAllFamilies);
      processSharedMetrics(sender, metrics, joiner, st.get());
      processSharedTelemetry(metrics);
    }
  }
  sendTelemetry(sender);
  // Has to follow the whole second walk, as it cuts each family to the entries used in it.
  // Sweeping between stores would drop the texts of stores not yet walked.
  sweepMetricTexts();
  joiner.releaseTags();
  mapper_.clear();
  ownerTagsCache_.clear();
  tagKeys_ = {};
}

// When no mapping exists the result is the caller's own key, not a copy, so it lives only as long
// as that key. tagKey compares addresses to notice this case.
const std::string& KSMCheck::mappedKey(const std::string& key) const {
  if (!mapper_.empty()) {
    auto it = mapper_.find(key);
    return it == mapper_.end() ? key : it->second;
  }
  auto it = instance.LabelsMapper.find(key);
  return it == instance.LabelsMapper.end() ? key : it->second;
}

// Entries are found by name first, then by kind in a short scan, as two kinds may share a name.
// Use the result before the next call: adding an entry can move the others of that name. Kinds
// that give no tags are cached too, so they are looked up only once in a run.
const std::vector<std::string>& KSMCheck::cachedOwnerTags(const std::string& kind, const std::string& name) const {
  auto& entries = ownerTagsCache_[name];
  for (const auto& e : entries) {
    if (e.kind == kind) return e.tags;
  }
  entries.push_back(OwnerTagsEntry{kind, ownerTags(kind, name)});
  return entries.back().tags;
}

void KSMCheck::Cancel() {
  log::Infof("Shutting down informers used by the check '%s'", ID());
  if (cancel) cancel();
  if (builder_) builder_->Stop();
  CommonCancel();
}

namespace {
// These two overloads let the templates below walk lists of families and lists of pointers to
// families with the same code.
const ZRMetricsFam& FamilyOf(const ZRMetricsFam& f) { return f; }
const ZRMetricsFam& FamilyOf(const ZRMetricsFam* f) { return *f; }

// The families of one name lie one per object, each with a metric or two
// whose labels lie apart: what the next ones read is asked for ahead, a
// step further for each hop (the family, its metrics, their label map,
// its entries), so the walk does not wait for memory at every hop.
template <class List>
void PrefetchFamilies(const List& families, size_t at) {
  // Each step reads only what an earlier one asked for. Family 10, for example, is fetched at step
  // 2, its metrics at step 4, their label maps at step 6 and the entries at step 8, ready for use
  // at step 10. The bounds tests keep short lists and the tail from being read past the end.
  const size_t n = families.size();
  if (at + 8 < n) __builtin_prefetch(&FamilyOf(families[at + 8]));
  if (at + 6 < n) __builtin_prefetch(FamilyOf(families[at + 6]).ListMetrics.data());
  if (at + 4 < n) {
    const auto& list = FamilyOf(families[at + 4]).ListMetrics;
    for (const auto& m : list) {
      if (m.Labels) __builtin_prefetch(m.Labels.get());
    }
  }
  if (at + 2 < n) {
    const auto& list = FamilyOf(families[at + 2]).ListMetrics;
    for (const auto& m : list) {
      if (m.Labels && !m.Labels->empty()) __builtin_prefetch(m.Labels->data());
    }
  }
}
}  // namespace

void KSMCheck::processMetrics(aggregator::Sender& sender, const PushResult& metrics, const labelJoiner& joiner) {
  // The families are the caller's: their maps are held for the next walk.
  std::vector<std::shared_ptr<const void>> pins;
  // Reuse is decided by comparing map addresses. Were a map freed between two walks, a new one
  // could get the same address and be taken for the old one, so the maps are pinned.
  for (const auto& [name, families] : metrics) {
    for (const auto& f : families) {
      for (const auto& m : f.ListMetrics) pins.push_back(m.Labels);
    }
  }
  processFamilies(sender, metrics, joiner, &metrics, std::move(pins));
}

// In a run the source is the store, not the push result: that result is a new object each time,
// and its address would not lead back to the store's texts from the run before.
void KSMCheck::processSharedMetrics(aggregator::Sender& sender, const SharedPushResult& metrics,
                                    const labelJoiner& joiner, const void* source) {
  // The objects' family lists hold their maps.
  std::vector<std::shared_ptr<const void>> pins(metrics.held.begin(), metrics.held.end());
  processFamilies(sender, metrics.families, joiner, source != nullptr ? source : &metrics, std::move(pins));
}

template <class Families>
void KSMCheck::processFamilies(aggregator::Sender& sender, const Families& metrics, const labelJoiner& joiner,
                               const void* source, std::vector<std::shared_ptr<const void>> pins) {
  // Renames the phase tag of pod families, so phase=Running becomes pod_phase:Running. It is
  // static because tagKey and the family texts compare the override by address.
  static const std::map<std::string, std::string> kPodOverride{{"phase", "pod_phase"}};
  const auto& transformers = metricTransformers();
  const auto& shared = sharedTransformers();
  const auto& renames = metricNamesMapper();
  if (textsSender_ != &sender) {
    // Prepared texts are the sender's.
    metricTexts_.clear();
    // The cleared entries may have been the last users of their lists, so the sweep must look for
    // lists to free.
    listsMayGo_ = true;
    textsSender_ = &sender;
  }
  SourceTexts& sourceTexts = metricTexts_[source];
  for (const auto& [name, families] : metrics) {
    // An aggregator works beside the other routes. A transformer hides a rename of the same
    // family, and a shared transformer counts only where a plain one exists as well.
    auto agg = aggregators_.find(name);
    auto tr = transformers.find(name);
    auto st = tr != transformers.end() ? shared.find(name) : shared.end();
    auto rn = tr == transformers.end() ? renames.find(name) : renames.end();
    static const std::set<std::string, std::less<>> kOnlyForOne{"kube_pod_status_phase",
                                                                "kube_persistentvolume_status_phase",
                                                                "kube_service_spec_type", "kube_node_status_condition"};
    const bool onlyForOne = tr != transformers.end() && kOnlyForOne.contains(name);
    const bool pod = name.starts_with("kube_pod");
    const auto* override = pod ? &kPodOverride : nullptr;
    if (agg == aggregators_.end() && tr == transformers.end() && rn == renames.end()) {
      if (!isInformationLike(name)) log::Tracef("KSM metric '%s' is unknown for the check, ignoring it", name);
      continue;
    }
    const std::string gauge = rn != renames.end() ? std::string(kMetricPrefix) + rn->second : std::string();
    // Interned so that the address stays the same from run to run. The texts are tied to this
    // pointer, and a new string each time would throw them away.
    const std::string* gaugeName = rn != renames.end() ? &*gaugeNames_.insert(gauge).first : nullptr;
    // What the family's entries' texts are prepared for.
    const std::string* prepared = st != shared.end() ? &kPreparedTexts : gaugeName;
    FamilyTexts* texts = nullptr;
    if (tr != transformers.end() || rn != renames.end()) {
      texts = &sourceTexts.families[name];
      texts->run = run_;
      texts->used = 0;
      if (texts->override != override || texts->gauge != prepared || texts->joiner != joiner.serial()) {
        // Made for other texts, or of another joiner's objects.
        if (!texts->metrics.empty()) listsMayGo_ = true;
        texts->metrics.clear();
        texts->override = override;
        texts->gauge = prepared;
        texts->joiner = joiner.serial();
      }
    }
    auto entry = [&]() -> MetricTexts& {
      // Entries are handed out by position, so the nth metric meets the nth entry of the last run.
      // If B disappears from A, B, C, then C lands on B's entry, its map address differs and its
      // texts are made anew; the third entry is left for the sweep. Adding an entry may move the
      // others, so a reference is good only until the next call.
      if (texts->used == texts->metrics.size()) texts->metrics.emplace_back();
      return texts->metrics[texts->used++];
    };
    const size_t count = families.size();
    for (size_t at = 0; at < count; ++at) {
      PrefetchFamilies(families, at);
      const ZRMetricsFam& f = FamilyOf(families[at]);
      if (agg != aggregators_.end()) {
        for (const auto& m : f.ListMetrics) agg->second->accumulate(m);
      }
      // The only-for-one transformers send nothing for another value: such
      // a metric needs no texts (and takes no entry: an object has one
      // metric of value 1 in these families, whichever it is).
      if (st != shared.end()) {
        for (const auto& m : f.ListMetrics) {
          if (onlyForOne && m.Val != 1) continue;
          const MetricTexts& t = metricTexts(entry(), sender, m, joiner, override, prepared);
          // Passes the kept list itself along with its key, so no tags are copied on this route.
          st->second(sender, name, m, SharedTags{listOf(t), t.preparedKey()});
        }
      } else if (tr != transformers.end()) {
        for (const auto& m : f.ListMetrics) {
          if (onlyForOne && m.Val != 1) continue;
          const MetricTexts& t = metricTexts(entry(), sender, m, joiner, override, prepared);
          // Place 0 of a list is the host and the rest are tags, which tagsOf copies out for
          // transformers that take a plain vector.
          tr->second(sender, name, m, (*listOf(t))[0], tagsOf(t));
        }
      } else if (rn != renames.end()) {
        for (const auto& m : f.ListMetrics) {
          const MetricTexts& t = metricTexts(entry(), sender, m, joiner, override, prepared);
          sender.GaugePrepared(gauge, m.Val, aggregator::PreparedTexts{listOf(t), t.preparedKey()});
        }
      }
    }
  }
  // Every entry now is for a map of this walk (or none): its holders are
  // what the next walk compares with.
  sourceTexts.pins = std::move(pins);
  // Runs once per call, so in a run once per store, and also reaches aggregators that took nothing
  // from these families.
  for (auto& [name, a] : aggregators_) a->flush(sender, *this, joiner);
}

std::pair<std::string, std::string> KSMCheck::buildTag(const std::string& key, const std::string& value,
                                                       const std::map<std::string, std::string>* override) const {
  std::vector<std::string> one;
  // appendTag adds exactly one tag on any path, so front is valid. The host it points to is the
  // caller's value and is copied into the result.
  const std::string* host = appendTag(key, value, override, one);
  return {std::move(one.front()), host ? *host : std::string()};
}

const std::string& KSMCheck::tagKey(const std::string& key, const std::map<std::string, std::string>* override,
                                    bool* host) const {
  // Mixes length, first and last byte into a slot. For "node" that is 4*7 + 110*3 + 101 = 459,
  // which in a table of 64 would be slot 11. The mask needs a table size that is a power of two,
  // and an empty key goes to slot 0 because it has no first or last byte.
  const size_t slot =
      key.empty() ? 0
                  : (key.size() * 7 + static_cast<unsigned char>(key.front()) * 3 + static_cast<unsigned char>(key.back())) &
                        (tagKeys_.size() - 1);
  // Only in a run (the mapper's copy is there): outside one the mapper may
  // change between calls.
  const bool inRun = !mapper_.empty();
  TagKeyEntry& e = tagKeys_[slot];
  // The key and override are compared in full, so two keys sharing a slot only displace each other
  // and never get each other's result.
  if (inRun && e.set && e.override == override && e.key == key) {
    *host = e.host;
    return e.tagKey != nullptr ? *e.tagKey : key;
  }
  const std::string* k = &mappedKey(key);
  if (override) {
    // The override is looked up by the key after mapping, not by the label's own name.
    if (auto it = override->find(*k); it != override->end()) k = &it->second;
  }
  // Tested on the final key: a label mapped to "node" counts as a host, while a "node" label
  // mapped to something else does not.
  const std::string_view kv(*k);
  *host = kv == "host" || kv == "node";
  if (!inRun) return *k;
  e.key = key;
  e.override = override;
  // Null records that the key stands for itself. A pointer to the caller's string could dangle by
  // the next hit, which instead returns the key passed in then.
  e.tagKey = k == &key ? nullptr : k;
  e.host = *host;
  e.set = true;
  return *k;
}

// Appends "key:value" and returns a pointer to value when the tag names a host, else null. The
// pointer is into the caller's string, so it must be used or copied while that lives. An empty
// value still makes a tag, but no host.
const std::string* KSMCheck::appendTag(const std::string& key, const std::string& value,
                                       const std::map<std::string, std::string>* override,
                                       std::vector<std::string>& tags) const {
  bool host = false;
  const std::string& k = tagKey(key, override, &host);
  std::string& tag = tags.emplace_back();
  tag.reserve(k.size() + 1 + value.size());
  tag.append(k).append(":").append(value);
  if (host && !value.empty()) return &value;
  return nullptr;
}

namespace {
// Labels with these names are held back from the tags and turned into owner tags once both a kind
// and a name are known.
bool IsOwnerKind(std::string_view k) { return k == "owner_kind" || k == "created_by_kind"; }
bool IsOwnerName(std::string_view k) { return k == "owner_name" || k == "created_by_name"; }
}  // namespace

std::pair<std::string, std::vector<std::string>> KSMCheck::hostnameAndTags(
    const LabelMap& labels, const labelJoiner& joiner, const std::map<std::string, std::string>* override) const {
  // The last host label with a value wins; so do the last owner labels.
  const std::string* hostValue = nullptr;
  const std::string* ownerKind = nullptr;
  const std::string* ownerName = nullptr;
  std::vector<std::string> tags;
  tags.reserve(labels.size() + 8 + instance.Tags.size());
  for (const auto& [k, v] : labels) {
    if (IsOwnerKind(k)) {
      ownerKind = &v;
    } else if (IsOwnerName(k)) {
      ownerName = &v;
    } else if (const std::string* h = appendTag(k, v, override, tags)) {
      hostValue = h;
    }
  }
  // The joined labels' tags are made once per joined object in a run.
  auto build = [&](const std::vector<labelJoiner::heldLabel>& add) { return buildJoined(add, override); };
  joiner.forEachJoined(labels, override, build, [&](const labelJoiner::joinedTags& t) {
    // Joined objects come after the metric's own labels, so their host and owner replace those
    // found above. The pointers taken here are read after the walk, so the joiner must keep t in
    // place until then.
    tags.insert(tags.end(), t.tags.begin(), t.tags.end());
    if (!t.host.empty()) hostValue = &t.host;
    if (t.ownerKind) ownerKind = &*t.ownerKind;
    if (t.ownerName) ownerName = &*t.ownerName;
  });
  // The two halves may come from different places, such as the kind from the metric and the name
  // from a joined object. With either missing or empty, no owner tag is made.
  if (ownerKind && ownerName && !ownerKind->empty() && !ownerName->empty()) {
    const auto& owner = cachedOwnerTags(*ownerKind, *ownerName);
    tags.insert(tags.end(), owner.begin(), owner.end());
  }
  tags.insert(tags.end(), instance.Tags.begin(), instance.Tags.end());
  std::string host;
  // Host "node-1" in cluster "prod" becomes "node-1-prod". Without a host label the host stays
  // empty and gets no cluster suffix.
  if (hostValue) {
    host.reserve(hostValue->size() + 1 + clusterName.size());
    host.append(*hostValue);
    if (!clusterName.empty()) host.append("-").append(clusterName);
  }
  return {std::move(host), std::move(tags)};
}

labelJoiner::joinedTags KSMCheck::buildJoined(const std::vector<labelJoiner::heldLabel>& add,
                                              const std::map<std::string, std::string>* override) const {
  labelJoiner::joinedTags t;
  for (const labelJoiner::heldLabel& l : add) {
    if (IsOwnerKind(l.key())) {
      t.ownerKind = l.value();
    } else if (IsOwnerName(l.key())) {
      t.ownerName = l.value();
    } else if (const std::string* h = appendTag(l.key(), l.value(), override, t.tags)) {
      // Copied rather than pointed to, as the result is kept and shared by the metrics that join
      // the object.
      t.host = *h;
    }
  }
  return t;
}

std::vector<std::string> KSMCheck::tagsOf(const MetricTexts& e) const {
  const metrics::TextList& l = *listOf(e);
  std::vector<std::string> out;
  // The subtraction cannot wrap, since a list holds at least its host, even when that is empty.
  out.reserve(l.size() - 1);
  for (size_t i = 1; i < l.size(); ++i) out.push_back(l[i]);
  return out;
}

namespace {
// The 32 bits of a list's hash it is indexed by.
uint32_t ListHash(uint64_t h) { return static_cast<uint32_t>(h ^ (h >> 32)); }

// A kept list and its handles in one allocation, the handles after the
// block (as a context's texts keep theirs); it holds its pool (released
// after the list's texts).
template <class Pool>
class ListBlock {
 public:
  // A block of `made`'s texts, shared as the list.
  static std::shared_ptr<const metrics::TextList> Make(Pool* pool, metrics::TextList&& made) {
    // The handles start right behind the block, at this + 1, so its size must leave them properly
    // aligned.
    static_assert(sizeof(ListBlock) % alignof(Handle) == 0);
    ListBlock* b = new (static_cast<uint32_t>(made.size())) ListBlock(pool, std::move(made));
    std::shared_ptr<ListBlock> owner(b, [](ListBlock* p) { delete p; });
    // Shares ownership of the whole block while pointing at the list inside it, so the last user
    // of the list frees the handles too.
    return std::shared_ptr<const metrics::TextList>(std::move(owner), &b->list_);
  }
  ListBlock(const ListBlock&) = delete;
  ListBlock& operator=(const ListBlock&) = delete;
  ~ListBlock() = default;
  static void operator delete(void* p) { ::operator delete(p); }
  // The counterpart of the operator new below, which the language calls if the constructor throws.
  static void operator delete(void* p, uint32_t handles) {
    (void)handles;
    ::operator delete(p);
  }

 private:
  using Handle = metrics::TextPool::Handle;
  static void* operator new(size_t size, uint32_t handles) { return ::operator new(size + handles * sizeof(Handle)); }
  ListBlock(Pool* p, metrics::TextList&& made)
      : holds_(p), list_(std::move(made), reinterpret_cast<Handle*>(this + 1)) {}

  // Must stay declared before list_: members are destroyed in reverse order, so the list gives
  // back its texts while the pool is still held.
  struct Holds {
    Pool* pool;
    explicit Holds(Pool* p) : pool(p) { pool->hold(); }
    Holds(const Holds&) = delete;
    Holds& operator=(const Holds&) = delete;
    ~Holds() { pool->release(); }
  } holds_;
  metrics::TextList list_;
};
}  // namespace

// Returns the number of a kept list with these texts, making one if none is found. The index
// stores number + 1: with five lists and no free number, the new list is 5 and is indexed as 6.
uint32_t KSMCheck::sharedList(metrics::TextList made) {
  const uint32_t next = freeLists_.empty() ? static_cast<uint32_t>(lists_.size()) : freeLists_.back();
  const uint32_t hash = ListHash(made.Hash());
  // Unless a list is found, the one made below is indexed.
  const auto nextIndexed = [&] { return next + 1; };
  bool added = false;
  const uint32_t indexed = listIndex_.findOrInsert(hash, nextIndexed, &added);
  // The hash alone does not prove equality, so the texts are compared. On a clash the new list
  // gets its own number while the index goes on naming the first.
  if (!added && *lists_[indexed - 1] == made) return indexed - 1;
  std::shared_ptr<const metrics::TextList> list = ListBlock<SharedPool>::Make(texts_.get(), std::move(made));
  if (!freeLists_.empty()) {
    freeLists_.pop_back();
    lists_[next] = std::move(list);
  } else {
    lists_.push_back(std::move(list));
  }
  ++listCount_;
  return next;
}

const KSMCheck::MetricTexts& KSMCheck::metricTexts(MetricTexts& e, aggregator::Sender& sender, const ZRMetric& m,
                                                   const labelJoiner& joiner,
                                                   const std::map<std::string, std::string>* override,
                                                   const std::string* gauge) {
  // A map at the same address is the same (the entry's is held till the
  // walk is over), and so are the objects it joins while none of them
  // changed. (The family's entries are all of one override, gauge and
  // joiner.)
  if (e.list != kNoList && e.labels == m.Labels.get() && joiner.unchanged(e.joins(joiner.serial()))) return e;
  // Reached when the entry is new, belonged to another label map, or a joined object has changed.
  auto [host, tags] = hostnameAndTags(*m.Labels, joiner, override);
  aggregator::PreparedKey key;
  // A null gauge means that no prepared key is wanted, as for plain transformers. The address of
  // kPreparedTexts is a marker asking for a key that is tied to no gauge name.
  if (gauge != nullptr) key = sender.PrepareTexts(host, tags, gauge == &kPreparedTexts ? nullptr : gauge);
  e.keyOf = key.of;
  e.key = key.value;
  // The list being replaced may lose its last user here.
  if (e.list != kNoList) listsMayGo_ = true;
  // Looked up in room of the check's: a list kept gets room of its own.
  listRoom_.resize(tags.size() + 1);
  // The list built in listRoom_ is only good until the next call resizes that room, so the entry
  // keeps a number from sharedList instead.
  e.list = sharedList(metrics::TextList(texts_->pool, host, tags, listRoom_.data()));
  e.labels = m.Labels.get();
  labelJoiner::joinDeps d;
  // What was joined is recorded beside the map's address, since a later run needs both unchanged
  // to reuse the list.
  joiner.recordJoins(*m.Labels, d);
  e.setJoins(d);
  return e;
}

void KSMCheck::sweepMetricTexts() {
  for (auto src = metricTexts_.begin(); src != metricTexts_.end();) {
    auto& byName = src->second.families;
    for (auto it = byName.begin(); it != byName.end();) {
      FamilyTexts& f = it->second;
      // The family was not walked in this run, so its entries belong to metrics that are gone.
      if (f.run != run_) {
        it = byName.erase(it);
        listsMayGo_ = true;
        continue;
      }
      if (f.metrics.size() > f.used) listsMayGo_ = true;
      // Entries past used had no metric this time: with 100 entries and 80 used, the last 20 go.
      f.metrics.resize(f.used);
      // The room a run's growth left is given back: the next runs mostly
      // walk as many metrics.
      if (f.metrics.capacity() > f.used) f.metrics.shrink_to_fit();
      ++it;
    }
    // Dropping a source also releases the label maps pinned for it.
    src = byName.empty() ? metricTexts_.erase(src) : std::next(src);
  }
  // The lists no entry holds any more (when one may have gone), then
  // their texts.
  if (std::exchange(listsMayGo_, false)) {
    // Marks the numbers that entries still hold, then frees the unmarked lists. This full pass is
    // worth its cost only when an entry was dropped or replaced since the last one, which the flag
    // records.
    std::vector<char> held(lists_.size());
    for (const auto& [source, texts] : metricTexts_) {
      for (const auto& [name, f] : texts.families) {
        for (const MetricTexts& e : f.metrics) {
          if (e.list != kNoList) held[e.list] = 1;
        }
      }
    }
    bool dropped = false;
    for (uint32_t n = 0; n < lists_.size(); ++n) {
      // An empty place is already in freeLists_, and adding it again would hand the same number
      // out twice.
      if (held[n] || lists_[n] == nullptr) continue;
      const uint32_t hash = ListHash(lists_[n]->Hash());
      // The index may name another list of the same hash, whose entry has to stay.
      if (const uint32_t* indexed = listIndex_.find(hash); indexed != nullptr && *indexed == n + 1) {
        listIndex_.erase(hash);
      }
      lists_[n].reset();
      freeLists_.push_back(n);
      --listCount_;
      dropped = true;
    }
    if (dropped) {
      // The free numbers at the end given back, the others taken lowest
      // first; the index's room when most of it emptied.
      while (!lists_.empty() && lists_.back() == nullptr) lists_.pop_back();
      // With ten lists of which 3, 8 and 9 are free, lists_ shrinks to eight and only 3 stays
      // free. Keeping 8 would let sharedList write past the end. Lists in the middle cannot move,
      // as entries hold their numbers.
      std::erase_if(freeLists_, [&](uint32_t n) { return n >= lists_.size(); });
      std::sort(freeLists_.begin(), freeLists_.end(), std::greater<>());
      if (lists_.capacity() > lists_.size() + lists_.size() / 4) lists_.shrink_to_fit();
      listIndex_.shrink();
    }
  }
  // Comes after the lists are dropped, so texts that only they used can go in the same sweep.
  texts_->pool.Purge();
}

void KSMCheck::processTelemetry(const PushResult& metrics) { countFamilies(metrics); }

void KSMCheck::processSharedTelemetry(const SharedPushResult& metrics) { countFamilies(metrics.families); }

template <class Families>
void KSMCheck::countFamilies(const Families& metrics) {
  if (!instance.Telemetry) return;
  const auto& transformers = metricTransformers();
  const auto& renames = metricNamesMapper();
  for (const auto& [name, families] : metrics) {
    // Such families count neither as known nor as unknown.
    if (isInformationLike(name)) continue;
    const bool known = renames.contains(name) || transformers.contains(name) || hasAggregator(name);
    if (!known) {
      telemetry.unknownMetricsCount++;
      continue;
    }
    int64_t n = 0;
    for (const auto& f : families) n += static_cast<int64_t>(FamilyOf(f).ListMetrics.size());
    telemetry.totalCount += n;
    // The second of at most three parts split at "_".
    std::string resource;
    // For "kube_pod_status_phase" the underscores are at 4 and 8, which gives "pod"; "kube_node"
    // has no second one and gives "node". A name without any adds to the total but to no resource.
    if (size_t a = name.find('_'); a != std::string::npos) {
      size_t b = name.find('_', a + 1);
      resource = name.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
    }
    if (!resource.empty()) telemetry.metricsCountByResource[resource] += n;
  }
}

// Called once after all stores are counted, because the gauges carry the sums of the whole run.
void KSMCheck::sendTelemetry(aggregator::Sender& sender) {
  if (!instance.Telemetry) return;
  sender.Gauge(std::string(kMetricPrefix) + "telemetry.metrics.count.total", static_cast<double>(telemetry.totalCount),
               "", instance.Tags);
  sender.Gauge(std::string(kMetricPrefix) + "telemetry.unknown_metrics.count",
               static_cast<double>(telemetry.unknownMetricsCount), "", instance.Tags);
  const std::string countName = std::string(kMetricPrefix).append("telemetry.metrics.count");
  for (const auto& [resource, n] : telemetry.metricsCountByResource) {
    std::vector<std::string> tags = instance.Tags;
    tags.push_back("resource_name:" + resource);
    sender.Gauge(countName, static_cast<double>(n), "", std::move(tags));
  }
  // Starts the next run from zero; otherwise the gauges would grow with each run.
  telemetry = {};
}

// Each call makes a separate check, with its own configuration, stores and kept texts.
check::CheckPtr KubeStateMetricsFactory() { return std::make_shared<KSMCheck>(); }

void Register() { RegisterCheck(std::string(kCheckName), KubeStateMetricsFactory); }

}  // namespace kelvane::collector::corechecks::cluster::ksm
