#include "pkg/kubestatemetrics/store/store.h"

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

}  // namespace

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
  auto list = std::make_shared<std::vector<ZRMetricsFam>>();
  list->reserve(families.size());
  for (const auto& f : families) {
    ZRMetricsFam& z = list->emplace_back();
    z.Type = MetricsType;
    z.extract(f);
  }
  std::shared_ptr<const std::vector<ZRMetricsFam>> old;
  {
    util::WriterLock lock(mutex_);
    if (names_.empty()) {
      names_.reserve(list->size());
      for (const auto& f : *list) names_.push_back(f.Name);
    }
    bool canonical = list->size() == names_.size();
    for (size_t i = 0; canonical && i < list->size(); ++i) canonical = (*list)[i].Name == names_[i];
    auto& slot = metrics_[*uid];
    old = std::move(slot.fams);
    slot.fams = std::move(list);
    slot.canonical = canonical;
  }
  return {};  // `old` is freed outside the lock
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

util::Error MetricsStore::Replace(const std::vector<Object>& objs, const std::string& /*resourceVersion*/) {
  decltype(metrics_) old;
  {
    util::WriterLock lock(mutex_);
    old.swap(metrics_);
  }
  old.clear();
  util::Error first;
  for (const auto& o : objs) {
    if (auto err = Add(o); err && !first) first = err;
  }
  return first;
}

PushResult MetricsStore::Push(const FamilyAllow& familyFilter, const MetricAllow& metricFilter) const {
  PushResult out;
  // Every object of a store has its families in the generator's order: the
  // family at one position nearly always has the name it had in the last
  // object, and then the same answer of the filter and the same list (no
  // lookup by name).
  struct Seen {
    const std::string* name = nullptr;
    std::vector<ZRMetricsFam>* dst = nullptr;  // null: filtered out
  };
  std::vector<Seen> byPosition;
  util::ReaderLock lock(mutex_);
  for (const auto& [uid, held] : metrics_) {
    const auto& fams = held.fams;
    if (byPosition.size() < fams->size()) byPosition.resize(fams->size());
    for (size_t i = 0; i < fams->size(); ++i) {
      const ZRMetricsFam& f = (*fams)[i];
      Seen& seen = byPosition[i];
      // An object of the canonical names has the name its position had.
      if (seen.name == nullptr || (!(held.canonical && seen.name == &names_[i]) && *seen.name != f.Name)) {
        seen.name = held.canonical ? &names_[i] : &f.Name;
        seen.dst = familyFilter(f) ? &out[f.Name] : nullptr;
      }
      if (seen.dst == nullptr) continue;
      auto& dst = *seen.dst;
      ZRMetricsFam& z = dst.emplace_back();
      z.Type = f.Type;
      z.Name = f.Name;
      z.ListMetrics.reserve(f.ListMetrics.size());
      for (const auto& m : f.ListMetrics) {
        if (metricFilter(m)) z.ListMetrics.push_back(m);
      }
    }
  }
  return out;
}

SharedPushResult MetricsStore::PushShared(const FamilyAllow& familyFilter) const {
  SharedPushResult out;
  // As in Push: the filter's answer and the list by position.
  struct Seen {
    const std::string* name = nullptr;
    std::vector<const ZRMetricsFam*>* dst = nullptr;  // null: filtered out
  };
  std::vector<Seen> byPosition;
  util::ReaderLock lock(mutex_);
  out.held.reserve(metrics_.size());
  for (const auto& [uid, held] : metrics_) {
    const auto& fams = held.fams;
    out.held.push_back(fams);
    if (byPosition.size() < fams->size()) byPosition.resize(fams->size());
    for (size_t i = 0; i < fams->size(); ++i) {
      const ZRMetricsFam& f = (*fams)[i];
      Seen& seen = byPosition[i];
      if (seen.name == nullptr || (!(held.canonical && seen.name == &names_[i]) && *seen.name != f.Name)) {
        seen.name = held.canonical ? &names_[i] : &f.Name;
        if (familyFilter(f)) {
          seen.dst = &out.families[f.Name];
          if (seen.dst->empty()) seen.dst->reserve(metrics_.size());
        } else {
          seen.dst = nullptr;
        }
      }
      if (seen.dst != nullptr) seen.dst->push_back(&f);
    }
  }
  return out;
}

size_t MetricsStore::Len() const {
  util::ReaderLock lock(mutex_);
  return metrics_.size();
}

}  // namespace kelvane::kubestatemetrics::store
