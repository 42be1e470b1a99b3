#include "pkg/kubestatemetrics/store/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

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
  EXPECT_EQ(&InternName("pod"), &InternName(std::string("pod")));
}

// Maps that share entries with others (the object's own labels at their
// start, a run of the same labels after them, all of them) read as the
// metric's own labels, in their order.
TEST(MetricsStoreTest, MapsThatShareEntriesReadAsTheirOwn) {
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> metrics{
      {{}, {}},
      {{"namespace", "pod", "uid"}, {"ns", "p", "u1"}},
      {{"namespace", "pod"}, {"ns", "p"}},                                  // the start of the first
      {{"namespace", "pod", "container"}, {"ns", "p", "app"}},              // then a run of its own
      {{"namespace", "pod", "container"}, {"ns", "p", "app"}},              // the same labels
      {{"namespace", "pod", "container", "node"}, {"ns", "p", "app", "n"}},
      {{"namespace", "pod", "container"}, {"ns", "other", "app"}},          // the start differs
      {{"container"}, {"app"}},                                             // nothing of the start
      {{"namespace", "pod", "namespace"}, {"ns", "p", "again"}},            // a key twice
      {{"pod", "namespace"}, {"p", "ns"}},
      {{"namespace", "pod", "uid", "x"}, {"ns", "p", "u1"}},                // uneven: left out
      {{"namespace", "pod", "uid", "phase"}, {"ns", "p", "u1", "Running"}},
  };
  auto generate = [&](const Object&) {
    std::vector<Family> out(2);
    out[0].Name = "a";
    out[1].Name = "b";
    for (size_t i = 0; i < metrics.size(); ++i) {
      Metric& m = out[i % 2].Metrics.emplace_back();
      m.LabelKeys = metrics[i].first;
      m.LabelValues = metrics[i].second;
      m.Value = static_cast<double>(i);
    }
    return out;
  };
  MetricsStore s(generate, "t");
  ASSERT_FALSE(s.Add(Obj("u1", "{}")));
  auto out = s.Push(AllowAllFamilies, AllowAllMetrics);
  std::map<size_t, ZRMetric> byIndex;
  for (const char* name : {"a", "b"}) {
    for (const auto& m : out[name].at(0).ListMetrics) byIndex[static_cast<size_t>(m.Val)] = m;
  }
  ASSERT_EQ(byIndex.size(), metrics.size() - 1);
  for (const auto& [i, m] : byIndex) {
    const auto& [keys, values] = metrics[i];
    std::vector<std::pair<std::string, std::string>> want, got;
    for (size_t k = 0; k < keys.size(); ++k) want.emplace_back(keys[k], values[k]);
    for (const auto& [k, v] : *m.Labels) got.emplace_back(k, v);
    EXPECT_EQ(got, want) << i;
    EXPECT_EQ(m.Labels->size(), keys.size()) << i;
    EXPECT_EQ(m.Labels->empty(), keys.empty()) << i;
    for (size_t k = 0; k < keys.size(); ++k) {
      const size_t first = std::find(keys.begin(), keys.end(), keys[k]) - keys.begin();
      ASSERT_NE(m.Labels->Find(keys[k]), nullptr) << i << " " << keys[k];
      EXPECT_EQ(*m.Labels->Find(keys[k]), values[first]) << i << " " << keys[k];
    }
    EXPECT_EQ(m.Labels->Find("absent"), nullptr);
  }
  // Metrics of the same labels, in one family or two, share their map.
  EXPECT_EQ(byIndex[3].Labels.get(), byIndex[4].Labels.get());
  EXPECT_NE(byIndex[3].Labels.get(), byIndex[6].Labels.get());
}

// A label value's text is held once for every object of every store, for
// as long as a map refers to it.
TEST(MetricsStoreTest, ObjectsOfEveryStoreShareTheirValuesWhileTheyHoldThem) {
  const std::string fams = R"({"fams": [{"name": "a", "metrics": [
    {"keys": ["namespace", "node"], "values": ["team-shared", "node-shared-0001"], "v": 1}]}]})";
  MetricsStore pods(FromObject, "*v1.Pod"), services(FromObject, "*v1.Service");
  ASSERT_FALSE(pods.Add(Obj("p1", fams)));
  ASSERT_FALSE(pods.Add(Obj("p2", fams)));
  ASSERT_FALSE(services.Add(Obj("s1", fams)));
  ZRMetric held;
  std::set<const std::string*> texts;
  for (const MetricsStore* s : {&pods, &services}) {
    auto out = s->Push(AllowAllFamilies, AllowAllMetrics);
    for (const auto& f : out["a"]) {
      texts.insert(f.ListMetrics.at(0).Labels->Find("node"));
      held = f.ListMetrics.at(0);
    }
  }
  EXPECT_EQ(texts.size(), 1u);
  // The last holder keeps the text after every object is gone.
  ASSERT_FALSE(pods.Replace({}, "2"));
  ASSERT_FALSE(services.Replace({}, "2"));
  EXPECT_EQ(*held.Labels->Find("node"), "node-shared-0001");
  held = ZRMetric();
  // Gone with it; an object made since has it again.
  ASSERT_FALSE(pods.Add(Obj("p3", fams)));
  auto out = pods.Push(AllowAllFamilies, AllowAllMetrics);
  EXPECT_EQ(*out["a"].at(0).ListMetrics.at(0).Labels->Find("node"), "node-shared-0001");
}

// An object added again with the same labels (a list again, a change of
// its values only) keeps its label maps; with other labels it has others.
TEST(MetricsStoreTest, AnObjectOfTheSameLabelsKeepsItsMaps) {
  MetricsStore s(FromObject, "t");
  auto maps = [&] {
    std::vector<std::pair<const LabelMap*, double>> out;
    auto pushed = s.Push(AllowAllFamilies, AllowAllMetrics);
    for (const char* name : {"a", "b"}) {
      for (const auto& f : pushed[name]) {
        for (const auto& m : f.ListMetrics) out.emplace_back(m.Labels.get(), m.Val);
      }
    }
    return out;
  };
  ASSERT_FALSE(s.Add(Obj("u1", kTwo)));
  const auto first = maps();
  ASSERT_FALSE(s.Replace({Obj("u1", kTwo)}, "2"));
  EXPECT_EQ(maps(), first);
  const std::string otherValues = R"({"fams": [
    {"name": "a", "metrics": [{"keys": ["k"], "values": ["1"], "v": 7}]},
    {"name": "b", "metrics": [{"keys": ["k"], "values": ["3"], "v": 8}]}]})";
  ASSERT_FALSE(s.Update(Obj("u1", otherValues)));
  const auto changed = maps();
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[0], std::make_pair(first[0].first, 7.0));
  EXPECT_EQ(changed[1], std::make_pair(first[1].first, 8.0));
  const std::string otherLabels = R"({"fams": [
    {"name": "a", "metrics": [{"keys": ["k"], "values": ["1"], "v": 7}]},
    {"name": "b", "metrics": [{"keys": ["k"], "values": ["4"], "v": 8}]}]})";
  ASSERT_FALSE(s.Update(Obj("u1", otherLabels)));
  const auto relabelled = maps();
  ASSERT_EQ(relabelled.size(), 2u);
  EXPECT_NE(relabelled[1].first, first[1].first);
  auto out = s.Push(AllowAllFamilies, AllowAllMetrics);
  EXPECT_EQ(*out["b"].at(0).ListMetrics.at(0).Labels->Find("k"), "4");
  EXPECT_EQ(*out["a"].at(0).ListMetrics.at(0).Labels->Find("k"), "1");
}

TEST(MetricListTest, ACopyOrAGrownViewOwnsItsMetrics) {
  std::vector<ZRMetric> array{{nullptr, 1}, {nullptr, 2}};
  MetricList view = MetricList::View(array.data(), array.size());
  EXPECT_EQ(view.data(), array.data());
  MetricList copy = view;
  EXPECT_NE(copy.data(), array.data());
  view.push_back({nullptr, 3});  // no longer a view
  EXPECT_NE(view.data(), array.data());
  array.assign(2, ZRMetric{nullptr, 9});
  std::vector<double> got;
  for (const auto& l : {copy, view}) {
    for (const ZRMetric& m : l) got.push_back(m.Val);
  }
  EXPECT_EQ(got, (std::vector<double>{1, 2, 1, 2, 3}));
  EXPECT_THROW((void)copy.at(2), std::out_of_range);
  MetricList grown;
  for (int i = 0; i < 40; ++i) grown.push_back(grown.empty() ? ZRMetric{nullptr, 0} : grown.back());
  EXPECT_EQ(grown.size(), 40u);
  grown.clear();
  EXPECT_TRUE(grown.empty());
}

TEST(LabelMapTest, AMapMadeFromEntriesOwnsThemThroughMoves) {
  LabelMap a(std::vector<LabelMap::Entry>{{"k", "v"}, {"j", "w"}});
  LabelMap b(std::move(a));
  EXPECT_TRUE(a.empty());  // NOLINT: a moved-from map is empty
  LabelMap c;
  c = std::move(b);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(*c.Find("j"), "w");
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& [k, v] : c) got.emplace_back(k, v);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"k", "v"}, {"j", "w"}}));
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

// A reader keeps what it made of each object's families in its walk's
// order: the walk gives the objects in the same order from one to the next
// as others come (however many: the store's index grows), as one is
// updated, and as one goes (the last taking its place, the others keeping
// theirs).
TEST(MetricsStoreTest, TheWalkKeepsItsOrderAsObjectsComeAndGo) {
  MetricsStore s(FromObject, "t");
  auto obj = [](int i) {
    const std::string v = std::to_string(i);
    return Obj("u" + v,
               R"({"fams": [{"name": "a", "metrics": [{"keys": ["k"], "values": [")" + v + R"("], "v": 1}]}]})");
  };
  auto walk = [&] {
    std::vector<std::string> order;
    const SharedPushResult shared = s.PushShared(AllowAllFamilies);
    if (auto it = shared.families.find("a"); it != shared.families.end()) {
      for (const ZRMetricsFam* f : it->second) order.push_back(*f->ListMetrics.at(0).Labels->Find("k"));
    }
    EXPECT_EQ(order, [&] {
      std::vector<std::string> copied;
      PushResult pushed = s.Push(AllowAllFamilies, AllowAllMetrics);
      for (const auto& f : pushed["a"]) {
        copied.push_back(*f.ListMetrics.at(0).Labels->Find("k"));
      }
      return copied;
    }());
    return order;
  };
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(s.Add(obj(i)));
  const std::vector<std::string> first = walk();
  ASSERT_EQ(first.size(), 20u);
  for (int i = 20; i < 2000; ++i) ASSERT_FALSE(s.Add(obj(i)));
  std::vector<std::string> grown = walk();
  ASSERT_EQ(grown.size(), 2000u);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), grown.begin()));
  ASSERT_FALSE(s.Update(obj(7)));
  EXPECT_EQ(walk(), grown);

  // One goes: the last one takes its place.
  const size_t at = std::find(grown.begin(), grown.end(), "5") - grown.begin();
  ASSERT_FALSE(s.Delete(obj(5)));
  grown[at] = grown.back();
  grown.pop_back();
  EXPECT_EQ(walk(), grown);

  // A list without two of them: each one's place taken by the last.
  s.BeginList();
  std::vector<Object> page;
  for (int i = 0; i < 2000; ++i) {
    if (i != 5 && i != 3 && i != 1998) page.push_back(obj(i));
  }
  s.ListedPage(std::move(page));
  ASSERT_FALSE(s.EndList("2"));
  for (const char* gone : {"3", "1998"}) {
    const size_t place = std::find(grown.begin(), grown.end(), gone) - grown.begin();
    ASSERT_LT(place, grown.size());
    grown[place] = grown.back();
    grown.pop_back();
  }
  EXPECT_EQ(walk(), grown);
  EXPECT_EQ(s.Len(), 1997u);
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
