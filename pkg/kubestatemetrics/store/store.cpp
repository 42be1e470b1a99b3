#include "pkg/kubestatemetrics/store/store.h"

#include <mutex>
#include <unordered_set>

#include "pkg/kubestatemetrics/store/blocks.h"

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

}  // namespace

const std::string& InternName(std::string_view name) {
  // Each thread (a reflector) remembers the names it asked for, up to a
  // bound: the shared set is locked only for a name new to the thread.
  constexpr size_t kThreadNames = 512;
  thread_local std::unordered_map<std::string_view, const std::string*, KeyHash, std::equal_to<>> seen;
  if (auto it = seen.find(name); it != seen.end()) return *it->second;
  static std::mutex mu;
  static auto* names = new std::unordered_set<std::string, KeyHash, std::equal_to<>>();  // for the process
  const std::string* interned;
  {
    std::lock_guard lock(mu);
    auto it = names->find(name);
    if (it == names->end()) it = names->emplace(name).first;
    interned = &*it;
  }
  if (seen.size() >= kThreadNames) seen.clear();
  seen.emplace(*interned, interned);
  return *interned;
}

util::Error MetricsStore::Add(const Object& obj) {
  auto uid = MetaUID(obj);
  if (!uid) return uid.error();
  std::vector<Family> families = generateMetricsFunc_(obj);
  LabelPlan plan(families);
  plan.Acquire();
  // An object whose labels are as they were keeps its maps: a reader that
  // keeps what it made of a map finds it again.
  std::shared_ptr<const LabelBlock> labels;
  if (auto was = heldBlock(*uid); was && plan.SameAs(*was)) {
    labels = was->labels;
  } else {
    labels = std::make_shared<LabelBlock>(plan);
  }
  keep(*uid, MakeFamilyBlock(families, type_, std::move(labels), plan.mapOf()));
  return {};
}

void MetricsStore::keep(const std::string& uid, std::shared_ptr<const FamilyBlock> block) {
  std::shared_ptr<const FamilyBlock> old;
  {
    util::WriterLock lock(mutex_);
    const std::vector<ZRMetricsFam>& fams = block->fams;
    if (names_.empty()) {
      names_.reserve(fams.size());
      for (const auto& f : fams) names_.push_back(f.Name.str());
    }
    bool canonical = fams.size() == names_.size();
    for (size_t i = 0; canonical && i < fams.size(); ++i) canonical = fams[i].Name == names_[i];
    auto [at, added] = places_.try_emplace(uid, static_cast<uint32_t>(metrics_.size()));
    if (added) metrics_.push_back(Held{.uid = uid});
    Held& slot = metrics_[at->second];
    old = std::exchange(slot.block, std::move(block));
    slot.canonical = canonical;
    slot.list = list_;
  }
  // `old` is freed outside the lock
}

std::shared_ptr<const FamilyBlock> MetricsStore::heldBlock(const std::string& uid) const {
  util::ReaderLock lock(mutex_);
  auto it = places_.find(uid);
  return it != places_.end() ? metrics_[it->second].block : nullptr;
}

std::shared_ptr<const FamilyBlock> MetricsStore::dropAt(size_t place) {
  std::shared_ptr<const FamilyBlock> old = std::move(metrics_[place].block);
  places_.erase(metrics_[place].uid);
  if (place + 1 != metrics_.size()) {
    metrics_[place] = std::move(metrics_.back());
    places_[metrics_[place].uid] = static_cast<uint32_t>(place);
  }
  metrics_.pop_back();
  return old;
}

util::Error MetricsStore::Delete(const Object& obj) {
  auto uid = MetaUID(obj);
  if (!uid) return uid.error();
  std::shared_ptr<const FamilyBlock> old;
  {
    util::WriterLock lock(mutex_);
    if (auto it = places_.find(*uid); it != places_.end()) old = dropAt(it->second);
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
  std::vector<std::shared_ptr<const FamilyBlock>> gone;
  {
    util::WriterLock lock(mutex_);
    for (size_t i = 0; i < metrics_.size();) {
      if (metrics_[i].list != list_) {
        gone.push_back(dropAt(i));  // the last one, now at i, is looked at next
      } else {
        ++i;
      }
    }
    if (metrics_.capacity() > 2 * metrics_.size() + 16) metrics_.shrink_to_fit();
    listing_ = false;
  }
  return std::exchange(listError_, util::Error());  // `gone` is freed outside the lock
}

// Every object of a store has its families in the generator's order: the
// family at one position nearly always has the name it had in the last
// object, and then the same answer of the filter and the same list (no
// lookup by name); an object of the canonical names has the name its
// position had without reading it. For each object `object(block)`, then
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
  for (const Held& held : metrics_) {
    object(held.block);
    const std::vector<ZRMetricsFam>& fams = held.block->fams;
    if (byPosition.size() < fams.size()) byPosition.resize(fams.size());
    for (size_t i = 0; i < fams.size(); ++i) {
      const ZRMetricsFam& f = fams[i];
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
      familyFilter,
      [&](const std::shared_ptr<const FamilyBlock>& block) {
        out.held.push_back(std::shared_ptr<const std::vector<ZRMetricsFam>>(block, &block->fams));
      },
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
