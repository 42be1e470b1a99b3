// The values fetched in one run of an SNMP device check: scalars by OID,
// columns by column OID and row index.
//
//   valuestore::ResultValueStore store;
//   store.ScalarValues["1.3.6.1.2.1.1.5.0"] = {"", std::string("router")};
//   store.ColumnValues["1.3.6.1.2.1.2.2.1.10"]["3"] = {"counter", 125000.0};
//   auto v = store.GetScalarValue("1.3.6.1.2.1.1.5.0");   // a value or why not
//   std::string name = store.GetScalarValueAsString("1.3.6.1.2.1.1.5.0");
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "pkg/util/error.h"

namespace re2 {
class RE2;
}

namespace kelvane::collector::corechecks::snmp::valuestore {

// One fetched value: a number, a text, or nothing (invalid for the conversions).
struct ResultValue {
  std::string SubmissionType;  // "counter" for SNMP counters, else empty
  std::variant<std::monostate, double, std::string> Value;

  ResultValue() = default;
  ResultValue(std::string subType, double v) : SubmissionType(std::move(subType)), Value(v) {}
  ResultValue(std::string subType, std::string v) : SubmissionType(std::move(subType)), Value(std::move(v)) {}

  [[nodiscard]] std::expected<double, util::Error> ToFloat64() const;
  // Numbers truncated toward zero, written in decimal.
  [[nodiscard]] std::expected<std::string, util::Error> ToString() const;
  // A text replaced by the first group of `pattern`; other values unchanged.
  [[nodiscard]] std::expected<ResultValue, util::Error> ExtractStringValue(const re2::RE2& pattern) const;
  // The value in Go's %#v-like form, for messages.
  std::string GoString() const;
  // The value in its default text form (%v).
  std::string String() const;
};

using ScalarResultValuesType = std::unordered_map<std::string, ResultValue>;
using ColumnRows = std::unordered_map<std::string, ResultValue>;
using ColumnResultValuesType = std::unordered_map<std::string, ColumnRows>;

struct ResultValueStore {
  ScalarResultValuesType ScalarValues;
  ColumnResultValuesType ColumnValues;

  [[nodiscard]] std::expected<ResultValue, util::Error> GetScalarValue(std::string_view oid) const;
  // A copy of the column's rows.
  [[nodiscard]] std::expected<ColumnRows, util::Error> GetColumnValues(std::string_view oid) const;
  // The column's rows without copying; nullptr when the column is absent.
  const ColumnRows* FindColumn(std::string_view oid) const;
  [[nodiscard]] std::expected<ResultValue, util::Error> getColumnValue(std::string_view oid,
                                                                       std::string_view index) const;
  std::string GetScalarValueAsString(std::string_view oid) const;
  std::string GetColumnValueAsString(std::string_view oid, std::string_view index) const;
  double GetColumnValueAsFloat(std::string_view oid, std::string_view index) const;
  // Distinct row indexes in ascending byte order ("10" before "2").
  [[nodiscard]] std::expected<std::vector<std::string>, util::Error> GetColumnIndexes(std::string_view oid) const;
};

// The store's JSON ({"column_values":...,"scalar_values":...}); empty for none.
std::string ResultValueStoreAsString(const ResultValueStore* store);

}  // namespace kelvane::collector::corechecks::snmp::valuestore

namespace kelvane::collector::corechecks::snmp::common {

// Consecutive batches of `size` items, the last holding the rest.
[[nodiscard]] std::expected<std::vector<std::vector<std::string>>, util::Error> CreateStringBatches(
    const std::vector<std::string>& items, int64_t size);

}  // namespace kelvane::collector::corechecks::snmp::common
