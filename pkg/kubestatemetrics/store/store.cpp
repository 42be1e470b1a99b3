#include "pkg/kubestatemetrics/store/store.h"

#include <algorithm>
#include <mutex>
#include <type_traits>
#include <unordered_set>

#include "pkg/util/log/log.h"

namespace kelvane::kubestatemetrics::store {

namespace {

// The object's UID through its metadata; an error when it has none.
std::expected<std::string, util::Error> MetaUID(const Object& obj) {
  if (!obj.is_object()) return std::unexpected(util::MakeError("object does not implement the Object interfaces"));
  auto m = obj.find("metadata");
  if (m == obj.end() || !m->is_object()) {
    return std::unexpected(util::MakeError("object does not implement the Object interfaces"));
  }
  auto uid = m->find("uid");
  if (uid == m->end() || !uid->is_string()) return std::string();
  return uid->get<std::string>();
}

struct KeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The label values of every store's maps, each text once for the process
// (the objects of a cluster repeat their namespaces, nodes, containers,
// images, phases...), counted by the entries that refer to it and let go
// of with the last.
class ValuePool {
 public:
  static ValuePool& Get() {
    static auto* pool = new ValuePool();  // for the process
    return *pool;
  }
  // For each text (by where the caller has it) the number of entries that
  // will refer to it: sets the second of each to the pool's text, taking
  // the first's text when the pool has none.
  void Acquire(std::vector<std::pair<std::string*, std::pair<uint32_t, const std::string*>>>& texts) {
    std::lock_guard lock(mu_);
    for (auto& [text, use] : texts) {
      auto it = set_.find(std::string_view(*text));
      if (it == set_.end()) it = set_.emplace(Node{std::move(*text), 0}).first;
      it->refs += use.first;
      use.second = &it->text;
    }
  }
  // Lets go of the entries' values.
  void Release(std::span<const LabelMap::Ref> refs) {
    if (refs.empty()) return;
    std::lock_guard lock(mu_);
    for (const LabelMap::Ref& r : refs) {
      const Node& n = *reinterpret_cast<const Node*>(r.value);
      if (--n.refs == 0) set_.erase(set_.find(std::string_view(n.text)));
    }
  }

 private:
  struct Node {
    std::string text;  // first: an entry's value is the node's address
    mutable size_t refs;
  };
  static_assert(std::is_standard_layout_v<Node>);
  struct NodeHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    size_t operator()(const Node& n) const { return std::hash<std::string_view>{}(n.text); }
  };
  struct NodeEq {
    using is_transparent = void;
    static std::string_view View(std::string_view s) { return s; }
    static std::string_view View(const Node& n) { return n.text; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return View(a) == View(b);
    }
  };
  std::mutex mu_;
  std::unordered_set<Node, NodeHash, NodeEq> set_;
};

// The label maps of one object's metrics, one for the metrics of the same
// labels, and their entries: those of the first labelled map, which the
// other maps share as far as theirs begin the same, then the rest of each
// map's (once for maps whose rest is the same). The values are the pool's,
// held by the entries. The metrics hold it through their maps; it holds no
// metric.
struct LabelBlock {
  std::vector<LabelMap::Ref> refs;  // made once, at its size
  std::vector<LabelMap> maps;
  LabelBlock() = default;
  LabelBlock(const LabelBlock&) = delete;
  LabelBlock& operator=(const LabelBlock&) = delete;
  ~LabelBlock() { ValuePool::Get().Release(refs); }
};

// An object's families, their metrics' lists views of `metrics`, and the
// label maps of these.
struct FamilyBlock {
  std::vector<ZRMetricsFam> fams;  // first: the families held are at the block's address
  std::vector<ZRMetric> metrics;
  std::shared_ptr<const LabelBlock> labels;
};
static_assert(std::is_standard_layout_v<FamilyBlock>);

const FamilyBlock& BlockOf(const std::vector<ZRMetricsFam>& fams) {
  return *reinterpret_cast<const FamilyBlock*>(&fams);
}

// Whether an object's maps are those `maps` would make of `refs`, for its
// metrics one by one the maps `mapOf` says.
template <class Kept>
bool SameMaps(const FamilyBlock& held, std::span<const LabelMap::Ref> refs, const std::vector<Kept>& maps,
              const std::vector<uint32_t>& mapOf) {
  const LabelBlock& labels = *held.labels;
  if (labels.refs.size() != refs.size() || labels.maps.size() != maps.size() || held.metrics.size() != mapOf.size()) {
    return false;
  }
  for (size_t i = 0; i < refs.size(); ++i) {
    if (labels.refs[i].key != refs[i].key || labels.refs[i].value != refs[i].value) return false;
  }
  for (size_t k = 0; k < maps.size(); ++k) {
    const LabelMap& m = labels.maps[k];
    if (m.size() != maps[k].size) return false;
    size_t i = 0;
    for (const auto& [key, value] : m) {
      const LabelMap::Ref& r = i < maps[k].shared ? refs[i] : refs[maps[k].then + i - maps[k].shared];
      if (&key != r.key || &value != r.value) return false;
      ++i;
    }
  }
  for (size_t i = 0; i < mapOf.size(); ++i) {
    if (held.metrics[i].Labels.get() != &labels.maps[mapOf[i]]) return false;
  }
  return true;
}

// Each label value of the metrics, one after another (metrics whose keys
// and values differ in number left out), as the first of the same text.
std::vector<std::string*> FirstOfValues(std::vector<Family>& families, size_t entries) {
  std::vector<std::string*> out;
  out.reserve(entries);
  std::unordered_map<std::string_view, std::string*> seen;
  for (auto& f : families) {
    for (auto& m : f.Metrics) {
      if (m.LabelKeys.size() != m.LabelValues.size()) continue;
      for (std::string& v : m.LabelValues) out.push_back(seen.try_emplace(v, &v).first->second);
    }
  }
  return out;
}

}  // namespace

const std::string& InternLabelKey(std::string_view key) {
  // Each thread (a reflector) remembers the keys it asked for: the shared
  // set is locked only for a key new to the thread.
  thread_local std::unordered_map<std::string, const std::string*, KeyHash, std::equal_to<>> seen;
  if (auto it = seen.find(key); it != seen.end()) return *it->second;
  static std::mutex mu;
  static auto* keys = new std::unordered_set<std::string, KeyHash, std::equal_to<>>();  // for the process
  const std::string* interned;
  {
    std::lock_guard lock(mu);
    auto it = keys->find(key);
    if (it == keys->end()) it = keys->emplace(key).first;
    interned = &*it;
  }
  seen.emplace(*interned, interned);
  return *interned;
}

std::expected<std::shared_ptr<const LabelMap>, util::Error> buildTags(const Metric& m) {
  if (m.LabelKeys.size() != m.LabelValues.size()) {
    return std::unexpected(util::MakeError("LabelKeys and LabelValues not same size"));
  }
  std::vector<LabelMap::Entry> e;
  e.reserve(m.LabelKeys.size());
  for (size_t i = 0; i < m.LabelKeys.size(); i++) e.emplace_back(m.LabelKeys[i], m.LabelValues[i]);
  return std::make_shared<const LabelMap>(std::move(e));
}

void ZRMetricsFam::extract(const Family& f) {
  Name = f.Name;
  ListMetrics.reserve(f.Metrics.size());
  for (const auto& m : f.Metrics) {
    auto labels = buildTags(m);
    if (!labels) {
      (void)log::Errorf("Could not retrieve the labels for %s: %v", f.Name, labels.error());
      continue;
    }
    ListMetrics.push_back(ZRMetric{std::move(*labels), m.Value});
  }
}

util::Error MetricsStore::Add(const Object& obj) {
  auto uid = MetaUID(obj);
  if (!uid) return uid.error();
  std::vector<Family> families = generateMetricsFunc_(obj);
  // The families and, in one array, their metrics.
  auto held = std::make_shared<FamilyBlock>();
  std::vector<ZRMetricsFam>* list = &held->fams;
  list->reserve(families.size());
  size_t metrics = 0, entries = 0;
  for (const auto& f : families) {
    metrics += f.Metrics.size();
    for (const auto& m : f.Metrics) entries += m.LabelKeys.size();
  }
  const std::vector<std::string*> valueOf = FirstOfValues(families, entries);
  // Every metric's entries end to end (values: the first of each text).
  std::vector<LabelMap::Ref> all;
  all.reserve(valueOf.size());
  struct Span {
    uint32_t at, size;
  };
  std::vector<Span> spans;
  spans.reserve(metrics);
  size_t at = 0;  // in valueOf
  for (auto& f : families) {
    for (auto& m : f.Metrics) {
      if (m.LabelKeys.size() != m.LabelValues.size()) continue;
      spans.push_back({static_cast<uint32_t>(all.size()), static_cast<uint32_t>(m.LabelKeys.size())});
      for (const std::string& k : m.LabelKeys) all.push_back({&InternLabelKey(k), valueOf[at++]});
    }
  }
  // The entries of a run as bytes: runs of the same entries, the same bytes.
  auto bytes = [&](uint32_t from, uint32_t n) {
    return std::string_view(reinterpret_cast<const char*>(all.data() + from), n * sizeof(LabelMap::Ref));
  };
  // Metrics of the same entries share one map. Each map shares what it
  // can of the first labelled map's entries from the start (the object's
  // own labels), and the run of its own with a map whose run is the same.
  struct Kept {
    uint32_t shared, then;  // entries of the anchor's; where its own run is in `kept`
    uint32_t size;
  };
  std::vector<uint32_t> mapOf;  // each metric's map
  mapOf.reserve(spans.size());
  std::vector<Kept> maps;
  std::vector<LabelMap::Ref> kept;
  std::unordered_map<std::string_view, uint32_t> mapByEntries, runByEntries;
  const Span* anchor = nullptr;
  for (const Span& sp : spans) {
    auto [it, added] = mapByEntries.try_emplace(bytes(sp.at, sp.size), static_cast<uint32_t>(maps.size()));
    mapOf.push_back(it->second);
    if (!added) continue;
    if (anchor == nullptr && sp.size != 0) {
      anchor = &sp;
      kept.insert(kept.end(), all.begin() + sp.at, all.begin() + sp.at + sp.size);
      maps.push_back({sp.size, 0, sp.size});
      continue;
    }
    uint32_t n = 0;
    if (anchor != nullptr) {
      const LabelMap::Ref* a = all.data() + anchor->at;
      const LabelMap::Ref* b = all.data() + sp.at;
      const uint32_t most = std::min(sp.size, anchor->size);
      while (n < most && a[n].key == b[n].key && a[n].value == b[n].value) ++n;
    }
    const uint32_t own = sp.size - n;
    uint32_t then = 0;
    if (own != 0) {
      auto [run, first] = runByEntries.try_emplace(bytes(sp.at + n, own), static_cast<uint32_t>(kept.size()));
      if (first) kept.insert(kept.end(), all.begin() + sp.at + n, all.begin() + sp.at + sp.size);
      then = run->second;
    }
    maps.push_back({n, then, sp.size});
  }
  // The values of the entries kept, from the pool.
  {
    std::unordered_map<const std::string*, uint32_t> index;
    std::vector<std::pair<std::string*, std::pair<uint32_t, const std::string*>>> texts;
    for (const LabelMap::Ref& r : kept) {
      auto [it, added] = index.try_emplace(r.value, static_cast<uint32_t>(texts.size()));
      if (added) texts.push_back({const_cast<std::string*>(r.value), {0, nullptr}});  // one of `families`
      ++texts[it->second].second.first;
    }
    ValuePool::Get().Acquire(texts);
    for (LabelMap::Ref& r : kept) r.value = texts[index[r.value]].second.second;
  }
  // An object whose labels are as they were keeps its maps: a reader that
  // keeps what it made of a map finds it again.
  std::shared_ptr<const LabelBlock> block;
  if (auto was = heldFamilies(*uid); was && SameMaps(BlockOf(*was), kept, maps, mapOf)) {
    block = BlockOf(*was).labels;
    ValuePool::Get().Release(kept);
  } else {
    auto made = std::make_shared<LabelBlock>();
    made->refs.assign(kept.begin(), kept.end());  // at its size: the maps point into it
    made->maps.reserve(maps.size());
    for (const Kept& k : maps) {
      made->maps.emplace_back(std::span<const LabelMap::Ref>(made->refs.data(), k.shared),
                              std::span<const LabelMap::Ref>(made->refs.data() + k.then, k.size - k.shared));
    }
    block = std::move(made);
  }
  held->labels = block;
  const uint32_t* nextMap = mapOf.data();
  held->metrics.reserve(spans.size());  // at its size: the lists are views of it
  for (auto& f : families) {
    ZRMetricsFam& z = list->emplace_back();
    z.Type = type_;
    z.Name = f.Name;
    const size_t first = held->metrics.size();
    for (auto& m : f.Metrics) {
      if (m.LabelKeys.size() != m.LabelValues.size()) {
        (void)log::Errorf("Could not retrieve the labels for %s: %v", z.Name.str(),
                          util::MakeError("LabelKeys and LabelValues not same size"));
        continue;
      }
      const LabelMap& labels = block->maps[*nextMap++];
      held->metrics.push_back(ZRMetric{std::shared_ptr<const LabelMap>(block, &labels), m.Value});
    }
    z.ListMetrics = MetricList::View(held->metrics.data() + first, held->metrics.size() - first);
  }
  std::shared_ptr<const std::vector<ZRMetricsFam>> old;
  {
    util::WriterLock lock(mutex_);
    if (names_.empty()) {
      names_.reserve(list->size());
      for (const auto& f : *list) names_.push_back(f.Name.str());
    }
    bool canonical = list->size() == names_.size();
    for (size_t i = 0; canonical && i < list->size(); ++i) canonical = (*list)[i].Name == names_[i];
    auto& slot = metrics_[*uid];
    old = std::move(slot.fams);
    slot.fams = std::shared_ptr<const std::vector<ZRMetricsFam>>(std::move(held), list);
    slot.canonical = canonical;
    slot.list = list_;
  }
  return {};  // `old` is freed outside the lock
}

std::shared_ptr<const std::vector<ZRMetricsFam>> MetricsStore::heldFamilies(const std::string& uid) const {
  util::ReaderLock lock(mutex_);
  auto it = metrics_.find(uid);
  return it != metrics_.end() ? it->second.fams : nullptr;
}

util::Error MetricsStore::Delete(const Object& obj) {
  auto uid = MetaUID(obj);
  if (!uid) return uid.error();
  std::shared_ptr<const std::vector<ZRMetricsFam>> old;
  {
    util::WriterLock lock(mutex_);
    if (auto it = metrics_.find(*uid); it != metrics_.end()) {
      old = std::move(it->second.fams);
      metrics_.erase(it);
    }
  }
  return {};
}

util::Error MetricsStore::Replace(const std::vector<Object>& objs, const std::string& resourceVersion) {
  BeginList();
  for (const auto& o : objs) addListed(o);
  return EndList(resourceVersion);
}

void MetricsStore::BeginList() {
  util::WriterLock lock(mutex_);
  ++list_;
  listError_ = {};
  listing_ = true;
}

void MetricsStore::addListed(const Object& o) {
  if (!listing_) return;
  if (util::Error err = Add(o)) {
    // The objects after it are not added.
    listError_ = err;
    listing_ = false;
  }
}

void MetricsStore::ListedPage(std::vector<Object>&& page) {
  for (auto& o : page) {
    addListed(o);
    o = Object();  // let go of each object once it is stored
  }
}

util::Error MetricsStore::EndList(const std::string& /*resourceVersion*/) {
  std::vector<std::shared_ptr<const std::vector<ZRMetricsFam>>> gone;
  {
    util::WriterLock lock(mutex_);
    for (auto it = metrics_.begin(); it != metrics_.end();) {
      if (it->second.list != list_) {
        gone.push_back(std::move(it->second.fams));
        it = metrics_.erase(it);
      } else {
        ++it;
      }
    }
    listing_ = false;
  }
  return std::exchange(listError_, util::Error());  // `gone` is freed outside the lock
}

// Every object of a store has its families in the generator's order: the
// family at one position nearly always has the name it had in the last
// object, and then the same answer of the filter and the same list (no
// lookup by name); an object of the canonical names has the name its
// position had without reading it. For each object `object(fams)`, then
// for each family the filter keeps `add(list of its name, family)`; a
// name's list is `list(name)`, asked once per run of that name at one
// position.
template <class Dst, class ObjectFn, class ListFn, class AddFn>
void MetricsStore::groupByName(const FamilyAllow& familyFilter, ObjectFn&& object, ListFn&& list, AddFn&& add) const {
  struct Seen {
    const std::string* name = nullptr;
    Dst* dst = nullptr;  // null: filtered out
  };
  std::vector<Seen> byPosition;
  for (const auto& [uid, held] : metrics_) {
    const auto& fams = held.fams;
    object(fams);
    if (byPosition.size() < fams->size()) byPosition.resize(fams->size());
    for (size_t i = 0; i < fams->size(); ++i) {
      const ZRMetricsFam& f = (*fams)[i];
      Seen& seen = byPosition[i];
      if (seen.name == nullptr || (!(held.canonical && seen.name == &names_[i]) && *seen.name != f.Name)) {
        seen.name = held.canonical ? &names_[i] : &f.Name.str();
        seen.dst = familyFilter(f) ? &list(f.Name) : nullptr;
      }
      if (seen.dst != nullptr) add(*seen.dst, f);
    }
  }
}

PushResult MetricsStore::Push(const FamilyAllow& familyFilter, const MetricAllow& metricFilter) const {
  PushResult out;
  util::ReaderLock lock(mutex_);
  groupByName<std::vector<ZRMetricsFam>>(
      familyFilter, [](const auto&) {}, [&](const std::string& name) -> auto& { return out[name]; },
      [&](std::vector<ZRMetricsFam>& dst, const ZRMetricsFam& f) {
        ZRMetricsFam& z = dst.emplace_back();
        z.Type = f.Type;
        z.Name = f.Name;
        z.ListMetrics.reserve(f.ListMetrics.size());
        for (const auto& m : f.ListMetrics) {
          if (metricFilter(m)) z.ListMetrics.push_back(m);
        }
      });
  return out;
}

SharedPushResult MetricsStore::PushShared(const FamilyAllow& familyFilter) const {
  SharedPushResult out;
  util::ReaderLock lock(mutex_);
  const size_t objects = metrics_.size();
  out.held.reserve(objects);
  groupByName<std::vector<const ZRMetricsFam*>>(
      familyFilter, [&](const auto& fams) { out.held.push_back(fams); },
      [&](const std::string& name) -> auto& {
        auto& dst = out.families[name];
        if (dst.empty()) dst.reserve(objects);
        return dst;
      },
      [](std::vector<const ZRMetricsFam*>& dst, const ZRMetricsFam& f) { dst.push_back(&f); });
  return out;
}

size_t MetricsStore::Len() const {
  util::ReaderLock lock(mutex_);
  return metrics_.size();
}

}  // namespace kelvane::kubestatemetrics::store
