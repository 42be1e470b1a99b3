/*
 * Exercises conversions, pattern extraction, store lookups, JSON output and batching on small
 * values built in place. Many checks compare the full message text, so a change of wording in the
 * store's errors fails here too.
 */
#include "pkg/collector/corechecks/snmp/valuestore/valuestore.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace kelvane::collector::corechecks::snmp::valuestore {
namespace {

TEST(ResultValue, Conversions) {
  EXPECT_EQ(ResultValue("", std::string("42.5")).ToFloat64().value(), 42.5);
  // A hexadecimal mantissa with a binary exponent: 1 times 2^-2 is 0.25.
  EXPECT_EQ(ResultValue("", std::string("0x1p-2")).ToFloat64().value(), 0.25);
  EXPECT_TRUE(std::isinf(ResultValue("", std::string("-Infinity")).ToFloat64().value()));
  EXPECT_EQ(ResultValue("", std::string("n/a")).ToFloat64().error().message(),
            "failed to parse `n/a`: strconv.ParseFloat: parsing \"n/a\": invalid syntax");
  // Infinity written as a word is accepted above, but a decimal number that overflows to infinity
  // is an error.
  EXPECT_FALSE(ResultValue("", std::string("1e999")).ToFloat64());
  EXPECT_EQ(ResultValue("", 7.99).ToString().value(), "7");
  // Tells truncation from rounding down, which would give -3.
  EXPECT_EQ(ResultValue("", -2.5).ToString().value(), "-2");
  EXPECT_EQ(ResultValue("", std::string("up")).ToString().value(), "up");
  // A default-constructed value holds neither number nor text, so both conversions must fail.
  ResultValue none;
  EXPECT_EQ(none.ToString().error().message(),
            "invalid type <nil> for value valuestore.ResultValue{SubmissionType:\"\", Value:interface {}(nil)}");
  EXPECT_FALSE(none.ToFloat64());
}

TEST(ResultValue, ExtractStringValue) {
  re2::RE2 digits("([0-9]+)");
  auto got = ResultValue("counter", std::string("temp: 42C")).ExtractStringValue(digits);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<std::string>(got->Value), "42");
  EXPECT_EQ(got->SubmissionType, "counter");
  EXPECT_FALSE(ResultValue("", std::string("none")).ExtractStringValue(digits));
  // The value is a number, so the pattern is not applied and 3.0 comes back as it was.
  EXPECT_EQ(std::get<double>(ResultValue("", 3.0).ExtractStringValue(digits)->Value), 3.0);
  re2::RE2 noGroup("[0-9]+");
  EXPECT_FALSE(ResultValue("", std::string("42")).ExtractStringValue(noGroup));  // no group to read
}

TEST(ResultValueStore, Reads) {
  ResultValueStore store;
  store.ColumnValues["1.2"]["2"] = ResultValue("", 2.0);
  // Index "10" is added after "2" but must be listed before it, since indexes compare as text.
  store.ColumnValues["1.2"]["10"] = ResultValue("", 10.0);
  store.ColumnValues["1.2"]["1"] = ResultValue("", std::string("x"));
  EXPECT_EQ(store.GetColumnIndexes("1.2").value(), (std::vector<std::string>{"1", "10", "2"}));
  EXPECT_EQ(store.GetColumnIndexes("9").error().message(),
            "error getting column value oid=9: value for Column OID `9` not found in results");
  auto copy = store.GetColumnValues("1.2").value();
  // Erasing from the returned rows must leave the store's own three rows in place.
  copy.erase("2");
  EXPECT_EQ(store.GetColumnValues("1.2")->size(), 3u);
  EXPECT_EQ(store.GetColumnValueAsString("1.2", "10"), "10");
  // Row "1" exists but holds the text "x", so the 0 comes from the failed conversion, not from a
  // failed lookup.
  EXPECT_EQ(store.GetColumnValueAsFloat("1.2", "1"), 0);
  EXPECT_EQ(store.GetScalarValueAsString("1.3"), "");
  EXPECT_EQ(store.getColumnValue("1.2", "7").error().message(),
            "value for Column OID `1.2` and index `7` not found in results");
  EXPECT_EQ(ResultValueStoreAsString(nullptr), "");
  // None of the rows has a submission type, so no "sub_type" key appears.
  EXPECT_EQ(ResultValueStoreAsString(&store),
            R"({"column_values":{"1.2":{"1":{"value":"x"},"10":{"value":10},"2":{"value":2}}},"scalar_values":{}})");
}

TEST(CreateStringBatches, Sizes) {
  std::vector<std::string> twelve(12, "o");
  auto b = common::CreateStringBatches(twelve, 5).value();
  ASSERT_EQ(b.size(), 3u);
  // Batches of 5, 5 and 2 add up to the twelve items.
  EXPECT_EQ(b[2].size(), 2u);
  EXPECT_EQ(common::CreateStringBatches({"a", "b", "c"}, 5).value().size(), 1u);
  EXPECT_TRUE(common::CreateStringBatches({}, 5).value().empty());
  // Zero is the largest size that must be refused.
  EXPECT_EQ(common::CreateStringBatches(twelve, 0).error().message(), "batch size must be positive. invalid size: 0");
}

}  // namespace
}  // namespace kelvane::collector::corechecks::snmp::valuestore
