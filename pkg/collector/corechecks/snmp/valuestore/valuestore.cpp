/*
 * Converts fetched values between number and text, finds them by OID and row index, renders a
 * store as sorted JSON, and cuts string lists into batches. Lookups and conversions return either
 * a result or an error whose wording follows Go's formats. The AsString and AsFloat readers chain
 * a lookup with a conversion, log a failure at trace level and return an empty string or 0, so
 * their callers can't tell a missing value from an empty or zero one. The store's methods are
 * const and change nothing in its two maps.
 */
#include "pkg/collector/corechecks/snmp/valuestore/valuestore.h"

#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "pkg/util/json_writer.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::collector::corechecks::snmp::valuestore {
namespace {

// Names follow Go's types because they end up in Go-style messages; a value with neither a number
// nor a text falls through to `<nil>`.
const char* TypeName(const ResultValue& v) {
  if (std::holds_alternative<double>(v.Value)) return "float64";
  if (std::holds_alternative<std::string>(v.Value)) return "string";
  return "<nil>";
}

util::Error InvalidType(const ResultValue& v) {
  return util::Errorf("invalid type %s for value %s", TypeName(v), v.GoString());
}

// strconv.ParseFloat's accepted forms: decimal, hexadecimal with a p
// exponent, inf/infinity/nan in any case, an optional sign.
std::expected<double, util::Error> ParseFloat(const std::string& s) {
  // The message quotes the whole input, sign included, and is built only on the paths that fail.
  auto syntax = [&] { return util::Errorf("strconv.ParseFloat: parsing %q: invalid syntax", s); };
  if (s.empty()) return std::unexpected(syntax());
  // strtod skips leading white space, so without this loop " 42" would be read as 42.
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c))) return std::unexpected(syntax());
  }
  std::string body = s;
  // The sign is left out of `lower`, so "-0X1P-2" becomes "0x1p-2" and the checks below find the
  // prefix at index 0.
  size_t start = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  std::string lower;
  for (size_t i = start; i < s.size(); ++i) lower.push_back(static_cast<char>(std::tolower(s[i])));
  // The words are handled before the character filter, which would reject their letters.
  if (lower == "inf" || lower == "infinity") return s[0] == '-' ? -HUGE_VAL : HUGE_VAL;
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
  bool hex = lower.size() > 1 && lower[0] == '0' && lower[1] == 'x';
  for (size_t i = 0; i < lower.size(); ++i) {
    char c = lower[i];
    // This filters characters and leaves the grammar to strtod. A sign may only follow an exponent
    // letter, as in "1e-5". In hexadecimal 'e' is a digit, so "0x1e+2p0" passes here, but strtod
    // stops at the '+' and the end check rejects it.
    bool ok = std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '_' ||
              ((c == '+' || c == '-') && i > 0 && (lower[i - 1] == 'e' || lower[i - 1] == 'p')) || (!hex && c == 'e') ||
              (hex && (c == 'x' || c == 'p' || (c >= 'a' && c <= 'f')));
    if (!ok || c == '_') return std::unexpected(syntax());
  }
  // strtod would take "0x10" as 16; here a hexadecimal number needs its p exponent.
  if (hex && lower.find('p') == std::string::npos) return std::unexpected(syntax());
  // strtod sets errno on a range error but does not reset it on success, so an old ERANGE must be
  // cleared first.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(body.c_str(), &end);
  // strtod stops at the first character it can't use: for "1.2.3" it reads 1.2 and leaves ".3",
  // which makes the text invalid.
  if (end != body.c_str() + body.size()) return std::unexpected(syntax());
  // ERANGE can also report a result too small for a double, so the infinity test limits the error
  // to overflow: "1e999" fails, while "1e-999" gives zero or a tiny number.
  if (errno == ERANGE && std::isinf(v)) {
    return std::unexpected(util::Errorf("strconv.ParseFloat: parsing %q: value out of range", s));
  }
  return v;
}

}  // namespace

// Text is quoted here, so an empty text stays distinct from a value that holds nothing.
std::string ResultValue::GoString() const {
  std::string inner;
  if (const auto* d = std::get_if<double>(&Value)) {
    inner = util::Sprintf("%v", *d);
  } else if (const auto* s = std::get_if<std::string>(&Value)) {
    inner = util::Sprintf("%q", *s);
  } else {
    inner = "interface {}(nil)";
  }
  return util::Sprintf("valuestore.ResultValue{SubmissionType:%q, Value:%s}", SubmissionType, inner);
}

std::string ResultValue::String() const {
  if (const auto* d = std::get_if<double>(&Value)) return util::Sprintf("{%s %v}", SubmissionType, *d);
  if (const auto* s = std::get_if<std::string>(&Value)) return util::Sprintf("{%s %s}", SubmissionType, *s);
  return util::Sprintf("{%s <nil>}", SubmissionType);
}

// A parse failure is wrapped with the text that caused it; a value holding nothing gets the
// invalid type error instead.
std::expected<double, util::Error> ResultValue::ToFloat64() const {
  if (const auto* d = std::get_if<double>(&Value)) return *d;
  if (const auto* s = std::get_if<std::string>(&Value)) {
    auto v = ParseFloat(*s);
    if (!v) return std::unexpected(util::Errorf("failed to parse `%s`: %s", *s, v.error()));
    return *v;
  }
  return std::unexpected(InvalidType(*this));
}

std::expected<std::string, util::Error> ResultValue::ToString() const {
  if (const auto* d = std::get_if<double>(&Value)) {
    double t = std::trunc(*d);
    // Outside the 64-bit range (and NaN) the text is that of the nearest bound.
    if (std::isnan(t)) return std::string("0");
    // As a double this literal rounds up to 2^63, the first value int64_t can't hold. The two
    // bound checks must come before the cast below, which is undefined for numbers out of range.
    if (t >= 9223372036854775807.0) return std::to_string(std::numeric_limits<int64_t>::max());
    if (t <= -9223372036854775808.0) return std::to_string(std::numeric_limits<int64_t>::min());
    return std::to_string(static_cast<int64_t>(t));
  }
  if (const auto* s = std::get_if<std::string>(&Value)) return *s;
  return std::unexpected(InvalidType(*this));
}

std::expected<ResultValue, util::Error> ResultValue::ExtractStringValue(const re2::RE2& pattern) const {
  const auto* s = std::get_if<std::string>(&Value);
  // Numbers and empty values return before the pattern is looked at, so even a pattern without a
  // group gives no error for them.
  if (!s) return *this;
  // The group is a view into the source text, so it is copied into the new value below.
  re2::StringPiece group;
  // A pattern without a group is treated like one that did not match.
  if (pattern.NumberOfCapturingGroups() < 1 || !re2::RE2::PartialMatch(*s, pattern, &group)) {
    return std::unexpected(
        util::Errorf("extract value extractValuePattern does not match (extractValuePattern=%v, srcValue=%v)",
                     pattern.pattern(), *s));
  }
  // The submission type is carried over. An optional group that took no part in the match, such as
  // `a(b)?` on "a", has null data and becomes an empty text.
  return ResultValue(SubmissionType, std::string(group.data() ? std::string(group) : std::string()));
}

std::expected<ResultValue, util::Error> ResultValueStore::GetScalarValue(std::string_view oid) const {
  auto it = ScalarValues.find(std::string(oid));
  if (it == ScalarValues.end()) {
    return std::unexpected(util::Errorf("value for Scalar OID `%s` not found in results", oid));
  }
  return it->second;
}

// The pointer leads into the store's own map: it holds while the column stays in the store and
// dangles once the column is erased or the store is gone.
const ColumnRows* ResultValueStore::FindColumn(std::string_view oid) const {
  auto it = ColumnValues.find(std::string(oid));
  return it == ColumnValues.end() ? nullptr : &it->second;
}

std::expected<ColumnRows, util::Error> ResultValueStore::GetColumnValues(std::string_view oid) const {
  const auto* rows = FindColumn(oid);
  if (!rows) return std::unexpected(util::Errorf("value for Column OID `%s` not found in results", oid));
  return *rows;
}

// An absent column and an absent row give different messages, so a log shows which of the two
// lookups failed.
std::expected<ResultValue, util::Error> ResultValueStore::getColumnValue(std::string_view oid,
                                                                         std::string_view index) const {
  const auto* rows = FindColumn(oid);
  if (!rows) return std::unexpected(util::Errorf("value for Column OID `%s` not found in results", oid));
  auto it = rows->find(std::string(index));
  if (it == rows->end()) {
    return std::unexpected(util::Errorf("value for Column OID `%s` and index `%s` not found in results", oid, index));
  }
  return it->second;
}

std::string ResultValueStore::GetScalarValueAsString(std::string_view oid) const {
  auto v = GetScalarValue(oid);
  if (!v) {
    log::Tracef("failed to get value for OID %s: %s", oid, v.error());
    return {};
  }
  // This fails only for a value that holds neither a number nor a text. A number loses its
  // fraction on the way, so 7.99 comes back as "7".
  auto s = v->ToString();
  if (!s) {
    log::Tracef("failed to convert to string for OID %s with value %v: %s", oid, v->String(), s.error());
    return {};
  }
  return *s;
}

std::string ResultValueStore::GetColumnValueAsString(std::string_view oid, std::string_view index) const {
  auto v = getColumnValue(oid, index);
  if (!v) {
    log::Tracef("failed to get value for OID %s with index %s: %s", oid, index, v.error());
    return {};
  }
  auto s = v->ToString();
  if (!s) {
    log::Tracef("failed to convert to string for OID %s with value %v: %s", oid, v->String(), s.error());
    return {};
  }
  return *s;
}

double ResultValueStore::GetColumnValueAsFloat(std::string_view oid, std::string_view index) const {
  auto v = getColumnValue(oid, index);
  if (!v) {
    log::Tracef("failed to get value for OID %s with index %s: %s", oid, index, v.error());
    return 0;
  }
  // Text is parsed here, so "42.5" gives 42.5 while "x" is logged and gives 0.
  auto f = v->ToFloat64();
  if (!f) {
    log::Tracef("failed to convert to float for OID %s with value %v: %s", oid, v->String(), f.error());
    return 0;
  }
  return *f;
}

std::expected<std::vector<std::string>, util::Error> ResultValueStore::GetColumnIndexes(std::string_view oid) const {
  const auto* rows = FindColumn(oid);
  if (!rows) {
    return std::unexpected(util::Errorf("error getting column value oid=%s: %s", oid,
                                        util::Errorf("value for Column OID `%s` not found in results", oid)));
  }
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (const auto& [index, _] : *rows) out.push_back(index);
  // The rows sit in an unordered map, whose iteration order is unspecified; sorting makes the
  // result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

void WriteValue(util::JsonWriter& w, const ResultValue& v) {
  w.BeginObject();
  if (!v.SubmissionType.empty()) w.Field("sub_type", v.SubmissionType);
  w.Key("value");
  if (const auto* d = std::get_if<double>(&v.Value)) {
    // JSON has no notation for infinity or NaN, so these are written as strings.
    if (std::isfinite(*d)) {
      w.Double(*d);
    } else {
      w.String(util::Sprintf("%v", *d));
    }
  } else if (const auto* s = std::get_if<std::string>(&v.Value)) {
    w.String(*s);
  } else {
    w.Null();
  }
  w.EndObject();
}

// Collects pointers to the map's entries, which avoids copying whole columns. They are valid only
// while the map keeps those entries.
template <class Map>
std::vector<const typename Map::value_type*> Sorted(const Map& m) {
  std::vector<const typename Map::value_type*> out;
  for (const auto& e : m) out.push_back(&e);
  std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->first < b->first; });
  return out;
}

}  // namespace

// Sorting columns, rows and scalars gives equal stores the same text. Both top-level keys are
// written even when their maps are empty.
std::string ResultValueStoreAsString(const ResultValueStore* store) {
  if (!store) return {};
  std::string out;
  util::JsonWriter w(out);
  w.BeginObject();
  w.Key("column_values").BeginObject();
  for (const auto* col : Sorted(store->ColumnValues)) {
    w.Key(col->first).BeginObject();
    for (const auto* row : Sorted(col->second)) {
      w.Key(row->first);
      WriteValue(w, row->second);
    }
    w.EndObject();
  }
  w.EndObject();
  w.Key("scalar_values").BeginObject();
  for (const auto* e : Sorted(store->ScalarValues)) {
    w.Key(e->first);
    WriteValue(w, e->second);
  }
  w.EndObject();
  w.EndObject();
  // A writer error discards the text built so far, and the caller gets the same empty string as
  // for a null store.
  if (auto err = w.Finish()) {
    log::Debugf("error marshaling debugVar: %s", err);
    return {};
  }
  return out;
}

}  // namespace kelvane::collector::corechecks::snmp::valuestore

namespace kelvane::collector::corechecks::snmp::common {

std::expected<std::vector<std::vector<std::string>>, util::Error> CreateStringBatches(
    const std::vector<std::string>& items, int64_t size) {
  // A size of zero would keep the loop below from advancing, and a negative one would turn into a
  // huge unsigned step.
  if (size < 1) return std::unexpected(util::Errorf("batch size must be positive. invalid size: %d", size));
  std::vector<std::vector<std::string>> out;
  for (size_t i = 0; i < items.size(); i += static_cast<size_t>(size)) {
    // The minimum stops the last batch at the end of the list: 12 items in batches of 5 give the
    // ranges 0-5, 5-10 and 10-12. An empty list gives no batches at all.
    size_t end = std::min(items.size(), i + static_cast<size_t>(size));
    out.emplace_back(items.begin() + static_cast<std::ptrdiff_t>(i), items.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return out;
}

}  // namespace kelvane::collector::corechecks::snmp::common
