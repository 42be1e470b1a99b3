/*
 * Turns records with fields of many kinds into maps and compares them with maps written out by
 * hand. Outer holds the field kinds, and the Inner records inside it show that the conversion goes
 * on through pointers, lists and maps. The comparison runs both ways, so a missing key and an
 * unexpected one are each reported by name.
 */
#include "pkg/util/common/struct_to_map.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kelvane::common {
namespace {

// Numbered from 1, so Blue must convert to 2 and not to its position in the list.
enum class Color { Red = 1, Blue = 2 };

struct Inner {
  std::string name;
  int64_t size = 0;
  template <class V>
  void Fields(V& v) const {
    v.Field("Name", name, "name");
    // Without a tag the field name is the key, capital included: "Size" beside the tagged "name".
    v.Field("Size", size);
  }
};

struct Outer {
  std::string id = "o1";
  bool on = true;
  double ratio = 0.5;
  uint32_t count = 7;
  Color color = Color::Blue;
  // Converted to nanoseconds: 1500 * 1,000,000 = 1,500,000,000.
  std::chrono::milliseconds timeout{1500};
  std::string hidden = "secret";
  std::string dashComma = "x";
  std::string withOptions = "y";
  Inner inner{"in", 3};
  std::shared_ptr<Inner> refSet = std::make_shared<Inner>(Inner{"ref", 1});
  std::shared_ptr<Inner> refNull;
  const Inner* rawNull = nullptr;
  std::optional<int> optEmpty;
  std::optional<int> optSet = 4;
  // Two of the three pointers are null and are dropped, so one element is left.
  std::vector<std::shared_ptr<Inner>> list = {nullptr, std::make_shared<Inner>(Inner{"l", 2}), nullptr};
  std::vector<std::string> emptyList;
  // Unlike a list, a map keeps its null entry "a" as nil; "b" points to a default Inner, so it
  // gives an empty name and size 0.
  std::map<std::string, std::shared_ptr<Inner>> byName = {{"a", nullptr}, {"b", std::make_shared<Inner>()}};
  std::array<int, 3> fixed = {1, 2, 3};
  Value open = Value();  // a nil value of open type stays
  Value openText = Value("t");
  const char* cstrNull = nullptr;

  template <class V>
  void Fields(V& v) const {
    v.Field("ID", id, "id");
    v.Field("On", on);
    v.Field("Ratio", ratio, "ratio");
    // A Value widens unsigned integers to uint64_t and signed ones to int64_t, and equality also
    // compares the held type, so the expected map must say uint64_t{7} here.
    v.Field("Count", count, "count");
    v.Field("Color", color, "color");
    v.Field("Timeout", timeout, "timeout");
    v.Field("Hidden", hidden, "-");
    // Only the first character decides the skip, so "-," drops the field too.
    v.Field("DashComma", dashComma, "-,");
    v.Field("WithOptions", withOptions, "opt,omitempty");
    v.Field("Inner", inner, "inner");
    v.Field("RefSet", refSet, "ref_set");
    v.Field("RefNull", refNull, "ref_null");
    v.Field("RawNull", rawNull, "raw_null");
    v.Field("OptEmpty", optEmpty, "opt_empty");
    v.Field("OptSet", optSet, "opt_set");
    v.Field("List", list, "list");
    v.Field("EmptyList", emptyList, "empty_list");
    v.Field("ByName", byName, "by_name");
    v.Field("Fixed", fixed, "fixed");
    v.Field("Open", open, "open");
    v.Field("OpenText", openText, "open_text");
    v.Field("CStrNull", cstrNull, "cstr_null");
  }
};

Value InnerMap(std::string name, int64_t size) { return Value(ValueMap{{"name", Value(name)}, {"Size", Value(size)}}); }

TEST(StructToMapTest, ConvertsByTheFieldRules) {
  const ValueMap got = StructToMap(Outer{});
  const ValueMap want = {
      {"id", Value("o1")},
      {"On", Value(true)},
      {"ratio", Value(0.5)},
      {"count", Value(uint64_t{7})},
      {"color", Value(int64_t{2})},
      {"timeout", Value(int64_t{1'500'000'000})},
      // "Hidden" and "DashComma" are skipped by their "-" tags.
      {"opt,omitempty", Value("y")},  // the whole tag is the key
      {"inner", InnerMap("in", 3)},
      {"ref_set", InnerMap("ref", 1)},
      // ref_null, raw_null, opt_empty and cstr_null refer to nothing: absent.
      {"opt_set", Value(int64_t{4})},
      {"list", Value(ValueList{InnerMap("l", 2)})},  // empty references dropped
      {"empty_list", Value(ValueList{})},
      {"by_name", Value(ValueMap{{"a", Value()}, {"b", InnerMap("", 0)}})},  // map entries stay
      // the fixed-length array gives no value
      {"open", Value()},
      {"open_text", Value("t")},
  };
  // This does not stop the test on a mismatch, so the loops below still name the keys that differ.
  EXPECT_EQ(got.size(), want.size());
  for (const auto& [k, v] : want) {
    auto it = got.find(k);
    // An ASSERT, because the next line dereferences the iterator.
    ASSERT_NE(it, got.end()) << "missing key " << k;
    EXPECT_EQ(it->second, v) << "key " << k;
  }
  for (const auto& [k, v] : got) EXPECT_TRUE(want.contains(k)) << "unexpected key " << k;
}

TEST(StructToMapTest, NonRecordGivesEmptyMap) {
  EXPECT_TRUE(StructToMap(42).empty());
  EXPECT_TRUE(StructToMap(std::string("text")).empty());
  // The elements are records but the list itself is not, and only the outermost value is asked for
  // Fields().
  EXPECT_TRUE(StructToMap(std::vector<Inner>{Inner{}}).empty());
  const Inner inner{"x", 1};
  EXPECT_TRUE(StructToMap(&inner).empty());  // a reference is not a record
  EXPECT_EQ(StructToMap(inner).size(), 2u);
}

struct SameKey {
  int a = 1;
  int b = 2;
  template <class V>
  void Fields(V& v) const {
    v.Field("A", a, "k");
    // Replaces the 1 stored under "k" by the line above with 2.
    v.Field("B", b, "k");
  }
};

TEST(StructToMapTest, LaterFieldWinsOnEqualKeys) {
  const ValueMap got = StructToMap(SameKey{});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.at("k"), Value(2));
}

}  // namespace
}  // namespace kelvane::common
