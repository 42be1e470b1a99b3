#include "pkg/kubestatemetrics/store/store.h"

#include <gtest/gtest.h>

#include <set>

namespace kelvane::kubestatemetrics::store {
namespace {

// A generator that reads its families from the object: "fams" is a list of
// {"name", "metrics": [{"keys": [...], "values": [...], "v": 1}]}.
std::vector<Family> FromObject(const Object& o) {
  std::vector<Family> out;
  for (const auto& f : o.value("fams", Object::array())) {
    Family& fam = out.emplace_back();
    fam.Name = f.value("name", "");
    for (const auto& m : f.value("metrics", Object::array())) {
      Metric& mm = fam.Metrics.emplace_back();
      mm.LabelKeys = m.value("keys", std::vector<std::string>{});
      mm.LabelValues = m.value("values", std::vector<std::string>{});
      mm.Value = m.value("v", 0.0);
    }
  }
  return out;
}

Object Obj(const std::string& uid, const std::string& fams) {
  Object o = Object::parse(fams);
  o["metadata"] = {{"uid", uid}, {"name", uid}};
  return o;
}

const std::string kTwo = R"({"fams": [
  {"name": "a", "metrics": [{"keys": ["k"], "values": ["1"], "v": 1}, {"keys": ["k", "j"], "values": ["2"], "v": 1}]},
  {"name": "b", "metrics": [{"keys": ["k"], "values": ["3"], "v": 0}]}]})";

// Families "a", "b"; and "b", "a", "c".
const std::string kAB = R"({"fams": [{"name": "a", "metrics": [{"keys": ["k"], "values": ["1"], "v": 1}]},
                                      {"name": "b", "metrics": [{"keys": ["k"], "values": ["2"], "v": 1}]}]})";
const std::string kBA = R"({"fams": [{"name": "b", "metrics": [{"keys": ["k"], "values": ["3"], "v": 1}]},
                                      {"name": "a", "metrics": [{"keys": ["k"], "values": ["4"], "v": 1}]},
                                      {"name": "c", "metrics": []}]})";

TEST(MetricsStoreTest, AddSkipsMetricsWithUnevenLabelsAndUpdateReplacesAll) {
  MetricsStore s(FromObject, "*v1.Pod");
  ASSERT_FALSE(s.Add(Obj("u1", kTwo)));
  auto out = s.Push(AllowAllFamilies, AllowAllMetrics);
  ASSERT_EQ(out["a"].size(), 1u);
  ASSERT_EQ(out["a"][0].ListMetrics.size(), 1u);  // the uneven one is left out
  EXPECT_EQ(*out["a"][0].ListMetrics[0].Labels->Find("k"), "1");
  EXPECT_EQ(out["a"][0].Type, "*v1.Pod");
  ASSERT_EQ(out["b"].size(), 1u);
  // (the labels after an uneven metric are still their own)
  EXPECT_EQ(*out["b"][0].ListMetrics.at(0).Labels->Find("k"), "3");

  ASSERT_FALSE(s.Update(Obj("u1", R"({"fams": [{"name": "b", "metrics": []}]})")));
  out = s.Push(AllowAllFamilies, AllowAllMetrics);
  EXPECT_EQ(out.count("a"), 0u);
  EXPECT_EQ(out["b"].size(), 1u);
}

TEST(MetricsStoreTest, DeleteAndReplace) {
  MetricsStore s(FromObject, "t");
  EXPECT_FALSE(s.Delete(Obj("never", "{}")));
  ASSERT_FALSE(s.Add(Obj("u1", kTwo)));
  ASSERT_FALSE(s.Add(Obj("u2", kTwo)));
  EXPECT_EQ(s.Push(AllowAllFamilies, AllowAllMetrics)["a"].size(), 2u);
  ASSERT_FALSE(s.Delete(Obj("u1", "{}")));
  EXPECT_EQ(s.Len(), 1u);
  ASSERT_FALSE(s.Replace({}, "1"));
  EXPECT_TRUE(s.Push(AllowAllFamilies, AllowAllMetrics).empty());

  // An object without metadata ends the replacement with its error: the
  // ones before it are stored, the ones after it are not.
  std::vector<Object> list{Obj("u1", kTwo), Object::parse(R"({"fams": []})"), Obj("u3", kTwo), Obj("u4", kTwo)};
  EXPECT_TRUE(s.Replace(list, "2"));
  EXPECT_EQ(s.Len(), 1u);
  EXPECT_TRUE(s.Add(Object::parse("{}")));
}

TEST(MetricsStoreTest, AnObjectsMetricsShareTheirTextsAndKeepThemAlive) {
  MetricsStore s(FromObject, "t");
  ASSERT_FALSE(s.Add(Obj("u1", R"({"fams": [
    {"name": "a", "metrics": [{"keys": ["namespace", "pod"], "values": ["team-a", "web-5d8f7c9b4-x0001"], "v": 1}]},
    {"name": "b", "metrics": [{"keys": ["pod", "namespace", "phase"],
                               "values": ["web-5d8f7c9b4-x0001", "team-a", "Running"], "v": 2}]}]})")));
  ZRMetric a, b;
  {
    auto out = s.Push(AllowAllFamilies, AllowAllMetrics);
    a = out["a"].at(0).ListMetrics.at(0);
    b = out["b"].at(0).ListMetrics.at(0);
  }
  EXPECT_EQ(a.Labels->Find("pod"), b.Labels->Find("pod"));  // one text for both
  EXPECT_EQ(a.Labels->Find("namespace"), b.Labels->Find("namespace"));
  ASSERT_FALSE(s.Delete(Obj("u1", "{}")));
  // A metric handed out keeps its labels after the object is gone.
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& [k, v] : *b.Labels) got.emplace_back(k, v);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"pod", "web-5d8f7c9b4-x0001"}, {"namespace", "team-a"}, {"phase", "Running"}}));
  EXPECT_EQ(*a.Labels->Find("namespace"), "team-a");
  EXPECT_EQ(&InternLabelKey("pod"), &InternLabelKey(std::string("pod")));
}

TEST(MetricsStoreTest, AListPageByPageKeepsTheStoreUntilItEnds) {
  MetricsStore s(FromObject, "t");
  for (const char* u : {"u1", "u2", "u3"}) ASSERT_FALSE(s.Add(Obj(u, kAB)));
  s.BeginList();
  s.ListedPage({Obj("u2", kBA), Obj("u4", kAB)});
  // Mid-list: what is not listed yet is still there, the listed is new.
  EXPECT_EQ(s.Len(), 4u);
  EXPECT_EQ(s.Push(AllowAllFamilies, AllowAllMetrics)["c"].size(), 1u);
  s.ListedPage({Obj("u3", kAB)});
  ASSERT_FALSE(s.EndList("7"));
  // u1 was not in the list: gone.
  EXPECT_EQ(s.Len(), 3u);
  EXPECT_EQ(s.Push(AllowAllFamilies, AllowAllMetrics)["a"].size(), 3u);

  // A list that fails before its end leaves what it had added and the rest.
  s.BeginList();
  s.ListedPage({Obj("u5", kAB)});
  EXPECT_EQ(s.Len(), 4u);
  // The next whole list settles it.
  s.BeginList();
  s.ListedPage({Obj("u5", kAB)});
  ASSERT_FALSE(s.EndList("9"));
  EXPECT_EQ(s.Len(), 1u);
}

TEST(MetricsStoreTest, PushFiltersAndSharesLabelMaps) {
  MetricsStore s(FromObject, "t");
  ASSERT_FALSE(s.Add(Obj("u1", kTwo)));
  ASSERT_FALSE(s.Add(Obj("u2", kTwo)));
  auto none = s.Push(AllowAllFamilies, [](const ZRMetric&) { return false; });
  ASSERT_EQ(none.size(), 2u);
  EXPECT_EQ(none["a"].size(), 2u);
  EXPECT_TRUE(none["a"][0].ListMetrics.empty());
  EXPECT_TRUE(s.Push([](const ZRMetricsFam&) { return false; }, AllowAllMetrics).empty());

  auto ones = s.Push([](const ZRMetricsFam& f) { return f.Name == "a"; }, [](const ZRMetric& m) { return m.Val == 1; });
  EXPECT_EQ(ones.size(), 1u);
  auto a = s.Push(AllowAllFamilies, AllowAllMetrics);
  auto b = s.Push(AllowAllFamilies, AllowAllMetrics);
  // The same object's label map in both results, and its list stays whole
  // while the store changes.
  const auto* first = a["a"][0].ListMetrics[0].Labels.get();
  bool shared = false;
  for (const auto& f : b["a"]) shared |= f.ListMetrics[0].Labels.get() == first;
  EXPECT_TRUE(shared);
  ASSERT_FALSE(s.Replace({}, ""));
  EXPECT_EQ(*a["a"][0].ListMetrics[0].Labels->Find("k"), "1");
}

TEST(MetricsStoreTest, PushGroupsFamiliesWhateverTheirOrderInEachObject) {
  MetricsStore s(FromObject, "t");
  const std::string& ab = kAB;
  const std::string& ba = kBA;
  for (int i = 0; i < 6; ++i) ASSERT_FALSE(s.Add(Obj("u" + std::to_string(i), i % 2 ? ba : ab)));
  auto out = s.Push(AllowAllFamilies, AllowAllMetrics);
  ASSERT_EQ(out.size(), 3u);
  for (const char* name : {"a", "b"}) {
    ASSERT_EQ(out[name].size(), 6u) << name;
    for (const auto& f : out[name]) EXPECT_EQ(f.Name, name);
  }
  std::multiset<std::string> values;
  for (const auto& f : out["a"]) values.insert(*f.ListMetrics.at(0).Labels->Find("k"));
  EXPECT_EQ(values, (std::multiset<std::string>{"1", "1", "1", "4", "4", "4"}));
  EXPECT_EQ(out["c"].size(), 3u);
}

TEST(MetricsStoreTest, PushSharedGroupsAsPushDoesWithoutCopies) {
  MetricsStore s(FromObject, "t");
  const std::string& ab = kAB;
  // Objects whose families come in another order, or in other numbers,
  // than the first object's.
  const std::string& ba = kBA;
  const std::string a = R"({"fams": [{"name": "a", "metrics": [{"keys": ["k"], "values": ["5"], "v": 1}]}]})";
  for (int i = 0; i < 9; ++i) ASSERT_FALSE(s.Add(Obj("u" + std::to_string(i), i % 3 == 0 ? ab : i % 3 == 1 ? ba : a)));
  for (const FamilyAllow& filter :
       {AllowAllFamilies, FamilyAllow([](const ZRMetricsFam& f) { return f.Name != "b"; })}) {
    const PushResult copied = s.Push(filter, AllowAllMetrics);
    const SharedPushResult shared = s.PushShared(filter);
    EXPECT_EQ(shared.held.size(), 9u);
    ASSERT_EQ(shared.families.size(), copied.size());
    auto c = copied.begin();
    for (auto it = shared.families.begin(); it != shared.families.end(); ++it, ++c) {
      ASSERT_EQ(it->first, c->first);  // the same names in the same order
      ASSERT_EQ(it->second.size(), c->second.size()) << it->first;
      for (size_t i = 0; i < it->second.size(); ++i) {
        const ZRMetricsFam& f = *it->second[i];
        EXPECT_EQ(f.Name, it->first);
        ASSERT_EQ(f.ListMetrics.size(), c->second[i].ListMetrics.size());
        for (size_t m = 0; m < f.ListMetrics.size(); ++m) {
          EXPECT_EQ(f.ListMetrics[m].Labels, c->second[i].ListMetrics[m].Labels);
          EXPECT_EQ(f.ListMetrics[m].Val, c->second[i].ListMetrics[m].Val);
        }
      }
    }
  }
  // What it holds outlives the store's change.
  SharedPushResult held = s.PushShared(AllowAllFamilies);
  ASSERT_FALSE(s.Replace({}, ""));
  ASSERT_EQ(held.families["a"].size(), 9u);
  EXPECT_TRUE(held.families["a"][0]->ListMetrics.at(0).Labels->Has("k"));
}

}  // namespace
}  // namespace kelvane::kubestatemetrics::store
