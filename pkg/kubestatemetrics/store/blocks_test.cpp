#include "pkg/kubestatemetrics/store/blocks.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kelvane::kubestatemetrics::store {
namespace {

using Labels = std::vector<std::pair<std::string, std::string>>;

// One family "f" of a metric per label list.
std::vector<Family> Families(const std::vector<Labels>& metrics) {
  std::vector<Family> out(1);
  out[0].Name = "f";
  for (const Labels& labels : metrics) {
    Metric& m = out[0].Metrics.emplace_back();
    for (const auto& [k, v] : labels) {
      m.LabelKeys.push_back(k);
      m.LabelValues.push_back(v);
    }
  }
  return out;
}

Labels Read(const LabelMap& m) {
  Labels out;
  for (const auto& [k, v] : m) out.emplace_back(k, v);
  return out;
}

// The metrics' maps: one per distinct list of labels, the maps that begin
// with the object's labels (those of the first labelled metric) holding
// those entries once, every text once; the texts go with the block.
TEST(LabelPlanTest, MapsShareTheObjectsLabelsAndTheirTexts) {
  const std::vector<Labels> metrics{
      {{"namespace", "ns"}, {"pod", "p"}},
      {{"namespace", "ns"}, {"pod", "p"}, {"container", "app"}},
      {{"namespace", "ns"}, {"pod", "p"}},
      {{"namespace", "ns"}, {"pod", "p"}, {"container", "app"}, {"phase", "Running"}},
      {{"namespace", "other"}, {"pod", "p"}, {"container", "app"}},
      {{"namespace", "ns"}, {"container", "app"}},
      {},
  };
  const size_t textsBefore = LabelTexts::Get().size();
  {
    std::vector<Family> families = Families(metrics);
    LabelPlan plan(families);
    const std::vector<uint32_t>& mapOf = plan.mapOf();
    ASSERT_EQ(mapOf.size(), metrics.size());
    for (size_t i = 0; i < metrics.size(); ++i) {
      for (size_t j = i + 1; j < metrics.size(); ++j) {
        EXPECT_EQ(mapOf[i] == mapOf[j], metrics[i] == metrics[j]) << i << " and " << j;
      }
    }

    plan.Acquire();
    auto block = std::make_shared<LabelBlock>(plan);
    EXPECT_TRUE(plan.refs().empty());  // taken over by the block
    const auto map = [&](size_t metric) -> const LabelMap& { return block->maps[mapOf[metric]]; };
    for (size_t i = 0; i < metrics.size(); ++i) EXPECT_EQ(Read(map(i)), metrics[i]) << i;
    // The maps that begin with the object's labels begin with the same
    // entries; one of other labels has its own.
    for (size_t i : {1, 3, 5}) EXPECT_EQ(map(i).data(), map(0).data()) << i;
    EXPECT_NE(map(4).data(), map(0).data());
    // A text once for every map.
    for (size_t i : {1, 3, 4}) EXPECT_EQ(map(i).Find("pod"), map(0).Find("pod")) << i;
    for (size_t i : {3, 4, 5}) EXPECT_EQ(map(i).Find("container"), map(1).Find("container")) << i;
    EXPECT_EQ(LabelTexts::Get().size(), textsBefore + 9);  // 4 keys, 5 values
  }
  EXPECT_EQ(LabelTexts::Get().size(), textsBefore);
}

// An object made again of the same labels has the maps it holds; of other
// labels (a value changed, a metric more), it has not.
TEST(LabelPlanTest, SameAsTellsAnObjectWhoseLabelsAreAsTheyWere) {
  const std::vector<Labels> was{{{"namespace", "ns"}, {"pod", "p"}}, {{"namespace", "ns"}, {"pod", "p"}, {"c", "x"}}};
  std::vector<Family> families = Families(was);
  LabelPlan first(families);
  auto held = MakeFamilyBlock(families, SharedName("t"), std::make_shared<LabelBlock>(first), first.mapOf());

  struct Case {
    std::vector<Labels> now;
    bool same;
  } cases[] = {
      {was, true},
      {{{{"namespace", "ns"}, {"pod", "p"}}, {{"namespace", "ns"}, {"pod", "p"}, {"c", "y"}}}, false},
      {{{{"namespace", "ns"}, {"pod", "p"}}, {{"namespace", "ns"}, {"pod", "p"}}}, false},
      {{was[0], was[1], was[1]}, false},
  };
  for (const Case& c : cases) {
    std::vector<Family> again = Families(c.now);
    LabelPlan plan(again);
    plan.Acquire();
    EXPECT_EQ(plan.SameAs(*held), c.same);
  }
  ASSERT_EQ(held->fams.size(), 1u);
  EXPECT_EQ(held->fams[0].Name, "f");
  EXPECT_EQ(held->fams[0].Type, "t");
  ASSERT_EQ(held->fams[0].ListMetrics.size(), 2u);
  EXPECT_EQ(Read(*held->fams[0].ListMetrics[1].Labels), was[1]);
}

// A label key or value is held while a map of any store refers to it, and
// goes with the last: keys that come and go with the cluster's objects do
// not pile up.
TEST(LabelTextsTest, KeysAndValuesGoWithTheLastMapThatHoldsThem) {
  auto generate = [](const Object& o) {
    std::vector<Family> out(1);
    out[0].Name = "kube_pod_labels";
    Metric& m = out[0].Metrics.emplace_back();
    m.LabelKeys = {"namespace", "label_" + o["metadata"]["name"].get<std::string>()};
    m.LabelValues = {"churn-ns", "v-" + o["metadata"]["name"].get<std::string>()};
    return out;
  };
  auto object = [](const std::string& name) { return Object{{"metadata", {{"uid", "uid-" + name}, {"name", name}}}}; };
  const size_t before = LabelTexts::Get().size();
  MetricsStore a(generate, "*v1.Pod");
  MetricsStore b(generate, "*v1.Pod");
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(a.Add(object("churn-" + std::to_string(i))));
  ASSERT_FALSE(b.Add(object("churn-0")));
  // "namespace", "churn-ns", and a key and a value per object.
  EXPECT_EQ(LabelTexts::Get().size(), before + 2 + 2 * 50);

  // The metric of an object b does not hold.
  ZRMetric kept;
  {
    PushResult pushed = a.Push(AllowAllFamilies, AllowAllMetrics);
    for (const auto& f : pushed["kube_pod_labels"]) {
      if (f.ListMetrics.at(0).Labels->Has("label_churn-7")) kept = f.ListMetrics.at(0);
    }
  }
  ASSERT_TRUE(kept.Labels);
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(a.Delete(object("churn-" + std::to_string(i))));
  // What b holds, and the metric handed out.
  EXPECT_EQ(LabelTexts::Get().size(), before + 2 + 2 * 2);
  ASSERT_FALSE(b.Delete(object("churn-0")));
  EXPECT_EQ(LabelTexts::Get().size(), before + 2 + 2);
  EXPECT_EQ(*kept.Labels->Find("namespace"), "churn-ns");
  kept = {};
  EXPECT_EQ(LabelTexts::Get().size(), before);
}

}  // namespace
}  // namespace kelvane::kubestatemetrics::store
