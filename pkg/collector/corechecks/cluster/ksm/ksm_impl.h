// The inside of the "kubernetes_state_core" check: its configuration, the
// label joiner, the aggregators and the tables of renames and transformers.
//
//   KSMCheck c;  c.Configure(instance, init, "file:/conf.d/...");
//   c.Run();     // reads every store, joins, renames, transforms, aggregates
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pkg/aggregator/ckey/key_map.h"
#include "pkg/aggregator/sender.h"
#include "pkg/metrics/text_pool.h"
#include "pkg/collector/corechecks/checkbase.h"
#include "pkg/kubestatemetrics/builder/builder.h"
#include "pkg/kubestatemetrics/store/store.h"

namespace kelvane::collector::corechecks::cluster::ksm {

using kubestatemetrics::store::LabelMap;
using kubestatemetrics::store::PushResult;
using kubestatemetrics::store::SharedPushResult;
using kubestatemetrics::store::ZRMetric;
using kubestatemetrics::store::ZRMetricsFam;

inline constexpr std::string_view kCheckName = "kubernetes_state_core";
inline constexpr std::string_view kMetricPrefix = "kubernetes_state.";

struct JoinsConfig {
  std::vector<std::string> LabelsToMatch;
  std::vector<std::string> LabelsToGet;
  bool GetAllLabels = false;
  void setupGetAllLabels();
};

struct KSMConfig {
  std::vector<std::string> Collectors;
  std::map<std::string, JoinsConfig> LabelJoins;
  std::map<std::string, std::map<std::string, std::string>> LabelsAsTags;
  std::map<std::string, std::string> LabelsMapper;
  std::vector<std::string> Tags;
  bool DisableGlobalTags = false;
  std::vector<std::string> Namespaces;
  int64_t ResyncPeriod = 0;
  bool Telemetry = false;
  bool LeaderSkip = false;
};
// The instance's keys over `cfg`; the decoding error, if any.
util::Error DecodeKSMConfig(const std::string& yaml, KSMConfig& cfg);

struct label {
  std::string key;
  std::string value;
};

// ---- label joins ----
// The labels the metrics of some families (the joins) give the metrics of
// the same object. A joiner lives from run to run: each run's joined
// families are inserted between beginInserts and endInserts, and what an
// object's joins give that did not change is kept as it was, so that a
// metric told what its joined objects were (recordJoins) learns whether
// they are still the same without a lookup (unchanged).
class labelJoiner {
 public:
  explicit labelJoiner(const std::map<std::string, JoinsConfig>& joins);
  labelJoiner(labelJoiner&&) = default;
  labelJoiner& operator=(labelJoiner&&) = default;
  void insertFamilies(const PushResult& families);
  void insertFamily(const ZRMetricsFam& f);
  // The family's metrics that `keep` keeps.
  void insertFamily(const ZRMetricsFam& f, bool (*keep)(const ZRMetric&));
  // The inserts in between are all the joiner holds after endInserts:
  // what the objects inserted before and not again gave goes. Outside
  // them, inserts add to what is held.
  void beginInserts();
  void endInserts();
  // Lets go of the joined tags made for the metrics of a run (forEachJoined):
  // the next run makes those it needs.
  void releaseTags();
  // The labels of other families this metric gets.
  std::vector<label> getLabelsToAdd(const LabelMap& labels) const;
  // The same, each label handed to `fn(key, value)` in turn.
  template <class F>
  void forEachLabelToAdd(const LabelMap& labels, F&& fn) const {
    forEachJoin(labels, [&](const joined& j) {
      for (const auto& l : j.labelsToAdd) fn(l.key(), l.value());
    });
  }

  // A label one joined object adds: its key and value held once in the
  // joiner for every object.
  class heldLabel {
   public:
    heldLabel(metrics::TextPool& pool, std::string_view key, std::string_view value)
        : key_(pool.Intern(key)), value_(pool.Intern(value)) {}
    heldLabel(heldLabel&& o) noexcept
        : key_(std::exchange(o.key_, nullptr)), value_(std::exchange(o.value_, nullptr)) {}
    heldLabel& operator=(heldLabel&& o) noexcept {
      if (this != &o) {
        release();
        key_ = std::exchange(o.key_, nullptr);
        value_ = std::exchange(o.value_, nullptr);
      }
      return *this;
    }
    ~heldLabel() { release(); }
    const std::string& key() const { return key_->text; }
    const std::string& value() const { return value_->text; }

   private:
    void release() {
      if (key_ != nullptr) metrics::TextPool::Release(key_);
      if (value_ != nullptr) metrics::TextPool::Release(value_);
    }
    metrics::TextPool::Handle key_ = nullptr;
    metrics::TextPool::Handle value_ = nullptr;
  };

  // What the labels one joined object adds give a metric, worked out once
  // per object and `key` (the check's tag override) by the caller, and
  // kept until releaseTags or the object's labels to add change.
  struct joinedTags {
    const void* key = nullptr;
    std::vector<std::string> tags;
    std::string host;  // the value of the last host or node label that has one
    std::optional<std::string> ownerKind, ownerName;
  };
  // For each joined object of this metric, in the order of
  // forEachLabelToAdd: `fn(joinedTags)`, made by `build(labels to add)` the
  // first time the object and key meet.
  template <class Build, class F>
  void forEachJoined(const LabelMap& labels, const void* key, Build&& build, F&& fn) const {
    forEachJoin(labels, [&](const joined& j) {
      const joinedTags* t = nullptr;
      for (const auto& c : j.built) {
        if (c.key == key) {
          t = &c;
          break;
        }
      }
      if (!t) {
        joinedTags& made = j.built.emplace_back(build(j.labelsToAdd));
        made.key = key;
        t = &made;
      }
      fn(*t);
    });
  }

  // The joined objects a metric's labels found in this joiner (and the
  // trees where they found none), when they were looked up.
  struct joinDeps {
    uint32_t joiner = 0;  // the joiner's serial; 0: nothing recorded
    uint32_t seen = 0;    // the joiner's version then
    uint16_t misses = 0;  // by tree (the last bit: that tree and the ones after)
    uint8_t hits = 0;     // objects in `objects`; kTooMany: more than it holds
    std::array<uint32_t, 3> objects{};
  };
  // What the joins of a metric of these labels depend on, into `d`.
  void recordJoins(const LabelMap& labels, joinDeps& d) const;
  // Whether a metric of the labels `d` was recorded for gets the same
  // joined labels now (false when that cannot be told: look again).
  bool unchanged(const joinDeps& d) const;
  // The serial recordJoins records.
  uint32_t serial() const { return serial_; }

 private:
  static constexpr uint8_t kTooMany = 0xff;
  static constexpr uint32_t kNoObject = ~uint32_t{0};
  // One join's labels for one object.
  struct joined {
    std::vector<heldLabel> labelsToAdd;
    mutable std::vector<joinedTags> built;  // emptied when labelsToAdd changes
    size_t next = 0;                        // of labelsToAdd, in the inserts under way
  };
  // Joins that match on the same labels share one tree: a metric's object
  // is looked up once for all of them (the pod joins all match on pod and
  // namespace).
  struct node {
    std::unordered_map<std::string, std::unique_ptr<node>> labelValues;
    std::vector<std::pair<size_t, joined>> joins;  // by join number
    node* parent = nullptr;
    const std::string* value = nullptr;  // its key in the parent's labelValues
    uint32_t object = kNoObject;         // in objects_, for a node at the depth of the labels to match
    const joined* of(size_t join) const {
      for (const auto& [n, j] : joins) {
        if (n == join) return &j;
      }
      return nullptr;
    }
    joined& at(size_t join) {
      for (auto& [n, j] : joins) {
        if (n == join) return j;
      }
      return joins.emplace_back(join, joined{}).second;
    }
  };
  // A joined object (a tree's node at the depth of its labels to match).
  struct object {
    node* at = nullptr;    // null: free
    uint32_t changed = 0;  // the version its joins last changed at (or it came, or went)
    uint32_t inserts = 0;  // the inserts it was last inserted in
  };
  struct metricToJoin {
    JoinsConfig config;
    size_t number = 0;  // of the join
    size_t tree = 0;    // of its tree in trees_
  };
  struct tree {
    std::vector<std::string> labelsToMatch;
    std::unique_ptr<node> root;
  };
  template <class F>
  void forEachJoin(const LabelMap& labels, F&& fn) const {
    // Each tree is searched once per metric.
    found_.assign(trees_.size(), nullptr);
    searched_.assign(trees_.size(), 0);
    for (const metricToJoin* jp : joinsInOrder_) {
      const metricToJoin& j = *jp;
      if (!searched_[j.tree]) {
        searched_[j.tree] = 1;
        found_[j.tree] = findRemembered(j.tree, labels);
      }
      const node* n = found_[j.tree];
      if (!n) continue;
      if (const joined* got = n->of(j.number)) fn(*got);
    }
  }
  void insertMetric(const ZRMetric& m, const metricToJoin& j);
  const metricToJoin* joinOf(const ZRMetricsFam& f) const;
  static const node* find(const tree& t, const LabelMap& labels);
  // find in tree t, answered again without a lookup when the labels to
  // match have the values of the last metric looked up there (the metrics
  // of one object come one after another). `matched`, if given: whether
  // the labels have every label to match.
  const node* findRemembered(size_t t, const LabelMap& labels, bool* matched = nullptr) const;
  // The version a change made now is stamped with (one per inserts).
  uint32_t stamp();
  // The object of a node at the depth of the labels to match, made for a
  // new node.
  object& objectOf(node& n, size_t tree);
  // Drops an object no insert kept, and the nodes above it left empty.
  void dropObject(uint32_t o);
  static size_t missBit(size_t tree) { return tree < 15 ? tree : 15; }
  struct lastFind {
    std::vector<std::string> values;
    const node* found = nullptr;
    bool valid = false;
  };
  mutable std::vector<lastFind> last_;  // by tree; forgotten when a metric is inserted
  // The texts of the labels held (before the trees: they release theirs).
  std::unique_ptr<metrics::TextPool> labelTexts_ = std::make_unique<metrics::TextPool>();
  std::map<std::string, metricToJoin> metricsToJoin_;
  // metricsToJoin_'s joins in its order, walked for every metric.
  std::vector<const metricToJoin*> joinsInOrder_;
  std::vector<tree> trees_;
  std::vector<object> objects_;
  std::vector<uint32_t> freeObjects_;
  // The version a tree (by missBit) last had an object come at.
  std::array<uint32_t, 16> grown_{};
  uint32_t serial_ = 0;
  uint32_t version_ = 0;  // of the last change
  uint32_t inserts_ = 0;  // beginInserts' count
  bool inInserts_ = false;
  bool stamped_ = false;  // version_ is the one of the inserts under way
  // Scratch of forEachJoin (a joiner is used by one thread).
  mutable std::vector<const node*> found_;
  mutable std::vector<char> searched_;
};
labelJoiner newLabelJoiner(const std::map<std::string, JoinsConfig>& joins);

// The defaults (package tables).
const std::map<std::string, JoinsConfig>& defaultLabelJoins();
const std::map<std::string, std::string>& defaultLabelsMapper();
const std::vector<std::string>& unifiedServiceTaggingLabels();

class KSMCheck;

// ---- aggregators ----
class metricAggregator {
 public:
  virtual ~metricAggregator() = default;
  virtual void accumulate(const ZRMetric& m) = 0;
  virtual void flush(aggregator::Sender& sender, const KSMCheck& k, const labelJoiner& joiner) = 0;
};

class counterAggregator : public metricAggregator {
 public:
  counterAggregator(std::string zrMetricName, std::string ksmMetricName, std::vector<std::string> allowedLabels)
      : zrMetricName(std::move(zrMetricName)),
        ksmMetricName(std::move(ksmMetricName)),
        allowedLabels(std::move(allowedLabels)) {}
  void flush(aggregator::Sender& sender, const KSMCheck& k, const labelJoiner& joiner) override;

 protected:
  void add(const ZRMetric& m, double v);
  std::string zrMetricName;
  std::string ksmMetricName;
  std::vector<std::string> allowedLabels;
  // A group's total by the values of the allowed labels: views of the
  // texts of the label map it holds (its first metric's).
  struct group {
    double total = 0;
    std::shared_ptr<const LabelMap> holds;
  };
  std::map<std::array<std::string_view, 4>, group> accumulator;
};

class sumValuesAggregator final : public counterAggregator {
 public:
  using counterAggregator::counterAggregator;
  void accumulate(const ZRMetric& m) override { add(m, m.Val); }
};

class countObjectsAggregator final : public counterAggregator {
 public:
  using counterAggregator::counterAggregator;
  void accumulate(const ZRMetric& m) override { add(m, 1); }
};

// Null (and "BUG in KSM metric aggregator" logged) for more than 4 labels.
std::unique_ptr<metricAggregator> newSumValuesAggregator(std::string name, std::string ksmName,
                                                         std::vector<std::string> labels);
std::unique_ptr<metricAggregator> newCountObjectsAggregator(std::string name, std::string ksmName,
                                                            std::vector<std::string> labels);
// The aggregators by source family, fresh (one set per check).
std::map<std::string, std::unique_ptr<metricAggregator>> makeAggregators();
bool hasAggregator(const std::string& family);

// ---- renames and transformers ----
// The tags are the transformer's (a metric's tags are made for it alone).
using metricTransformerFunc = void (*)(aggregator::Sender& s, const std::string& name, const ZRMetric& metric,
                                       const std::string& hostname, std::vector<std::string> tags);
const std::unordered_map<std::string, std::string>& metricNamesMapper();
const std::unordered_map<std::string, metricTransformerFunc>& metricTransformers();
// The tags of a metric as they are, in the check's list shared by its
// samples (the host, then the tags, prepared by the sender for any name),
// and the key the sender worked out of them.
struct SharedTags {
  const std::shared_ptr<const metrics::TextList>& texts;
  aggregator::PreparedKey key;
  void Gauge(aggregator::Sender& s, std::string name, double value) const {
    s.GaugePrepared(std::move(name), value, aggregator::PreparedTexts{texts, key});
  }
};
// The transformers that send a metric's tags as they are, for those lists:
// the same families and figures as metricTransformers gives for them.
using sharedTransformerFunc = void (*)(aggregator::Sender& s, const std::string& name, const ZRMetric& metric,
                                       SharedTags tags);
const std::unordered_map<std::string, sharedTransformerFunc>& sharedTransformers();
std::set<std::string> buildDeniedMetricsSet(const std::vector<std::string>& collectors);
// The tags with "kube_cronjob:<name>" when a job tag names a cron job's
// job; and whether the value is exactly 1.
std::pair<std::vector<std::string>, bool> validateJob(double value, const std::vector<std::string>& tags);
// The clock of the age transformers (whole seconds since 1970); tests set it.
void SetNowForTest(std::function<int64_t()> now);
// ".*_(info|labels|status_reason)", searched anywhere in the name.
bool isInformationLike(std::string_view name);

// ---- the check ----
class KSMCheck final : public CheckBase {
 public:
  KSMCheck();
  ~KSMCheck() override;

  util::Error Configure(const integration::Data& instance, const integration::Data& initConfig,
                        const std::string& source) override;
  util::Error Run() override;
  void Cancel() override;

  // Host name and tags of one metric's labels.
  std::pair<std::string, std::vector<std::string>> hostnameAndTags(
      const LabelMap& labels, const labelJoiner& joiner, const std::map<std::string, std::string>* override) const;
  std::pair<std::string, std::string> buildTag(const std::string& key, const std::string& value,
                                               const std::map<std::string, std::string>* override) const;
  // buildTag's tag appended to `tags`; the host label's value, or null.
  const std::string* appendTag(const std::string& key, const std::string& value,
                               const std::map<std::string, std::string>* override,
                               std::vector<std::string>& tags) const;
  // The two passes over every store, and the telemetry.
  void processStores(aggregator::Sender& sender);
  void processMetrics(aggregator::Sender& sender, const PushResult& metrics, const labelJoiner& joiner);
  // `source`: what the families come from (their store), for the texts
  // kept from one run to the next; null: the result itself.
  void processSharedMetrics(aggregator::Sender& sender, const SharedPushResult& metrics, const labelJoiner& joiner,
                            const void* source = nullptr);
  void processTelemetry(const PushResult& metrics);
  void processSharedTelemetry(const SharedPushResult& metrics);
  void sendTelemetry(aggregator::Sender& sender);
  void mergeLabelJoins(const std::map<std::string, JoinsConfig>& defaults);
  void processLabelsAsTags();
  void mergeLabelsMapper(const std::map<std::string, std::string>& defaults);
  bool familyFilter(const ZRMetricsFam& f) const { return instance.LabelJoins.contains(f.Name); }
  // A run's bounds around processMetrics, as processStores sets them; the
  // texts and lists kept for the next run.
  void beginRunForTest() { ++run_; }
  void endRunForTest() { sweepMetricTexts(); }
  size_t keptTextsForTest() const { return texts_->pool.size(); }
  size_t keptListsForTest() const { return listCount_; }
  static bool metricFilter(const ZRMetric& m) { return m.Val == 1; }

  KSMConfig instance;
  std::vector<std::vector<kubestatemetrics::builder::StorePtr>> allStores;
  struct telemetryCache {
    int64_t totalCount = 0;
    int64_t unknownMetricsCount = 0;
    std::map<std::string, int64_t> metricsCountByResource;
  } telemetry;
  util::CancelFunc cancel;
  bool isCLCRunner = false;
  std::string clusterName;

 private:
  const std::string& mappedKey(const std::string& key) const;
  // The tag key of a label key: mapped, then overridden; `host` tells
  // whether it names the host. Remembered for the run by label key.
  const std::string& tagKey(const std::string& key, const std::map<std::string, std::string>* override,
                            bool* host) const;
  const std::vector<std::string>& cachedOwnerTags(const std::string& kind, const std::string& name) const;
  // processMetrics and processTelemetry over families by name, held as
  // values (Push) or pointers (PushShared).
  template <class Families>
  void processFamilies(aggregator::Sender& sender, const Families& metrics, const labelJoiner& joiner,
                       const void* source, std::vector<std::shared_ptr<const void>> pins);
  template <class Families>
  void countFamilies(const Families& metrics);

  std::unique_ptr<kubestatemetrics::builder::Builder> builder_;
  // The joins of every run (made at the first, with the configuration).
  std::optional<labelJoiner> joiner_;
  // For the length of a run: the labels mapper as a hash map, and the owner
  // tags already worked out.
  std::unordered_map<std::string, std::string> mapper_;
  struct OwnerTagsEntry {
    std::string kind;
    std::vector<std::string> tags;
  };
  mutable std::unordered_map<std::string, std::vector<OwnerTagsEntry>> ownerTagsCache_;  // by owner name
  // tagKey's answers in a run, a few dozen label keys in all: one slot per
  // key's length and end characters (a clash only costs a lookup again).
  struct TagKeyEntry {
    std::string key;
    const std::map<std::string, std::string>* override = nullptr;
    const std::string* tagKey = nullptr;  // null: the label key itself
    bool host = false;
    bool set = false;
  };
  mutable std::array<TagKeyEntry, 64> tagKeys_;
  std::map<std::string, std::unique_ptr<metricAggregator>> aggregators_;

  // ---- a metric's texts from one run to the next ----
  // A store keeps an object's families, and their label maps, until the
  // object changes: a metric of the same label map and the same joined
  // objects' tags gets the texts it got in the last run, which are kept
  // instead of being made again, as are the sender's prepared texts and
  // context key of a gauge sent as it is.
  static constexpr uint32_t kNoList = ~uint32_t{0};
  struct MetricTexts {
    // The map the entry is for: kept alive by its source's pins (what the
    // last run walked) while the entry may be compared with a metric, so
    // that a map at the same address is the same.
    const LabelMap* labels = nullptr;
    // What the sender worked out of the context key (aggregator::PreparedKey,
    // its kind in keyOf).
    uint64_t key = 0;
    uint32_t list = kNoList;  // the host, then the tags: a list in lists_
    // What its joined tags came from (labelJoiner::joinDeps, the joiner's
    // serial kept once by the family).
    uint32_t seen = 0;
    std::array<uint32_t, 3> objects{};
    uint16_t misses = 0;
    uint8_t hits = 0;
    aggregator::PreparedKey::Of keyOf = aggregator::PreparedKey::Of::Nothing;
    aggregator::PreparedKey preparedKey() const { return {key, keyOf}; }
    // What its joined tags came from, as the joiner of serial `joiner` tells.
    labelJoiner::joinDeps joins(uint32_t joiner) const {
      labelJoiner::joinDeps d;
      d.joiner = joiner;
      d.seen = seen;
      d.misses = misses;
      d.hits = hits;
      d.objects = objects;
      return d;
    }
    void setJoins(const labelJoiner::joinDeps& d) {
      seen = d.seen;
      misses = d.misses;
      hits = d.hits;
      objects = d.objects;
    }
  };
  static_assert(sizeof(MetricTexts) == 40);
  // The list of an entry (handles to texts held once for every metric of
  // the check, texts_), shared by the metrics that get the same.
  const std::shared_ptr<const metrics::TextList>& listOf(const MetricTexts& e) const { return lists_[e.list]; }
  std::vector<std::string> tagsOf(const MetricTexts& e) const;
  // A list of these texts (its number in lists_): the indexed one when it
  // has them.
  uint32_t sharedList(metrics::TextList made);
  // The entry `e` for a metric, made again unless it still holds; `gauge`:
  // the texts are the sender's prepared ones for a gauge of that name (for
  // &kPreparedTexts: prepared, for no name in particular)
  // (kept in gaugeNames_). `joiner` is the one the family's entries are
  // recorded with.
  static inline const std::string kPreparedTexts{};
  const MetricTexts& metricTexts(MetricTexts& e, aggregator::Sender& sender, const ZRMetric& m,
                                 const labelJoiner& joiner, const std::map<std::string, std::string>* override,
                                 const std::string* gauge);
  // Drops the entries of families the run did not walk, then the lists no
  // entry holds.
  void sweepMetricTexts();
  labelJoiner::joinedTags buildJoined(const std::vector<labelJoiner::heldLabel>& add,
                                      const std::map<std::string, std::string>* override) const;
  // The entries of one source's families of one name, one per metric in
  // the order the run walks them (a metric that sends nothing takes none):
  // a store gives its objects in the same order from run to run while
  // none comes or goes, so an entry is found where it was (one that is not
  // the metric's is made again).
  struct FamilyTexts {
    std::vector<MetricTexts> metrics;
    size_t used = 0;  // by the last run
    uint64_t run = 0;
    // What the entries were made with: the tag override, the gauge name
    // their texts are prepared for (null: not prepared), the joiner.
    const void* override = nullptr;
    const std::string* gauge = nullptr;
    uint32_t joiner = 0;
  };
  struct SourceTexts {
    std::unordered_map<std::string, FamilyTexts> families;
    // What keeps the label maps of the last walk alive (the objects' family
    // lists, or the maps themselves) until the next walk is over.
    std::vector<std::shared_ptr<const void>> pins;
  };
  // The check's pool, held by the check and by each of its lists: a list a
  // sample still holds (queued for the aggregator) keeps the pool alive
  // after the check; the last holder frees it, on whatever thread.
  struct SharedPool {
    metrics::TextPool pool;
    std::atomic<size_t> holders{1};
    void hold() { holders.fetch_add(1, std::memory_order_relaxed); }
    void release() {
      if (holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
  };
  struct ReleasePool {
    void operator()(SharedPool* p) const { p->release(); }
  };
  // Before the entries: they release their texts when they go.
  std::unique_ptr<SharedPool, ReleasePool> texts_{new SharedPool};
  // The entries' lists, by number (null: free, in freeLists_); the metrics
  // of one object often get the same host and tags (a container's
  // resources and states).
  std::vector<std::shared_ptr<const metrics::TextList>> lists_;
  std::vector<uint32_t> freeLists_;
  size_t listCount_ = 0;
  // The lists' numbers + 1 by 32 bits of their hash (TextList::Hash), up
  // to 3/4 full. A list whose hash an indexed one has is not indexed: it
  // serves the entry it was made for alone (its handles apart, its texts
  // still the pool's).
  ckey::KeyMap<uint32_t, uint32_t> listIndex_{6};
  // sharedList's scratch: the room a list is looked up in.
  std::vector<metrics::TextPool::Handle> listRoom_;
  bool listsMayGo_ = false;  // an entry let go of its list since the last sweep
  std::unordered_map<const void*, SourceTexts> metricTexts_;
  std::unordered_set<std::string> gaugeNames_;
  uint64_t run_ = 0;
  const aggregator::Sender* textsSender_ = nullptr;  // the sender the prepared texts are for
};

std::vector<std::string> ownerTags(const std::string& kind, const std::string& name);

}  // namespace kelvane::collector::corechecks::cluster::ksm
