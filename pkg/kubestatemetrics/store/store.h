// The metrics store: the families of every object of one kind (and
// namespace), generated when the object changes and kept under its UID;
// a reflector writes to it, the check reads it with Push.
//
//   store::MetricsStore s(generate, "*v1.Pod");
//   (void)s.Add(podObject);
//   auto fams = s.Push(store::AllowAllFamilies, store::AllowAllMetrics);
//   for (const auto& f : fams["kube_pod_status_phase"]) ...
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/kubestatemetrics/ksm.h"
#include "pkg/kubestatemetrics/reflector.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::kubestatemetrics::store {

// A metric's labels, key to value; read-only once made, shared. A map made
// by the store refers to texts it does not own: its keys and values, each
// text held once for the process for as long as a map of any store refers
// to it (what keeps the map alive keeps its texts). Its entries are two
// runs, one after the other: the metrics of an object mostly begin with the
// same entries (the object's own labels), which the object's maps share,
// then a run of the metric's own; metrics of an object with the same
// labels share one map (see blocks.h). A map made from entries owns them.
class LabelMap {
 public:
  using Entry = std::pair<std::string, std::string>;
  struct Ref {
    const std::string* key;
    const std::string* value;
  };
  LabelMap() = default;
  explicit LabelMap(std::vector<Entry> e) : owned_(new Owned{std::move(e), {}}), thenN_(kOwned) {
    owned_->refs.reserve(owned_->entries.size());
    for (const auto& [k, v] : owned_->entries) owned_->refs.push_back({&k, &v});
    first_ = owned_->refs.data();
    n_ = static_cast<uint32_t>(owned_->refs.size());
  }
  // Entries and texts that outlive the map: those of `first`, then those
  // of `then`.
  explicit LabelMap(std::span<const Ref> first, std::span<const Ref> then = {})
      : first_(first.data()), then_(then.data()), n_(static_cast<uint32_t>(first.size())),
        thenN_(static_cast<uint32_t>(then.size())) {
    if (n_ == 0) {
      first_ = then_;
      n_ = std::exchange(thenN_, 0);
    }
  }
  LabelMap(LabelMap&& o) noexcept
      : first_(std::exchange(o.first_, nullptr)), then_(std::exchange(o.then_, nullptr)),
        n_(std::exchange(o.n_, 0)), thenN_(std::exchange(o.thenN_, 0)) {}
  LabelMap& operator=(LabelMap&& o) noexcept {
    if (this != &o) {
      this->~LabelMap();
      new (this) LabelMap(std::move(o));
    }
    return *this;
  }
  ~LabelMap() {
    if (thenN_ == kOwned) delete owned_;
  }

  // The value of a key, or null (the first entry of that key).
  const std::string* Find(std::string_view key) const {
    if (const std::string* v = FindIn(first_, n_, key)) return v;
    return hasThen() ? FindIn(then_, thenN_, key) : nullptr;
  }
  bool Has(std::string_view key) const { return Find(key) != nullptr; }
  size_t size() const { return n_ + (hasThen() ? thenN_ : 0); }
  bool empty() const { return n_ == 0; }
  // The first run of entries.
  const Ref* data() const { return first_; }

  // Walks the entries as (key, value) pairs of references.
  class const_iterator {
   public:
    using value_type = std::pair<const std::string&, const std::string&>;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    const_iterator(const Ref* p, const Ref* jumpAt, const Ref* jumpTo) : p_(p), jumpAt_(jumpAt), jumpTo_(jumpTo) {}
    value_type operator*() const { return {*p_->key, *p_->value}; }
    const_iterator& operator++() {
      if (++p_ == jumpAt_) p_ = jumpTo_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator t = *this;
      ++*this;
      return t;
    }
    bool operator==(const const_iterator& o) const { return p_ == o.p_; }

   private:
    const Ref* p_ = nullptr;
    const Ref* jumpAt_ = nullptr;  // the end of the first run, when a second follows
    const Ref* jumpTo_ = nullptr;
  };
  const_iterator begin() const {
    return hasThen() ? const_iterator(first_, first_ + n_, then_) : const_iterator(first_, nullptr, nullptr);
  }
  const_iterator end() const {
    return hasThen() ? const_iterator(then_ + thenN_, nullptr, nullptr) : const_iterator(first_ + n_, nullptr, nullptr);
  }

 private:
  struct Owned {
    std::vector<Entry> entries;
    std::vector<Ref> refs;
  };
  static constexpr uint32_t kOwned = UINT32_MAX;  // thenN_ of a map that owns its entries
  static const std::string* FindIn(const Ref* refs, uint32_t n, std::string_view key) {
    for (const Ref* r = refs; r != refs + n; ++r) {
      const std::string& k = *r->key;
      // Keys of one length often differ in their first character.
      if (k.size() == key.size() && (key.empty() || k[0] == key[0]) && k == key) return r->value;
    }
    return nullptr;
  }
  bool hasThen() const { return thenN_ != 0 && thenN_ != kOwned; }

  const Ref* first_ = nullptr;
  union {
    const Ref* then_ = nullptr;  // the second run
    Owned* owned_;               // what a map made from entries holds (thenN_ == kOwned)
  };
  uint32_t n_ = 0;
  uint32_t thenN_ = 0;
};

// The one copy of a family's name or a store's type for the whole process
// (names are few: the generators' families).
const std::string& InternName(std::string_view name);

// A text of the few a store repeats in every object (a family's name, its
// type), held once for the process: read as the text, copied as a pointer.
class SharedName {
 public:
  SharedName() : text_(Empty()) {}
  explicit SharedName(std::string_view text) : text_(&InternName(text)) {}
  SharedName& operator=(std::string_view text) {
    text_ = &InternName(text);
    return *this;
  }
  operator const std::string&() const { return *text_; }  // NOLINT: read as the text
  const std::string& str() const { return *text_; }
  friend bool operator==(const SharedName& a, const SharedName& b) { return a.text_ == b.text_; }
  friend bool operator==(const SharedName& a, std::string_view b) { return *a.text_ == b; }

 private:
  static const std::string* Empty() {
    static const std::string* empty = &InternName({});
    return empty;
  }
  const std::string* text_;
};

struct ZRMetric {
  std::shared_ptr<const LabelMap> Labels;
  double Val = 0;
};

// A family's metrics, read as a vector of them. The lists of an object's
// families in a store lie in one array the store holds with the families;
// a list made otherwise, or copied, owns its metrics.
class MetricList {
 public:
  MetricList() = default;
  MetricList(std::initializer_list<ZRMetric> metrics) {
    reserve(metrics.size());
    for (const ZRMetric& m : metrics) push_back(m);
  }
  MetricList(std::vector<ZRMetric> metrics) {  // NOLINT: made from a vector as from a list
    reserve(metrics.size());
    for (ZRMetric& m : metrics) push_back(std::move(m));
  }
  MetricList(const MetricList& o) {
    reserve(o.size());
    for (const ZRMetric& m : o) push_back(m);
  }
  MetricList(MetricList&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), cap_(std::exchange(o.cap_, 0)) {}
  MetricList& operator=(MetricList o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(cap_, o.cap_);
    return *this;
  }
  ~MetricList() {
    if (cap_ == kView) return;
    std::destroy_n(data_, size_);
    if (data_ != nullptr) std::allocator<ZRMetric>().deallocate(data_, cap_);
  }
  // The `n` metrics at `data`, which outlive the list (the store's).
  static MetricList View(ZRMetric* data, size_t n) {
    MetricList l;
    l.data_ = data;
    l.size_ = static_cast<uint32_t>(n);
    l.cap_ = kView;
    return l;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  ZRMetric* data() { return data_; }
  const ZRMetric* data() const { return data_; }
  ZRMetric* begin() { return data_; }
  ZRMetric* end() { return data_ + size_; }
  const ZRMetric* begin() const { return data_; }
  const ZRMetric* end() const { return data_ + size_; }
  ZRMetric& operator[](size_t i) { return data_[i]; }
  const ZRMetric& operator[](size_t i) const { return data_[i]; }
  ZRMetric& at(size_t i) { return i < size_ ? data_[i] : OutOfRange(); }
  const ZRMetric& at(size_t i) const { return i < size_ ? data_[i] : OutOfRange(); }
  ZRMetric& front() { return data_[0]; }
  const ZRMetric& front() const { return data_[0]; }
  ZRMetric& back() { return data_[size_ - 1]; }
  const ZRMetric& back() const { return data_[size_ - 1]; }

  void reserve(size_t n) {
    if (cap_ != kView && n <= cap_) return;
    const size_t cap = std::max(n, static_cast<size_t>(size_));
    ZRMetric* to = std::allocator<ZRMetric>().allocate(cap);
    if (cap_ == kView) {
      std::uninitialized_copy_n(data_, size_, to);
    } else {
      std::uninitialized_move_n(data_, size_, to);
      std::destroy_n(data_, size_);
      if (data_ != nullptr) std::allocator<ZRMetric>().deallocate(data_, cap_);
    }
    data_ = to;
    cap_ = static_cast<uint32_t>(cap);
  }
  void push_back(const ZRMetric& m) { emplace_back(m); }
  void push_back(ZRMetric&& m) { emplace_back(std::move(m)); }
  template <class... A>
  ZRMetric& emplace_back(A&&... a) {
    if (cap_ == kView || size_ == cap_) {
      ZRMetric made(std::forward<A>(a)...);  // `a` may be one of the list's
      reserve(size_ == 0 ? 1 : 2 * static_cast<size_t>(size_));
      return *std::construct_at(data_ + size_++, std::move(made));
    }
    return *std::construct_at(data_ + size_++, std::forward<A>(a)...);
  }
  void clear() {
    if (cap_ == kView) {
      *this = MetricList();
      return;
    }
    std::destroy_n(data_, size_);
    size_ = 0;
  }

 private:
  static constexpr uint32_t kView = UINT32_MAX;  // cap_ of a list that does not own its metrics
  [[noreturn]] static ZRMetric& OutOfRange() { throw std::out_of_range("MetricList::at"); }
  ZRMetric* data_ = nullptr;
  uint32_t size_ = 0;
  uint32_t cap_ = 0;
};

struct ZRMetricsFam {
  SharedName Type;
  SharedName Name;
  MetricList ListMetrics;
};

using FamilyAllow = std::function<bool(const ZRMetricsFam&)>;
using MetricAllow = std::function<bool(const ZRMetric&)>;
inline const FamilyAllow AllowAllFamilies = [](const ZRMetricsFam&) { return true; };
inline const MetricAllow AllowAllMetrics = [](const ZRMetric&) { return true; };

using PushResult = std::unordered_map<std::string, std::vector<ZRMetricsFam>>;

// An object's families as a store holds them (blocks.h).
struct FamilyBlock;

// Push's grouping without the copies: the objects' family lists as the
// store held them (read-only, kept alive by `held`), and by name each
// object's family of that name, in the order Push gives (the same names
// in the same order, the same families in each).
struct SharedPushResult {
  std::vector<std::shared_ptr<const std::vector<ZRMetricsFam>>> held;
  std::unordered_map<std::string, std::vector<const ZRMetricsFam*>> families;
};

class MetricsStore final : public ReflectorStore {
 public:
  MetricsStore(GenerateMetricsFunc generate, std::string metricsType)
      : generateMetricsFunc_(std::move(generate)), MetricsType(std::move(metricsType)) {}

  util::Error Add(const Object& obj) override;
  util::Error Update(const Object& obj) override { return Add(obj); }
  util::Error Delete(const Object& obj) override;
  // Empties the store, then adds every object, up to the first that
  // cannot be added (its error is returned).
  util::Error Replace(const std::vector<Object>& objs, const std::string& resourceVersion) override;
  util::Error Resync() override { return {}; }
  // A list page by page: the objects of the pages replace what is held
  // under their UIDs as they come; at the end the objects the list did
  // not hold are gone (as after Replace with all of them). Until then the
  // store keeps what it held: at most a page is held beside it. The first
  // object that cannot be added ends the adding; EndList returns its error.
  void BeginList() override;
  void ListedPage(std::vector<Object>&& page) override;
  util::Error EndList(const std::string& resourceVersion) override;
  std::vector<Object> List() const { return {}; }
  std::vector<std::string> ListKeys() const { return {}; }

  // The families the filter keeps, grouped by name, each with the metrics
  // the metric filter keeps. A family filter reads the family's name only:
  // it is asked once for a run of families of one name at one position.
  PushResult Push(const FamilyAllow& familyFilter, const MetricAllow& metricFilter) const;
  // The same families as Push without a metric filter, shared rather than
  // copied: a reader that only reads them need not copy every list.
  SharedPushResult PushShared(const FamilyAllow& familyFilter) const;
  // Objects held (tests, benchmarks).
  size_t Len() const;

 private:
  mutable util::SharedMutex mutex_;
  // An object's families; `canonical` when their names are names_, one
  // by one (the generators give every object the same families in the
  // same order), so that a reader need not read each family's name.
  struct Held {
    std::string uid;
    std::shared_ptr<const FamilyBlock> block;
    bool canonical = false;
    uint64_t list = 0;  // the list it was last added in (list_ when added since)
  };
  // The objects in the order they came: a walk gives them in the same
  // order from one to the next, whatever else comes, so that a reader that
  // keeps what it made of each object's families in its walk's order
  // finds it in its place. One that goes takes the last one's place (the
  // others keep theirs).
  std::vector<Held> metrics_ GUARDED_BY(mutex_);
  std::unordered_map<std::string, uint32_t> places_ GUARDED_BY(mutex_);  // by UID, in metrics_
  // Drops the object at `place`, the last one moved there; returns its
  // families (to be freed outside the lock).
  std::shared_ptr<const FamilyBlock> dropAt(size_t place) REQUIRES(mutex_);
  // The families held under a UID, or null.
  std::shared_ptr<const FamilyBlock> heldBlock(const std::string& uid) const;
  // Holds `block` under `uid`, in place of what it held.
  void keep(const std::string& uid, std::shared_ptr<const FamilyBlock> block);
  // Adds an object of the list under way, unless an earlier one failed.
  void addListed(const Object& o);
  // Push's and PushShared's walk (under the reader lock).
  template <class Dst, class ObjectFn, class ListFn, class AddFn>
  void groupByName(const FamilyAllow& familyFilter, ObjectFn&& object, ListFn&& list, AddFn&& add) const
      REQUIRES_SHARED(mutex_);
  // The list under way, or the last one; the first error of its adding.
  uint64_t list_ GUARDED_BY(mutex_) = 0;
  util::Error listError_;
  bool listing_ = false;  // objects are being added from a list
  // The family names of the first object added.
  std::vector<std::string> names_ GUARDED_BY(mutex_);
  GenerateMetricsFunc generateMetricsFunc_;

 public:
  const std::string MetricsType;

 private:
  const SharedName type_{MetricsType};  // the families' Type
};

}  // namespace kelvane::kubestatemetrics::store
