// What a metrics store keeps of one object, and how it is made from the
// families a generator gives (MetricsStore::Add):
//
//   LabelPlan plan(families);          // the label maps the metrics need
//   plan.Acquire();                    // their texts, the pool's
//   auto labels = held && plan.SameAs(*held) ? held->labels : std::make_shared<LabelBlock>(plan);
//   auto block = MakeFamilyBlock(families, type, labels, plan.mapOf());
//
// An object's label maps lie in one LabelBlock: the entries of its first
// labelled map (the object's own labels, with which most of its metrics'
// maps begin), which the other maps share as far as theirs begin the same,
// then the rest of each map's (once for maps whose rest is the same);
// metrics of the same labels share one map. Its families and their
// metrics lie in one FamilyBlock, which holds the label block.
//
// The texts of the entries (label keys and values) are LabelTexts', each
// held once for the process while an entry of any store refers to it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pkg/kubestatemetrics/ksm.h"
#include "pkg/kubestatemetrics/store/store.h"

namespace kelvane::kubestatemetrics::store {

// The label keys and values of every store's maps, each text once for the
// process (the objects of a cluster repeat their keys, namespaces, nodes,
// containers, images, phases...), counted by the entries that refer to it
// and freed with the last. Safe for concurrent use.
class LabelTexts {
 public:
  static LabelTexts& Get();

  // A text an object's entries will refer to: where the caller has it
  // (taken when the pool has none), the number of entries, and the pool's
  // text once acquired.
  struct Use {
    std::string* text;
    uint32_t entries = 0;
    const std::string* pooled = nullptr;
  };
  // Sets each use's pooled text, counting its entries.
  void Acquire(std::span<Use> uses);
  // Lets go of the entries' keys and values.
  void Release(std::span<const LabelMap::Ref> refs);
  // Texts held.
  size_t size() const;

 private:
  struct Impl;
  LabelTexts();
  Impl& impl_;
};

struct FamilyBlock;

// The label maps of one object's metrics (metrics whose keys and values
// differ in number left out), worked out from its families: which entries
// are kept, which map each metric gets. Once acquired, its entries hold
// their texts until it goes or a LabelBlock takes them.
class LabelPlan {
 public:
  // A map: the first `shared` entries of the kept ones, then those from
  // `then` on, `size` in all.
  struct Map {
    uint32_t shared, then, size;
  };

  // The texts of the entries are the first of each in `families`, until
  // Acquire (which may take them from there).
  explicit LabelPlan(std::vector<Family>& families);
  LabelPlan(const LabelPlan&) = delete;
  LabelPlan& operator=(const LabelPlan&) = delete;
  ~LabelPlan();

  // The entries' texts become the pool's.
  void Acquire();
  // Whether `held` (of a plan acquired) holds the maps of this one, for
  // its metrics one by one.
  bool SameAs(const FamilyBlock& held) const;

  std::span<const LabelMap::Ref> refs() const { return refs_; }
  const std::vector<Map>& maps() const { return maps_; }
  // Each metric's map, in the families' order.
  const std::vector<uint32_t>& mapOf() const { return mapOf_; }

 private:
  friend struct LabelBlock;
  std::vector<LabelMap::Ref> refs_;
  std::vector<Map> maps_;
  std::vector<uint32_t> mapOf_;
  bool acquired_ = false;
};

// An object's label maps and their entries (see the top of the file). The
// metrics hold it through their maps; it holds no metric.
struct LabelBlock {
  std::vector<LabelMap::Ref> refs;  // made once, at its size: the maps point into it
  std::vector<LabelMap> maps;
  // The maps of an acquired plan, whose entries it takes over.
  explicit LabelBlock(LabelPlan& plan);
  LabelBlock(const LabelBlock&) = delete;
  LabelBlock& operator=(const LabelBlock&) = delete;
  ~LabelBlock() { LabelTexts::Get().Release(refs); }
};

// An object's families; their metrics' lists are views of `metrics`.
struct FamilyBlock {
  std::vector<ZRMetricsFam> fams;
  std::vector<ZRMetric> metrics;  // made once, at its size
  std::shared_ptr<const LabelBlock> labels;
};

// The families of `families` (of type `type`), each metric's labels the
// map of `labels` that `mapOf` gives, in turn (metrics whose keys and
// values differ in number are logged and left out).
std::shared_ptr<const FamilyBlock> MakeFamilyBlock(const std::vector<Family>& families, const SharedName& type,
                                                   std::shared_ptr<const LabelBlock> labels,
                                                   const std::vector<uint32_t>& mapOf);

}  // namespace kelvane::kubestatemetrics::store
