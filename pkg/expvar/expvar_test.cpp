/*
 * Checks the variable kinds, the registry and the free functions over the process-wide registry,
 * comparing rendered JSON as exact text, spacing and key order included. Tests that publish build
 * their own Registry, so their names cannot collide; the last one goes through Default(), where a
 * published name stays taken. One test updates shared variables from four threads and reads the
 * totals only after joining them.
 */
#include "pkg/expvar/expvar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace kelvane::expvar {
namespace {

TEST(ExpvarTest, VariablesRenderAsJson) {
  auto map = std::make_shared<Map>();
  map->Add("b", 2);
  map->Add("a", 1);
  map->Set("s", std::make_shared<String>("x"));
  struct Case {
    std::shared_ptr<Var> var;
    std::string want;
  } cases[] = {
      {std::make_shared<Int>(-42), "-42"},
      {std::make_shared<Float>(1e6), "1e+06"},
      {std::make_shared<Float>(0.5), "0.5"},
      {std::make_shared<Float>(std::numeric_limits<double>::quiet_NaN()), "null"},
      {std::make_shared<Float>(std::numeric_limits<double>::infinity()), "null"},
      {std::make_shared<String>("a\"b\\c\n<&>"), R"("a\"b\\c\n\u003c\u0026\u003e")"},
      {std::make_shared<Func>([] { return std::string("[1,2]"); }), "[1,2]"},
      {std::make_shared<Func>(nullptr), "null"},
      {map, R"({"a": 1, "b": 2, "s": "x"})"},
      {std::make_shared<Map>(), "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.var->JSON(), c.want);
}

TEST(ExpvarTest, MapAddCreatesAndAccumulates) {
  Map m;
  m.Add("hits", 2);
  m.Add("hits", 3);
  m.AddFloat("ratio", 0.25);
  m.AddFloat("ratio", 0.5);
  m.Set("name", std::make_shared<String>("n"));
  m.Add("name", 1);  // not an Int: left alone
  EXPECT_EQ(m.JSON(), R"({"hits": 5, "name": "n", "ratio": 0.75})");
  ASSERT_NE(m.Get("hits"), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<Int>(m.Get("hits"))->Value(), 5);
  EXPECT_EQ(m.Get("missing"), nullptr);
  m.Delete("hits");
  // Deleting an absent key must change nothing: the check below still finds both remaining
  // entries.
  m.Delete("missing");
  EXPECT_EQ(m.JSON(), R"({"name": "n", "ratio": 0.75})");
  m.Init();
  EXPECT_EQ(m.JSON(), "{}");
}

TEST(ExpvarTest, PublishTwiceIsAnErrorAndKeepsTheFirst) {
  Registry r;
  auto first = std::make_shared<Int>(1);
  EXPECT_FALSE(r.Publish("pktsec", first));
  util::Error err = r.Publish("pktsec", std::make_shared<Int>(2));
  EXPECT_EQ(err.message(), "Reuse of exported var name: pktsec");
  // Compares pointers, not values: the registry must hand back the very object published first.
  EXPECT_EQ(r.Get("pktsec"), first);
  EXPECT_EQ(r.Get("nope"), nullptr);
  // An Error tests true when it is set, so a null variable is refused even though its name is
  // free.
  EXPECT_TRUE(r.Publish("null", nullptr));
}

TEST(ExpvarTest, DocumentListsEveryVariableInNameOrder) {
  Registry r;
  auto m = std::make_shared<Map>();
  m->Add("x", 1);
  ASSERT_FALSE(r.Publish("zeta", std::make_shared<String>("z")));
  ASSERT_FALSE(r.Publish("alpha", std::make_shared<Int>(7)));
  ASSERT_FALSE(r.Publish("m<ap", m));
  // A Func may read the registry itself while the document is written.
  ASSERT_FALSE(r.Publish("count", std::make_shared<Func>([&r] {
    // The count includes this variable itself, as JSON() runs after all four are published: alpha,
    // count, m<ap and zeta give 4. JSON() must not block this nested Do().
    int n = 0;
    r.Do([&](const KeyValue&) { ++n; });
    return std::to_string(n);
  })));
  EXPECT_EQ(r.JSON(), "{\n\"alpha\": 7,\n\"count\": 4,\n\"m\\u003cap\": {\"x\": 1},\n\"zeta\": \"z\"\n}\n");
  std::vector<std::string> names;
  // Do() hands out the name as published, while the document above escapes its `<`.
  r.Do([&](const KeyValue& kv) { names.emplace_back(kv.key); });
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "count", "m<ap", "zeta"}));
  // An empty registry still renders both line breaks, with nothing between them.
  EXPECT_EQ(Registry().JSON(), "{\n\n}\n");
}

TEST(ExpvarTest, ConcurrentUpdatesAreNotLost) {
  Int i;
  Float f;
  Map m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int k = 0; k < 10000; ++k) {
        i.Add(1);
        f.Add(0.5);
        m.Add("k", 1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(i.Value(), 40000);
  // 0.5 and its multiples up to 20000 are exact in binary, so exact equality holds: 40000
  // additions of 0.5, no rounding.
  EXPECT_EQ(f.Value(), 20000.0);
  EXPECT_EQ(m.JSON(), R"({"k": 40000})");
}

TEST(ExpvarTest, DefaultRegistryIsShared) {
  // A fresh name per run: the process-wide registry outlives repeated runs.
  static int run = 0;
  std::string name = "expvar_test_default_" + std::to_string(++run);
  auto v = std::make_shared<Int>(3);
  ASSERT_FALSE(Publish(name, v));
  EXPECT_EQ(Get(name), v);
  EXPECT_NE(Default().JSON().find("\"" + name + "\": 3"), std::string::npos);
}

}  // namespace
}  // namespace kelvane::expvar
