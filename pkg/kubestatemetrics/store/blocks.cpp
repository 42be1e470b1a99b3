#include "pkg/kubestatemetrics/store/blocks.h"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "pkg/util/log/log.h"

namespace kelvane::kubestatemetrics::store {

// ---- LabelTexts ---------------------------------------------------------------

struct LabelTexts::Impl {
  struct Node {
    std::string text;  // first: an entry's text is its node's address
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
  // One reference less to a text of the pool.
  void release(const std::string* text) {
    const Node& n = *reinterpret_cast<const Node*>(text);
    if (--n.refs == 0) set.erase(set.find(std::string_view(n.text)));
  }

  mutable std::mutex mu;
  std::unordered_set<Node, NodeHash, NodeEq> set;
};

LabelTexts::LabelTexts() : impl_(*new Impl()) {}

LabelTexts& LabelTexts::Get() {
  static auto* texts = new LabelTexts();  // for the process
  return *texts;
}

void LabelTexts::Acquire(std::span<Use> uses) {
  Impl& p = impl_;
  std::lock_guard lock(p.mu);
  for (Use& u : uses) {
    auto it = p.set.find(std::string_view(*u.text));
    if (it == p.set.end()) it = p.set.emplace(Impl::Node{std::move(*u.text), 0}).first;
    it->refs += u.entries;
    u.pooled = &it->text;
  }
}

void LabelTexts::Release(std::span<const LabelMap::Ref> refs) {
  if (refs.empty()) return;
  Impl& p = impl_;
  std::lock_guard lock(p.mu);
  for (const LabelMap::Ref& r : refs) {
    p.release(r.key);
    p.release(r.value);
  }
}

size_t LabelTexts::size() const {
  Impl& p = impl_;
  std::lock_guard lock(p.mu);
  return p.set.size();
}

// ---- LabelPlan ----------------------------------------------------------------

namespace {

// Whether a metric's labels are kept: as many keys as values.
bool Even(const Metric& m) { return m.LabelKeys.size() == m.LabelValues.size(); }

// Where a metric's entries are in a run of entries.
struct Span {
  uint32_t at, size;
};

// Every kept metric's entries end to end into `all` (each text, key or
// value, the first of the same in `families`), and each metric's span.
void Entries(std::vector<Family>& families, std::vector<LabelMap::Ref>& all, std::vector<Span>& spans) {
  size_t metrics = 0, entries = 0;
  for (const Family& f : families) {
    metrics += f.Metrics.size();
    for (const Metric& m : f.Metrics) entries += Even(m) ? m.LabelKeys.size() : 0;
  }
  all.reserve(entries);
  spans.reserve(metrics);
  std::unordered_map<std::string_view, std::string*> first;
  auto firstOf = [&](std::string& s) { return first.try_emplace(s, &s).first->second; };
  for (Family& f : families) {
    for (Metric& m : f.Metrics) {
      if (!Even(m)) continue;
      spans.push_back({static_cast<uint32_t>(all.size()), static_cast<uint32_t>(m.LabelKeys.size())});
      for (size_t i = 0; i < m.LabelKeys.size(); ++i) {
        all.push_back({firstOf(m.LabelKeys[i]), firstOf(m.LabelValues[i])});
      }
    }
  }
}

// The entries `a` and `b` begin with alike.
uint32_t CommonStart(const LabelMap::Ref* a, const LabelMap::Ref* b, uint32_t most) {
  uint32_t n = 0;
  while (n < most && a[n].key == b[n].key && a[n].value == b[n].value) ++n;
  return n;
}

}  // namespace

LabelPlan::LabelPlan(std::vector<Family>& families) {
  std::vector<LabelMap::Ref> all;
  std::vector<Span> spans;
  Entries(families, all, spans);
  // A run of entries as bytes: runs of the same entries (the same texts),
  // the same bytes.
  auto bytes = [&](uint32_t from, uint32_t n) {
    return std::string_view(reinterpret_cast<const char*>(all.data() + from), n * sizeof(LabelMap::Ref));
  };
  auto keep = [&](uint32_t from, uint32_t n) { refs_.insert(refs_.end(), all.begin() + from, all.begin() + from + n); };
  // Metrics of the same entries share one map. The first labelled map (the
  // anchor) is kept whole; every other map shares what it can of the
  // anchor's entries from the start, and keeps the rest as a run of its
  // own, or as the run of a map before it whose rest is the same.
  std::unordered_map<std::string_view, uint32_t> mapByEntries, runByEntries;
  const Span* anchor = nullptr;
  mapOf_.reserve(spans.size());
  for (const Span& sp : spans) {
    auto [it, added] = mapByEntries.try_emplace(bytes(sp.at, sp.size), static_cast<uint32_t>(maps_.size()));
    mapOf_.push_back(it->second);
    if (!added) continue;
    if (anchor == nullptr && sp.size != 0) {
      anchor = &sp;
      keep(sp.at, sp.size);
      maps_.push_back({sp.size, 0, sp.size});
      continue;
    }
    const uint32_t shared =
        anchor == nullptr ? 0 : CommonStart(&all[anchor->at], &all[sp.at], std::min(sp.size, anchor->size));
    const uint32_t own = sp.size - shared;
    uint32_t then = 0;
    if (own != 0) {
      auto [run, first] = runByEntries.try_emplace(bytes(sp.at + shared, own), static_cast<uint32_t>(refs_.size()));
      if (first) keep(sp.at + shared, own);
      then = run->second;
    }
    maps_.push_back({shared, then, sp.size});
  }
}

LabelPlan::~LabelPlan() {
  if (acquired_) LabelTexts::Get().Release(refs_);
}

void LabelPlan::Acquire() {
  if (acquired_) return;
  // Each text once, with the number of entries that refer to it.
  std::unordered_map<const std::string*, uint32_t> index;
  std::vector<LabelTexts::Use> uses;
  auto count = [&](const std::string* text) {
    auto [it, added] = index.try_emplace(text, static_cast<uint32_t>(uses.size()));
    if (added) uses.push_back({const_cast<std::string*>(text)});  // one of the families' (see Entries)
    ++uses[it->second].entries;
  };
  for (const LabelMap::Ref& r : refs_) {
    count(r.key);
    count(r.value);
  }
  LabelTexts::Get().Acquire(uses);
  for (LabelMap::Ref& r : refs_) {
    const uint32_t key = index[r.key], value = index[r.value];
    r.key = uses[key].pooled;
    r.value = uses[value].pooled;
  }
  acquired_ = true;
}

bool LabelPlan::SameAs(const FamilyBlock& held) const {
  const LabelBlock& labels = *held.labels;
  if (labels.refs.size() != refs_.size() || labels.maps.size() != maps_.size() ||
      held.metrics.size() != mapOf_.size()) {
    return false;
  }
  for (size_t i = 0; i < refs_.size(); ++i) {
    if (labels.refs[i].key != refs_[i].key || labels.refs[i].value != refs_[i].value) return false;
  }
  for (size_t k = 0; k < maps_.size(); ++k) {
    const LabelMap& m = labels.maps[k];
    const Map& want = maps_[k];
    if (m.size() != want.size) return false;
    size_t i = 0;
    for (const auto& [key, value] : m) {
      const LabelMap::Ref& r = i < want.shared ? refs_[i] : refs_[want.then + i - want.shared];
      if (&key != r.key || &value != r.value) return false;
      ++i;
    }
  }
  for (size_t i = 0; i < mapOf_.size(); ++i) {
    if (held.metrics[i].Labels.get() != &labels.maps[mapOf_[i]]) return false;
  }
  return true;
}

// ---- LabelBlock, FamilyBlock ----------------------------------------------------

LabelBlock::LabelBlock(LabelPlan& plan) {
  plan.Acquire();
  refs.assign(plan.refs_.begin(), plan.refs_.end());
  plan.refs_.clear();
  plan.acquired_ = false;
  maps.reserve(plan.maps_.size());
  for (const LabelPlan::Map& m : plan.maps_) {
    maps.emplace_back(std::span<const LabelMap::Ref>(refs.data(), m.shared),
                      std::span<const LabelMap::Ref>(refs.data() + m.then, m.size - m.shared));
  }
}

std::shared_ptr<const FamilyBlock> MakeFamilyBlock(const std::vector<Family>& families, const SharedName& type,
                                                   std::shared_ptr<const LabelBlock> labels,
                                                   const std::vector<uint32_t>& mapOf) {
  auto block = std::make_shared<FamilyBlock>();
  block->fams.reserve(families.size());
  block->metrics.reserve(mapOf.size());  // at its size: the lists are views of it
  const uint32_t* nextMap = mapOf.data();
  for (const Family& f : families) {
    ZRMetricsFam& z = block->fams.emplace_back();
    z.Type = type;
    z.Name = f.Name;
    const size_t first = block->metrics.size();
    for (const Metric& m : f.Metrics) {
      if (!Even(m)) {
        (void)log::Errorf("Could not retrieve the labels for %s: %v", z.Name.str(),
                          util::MakeError("LabelKeys and LabelValues not same size"));
        continue;
      }
      const LabelMap& map = labels->maps[*nextMap++];
      block->metrics.push_back(ZRMetric{std::shared_ptr<const LabelMap>(labels, &map), m.Value});
    }
    z.ListMetrics = MetricList::View(block->metrics.data() + first, block->metrics.size() - first);
  }
  block->labels = std::move(labels);
  return block;
}

}  // namespace kelvane::kubestatemetrics::store
