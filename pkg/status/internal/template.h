// The building blocks of the text status report: a read-only view of one
// value of the decoded status record, and the text functions the sections
// print with.
//
//   nlohmann::json doc = nlohmann::json::parse(text);
//   status::Value v(doc);
//   out += "Pid: " + v["pid"].Plain() + "\n";            // 1234, or "<no value>"
//   if (v["config"]["log_file"]) ...                      // the condition rule
//   v["runnerStats"]["Checks"].Each([&](std::string_view name, status::Value c) { ... });  // key order
//   out += status::Humanize(v["TotalRuns"]);               // 1,234
//
// A value is absent (the record lacks it), null, a boolean, a number (always
// a double), a text, a list or a map. Looking a key up on anything but a map
// gives an absent value, so a section never stops half-way: a function given
// an absent value, or a value of the wrong kind, prints "<no value>".
// Included by the status package and its tests only (it pulls the JSON
// library in).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/util/nlohmann/json.h"

namespace kelvane::status {

inline constexpr char kNoValue[] = "<no value>";

class Value {
 public:
  Value() = default;
  explicit Value(const nlohmann::json& j) : p_(&j) {}
  static Value Absent() { return Value(); }

  bool IsAbsent() const { return p_ == nullptr; }
  bool IsNull() const { return p_ != nullptr && p_->is_null(); }
  bool IsNumber() const { return p_ != nullptr && p_->is_number(); }
  bool IsText() const { return p_ != nullptr && p_->is_string(); }
  bool IsList() const { return p_ != nullptr && p_->is_array(); }
  bool IsMap() const { return p_ != nullptr && p_->is_object(); }
  bool IsBool() const { return p_ != nullptr && p_->is_boolean(); }

  // The entry `key` of a map; absent for a missing key or a value that is
  // no map.
  Value operator[](std::string_view key) const;
  // The condition rule: false for absent, null, false, zero, empty text,
  // empty list and empty map.
  explicit operator bool() const;
  // The number of entries of a list or map, or bytes of a text; 0 otherwise.
  size_t Len() const;

  // Printed without a function: text as is, "true"/"false", numbers in
  // shortest form (1.5e+06, 0.25, 12345), "[a b]", "map[a:1 b:2]",
  // "<nil>" for null and "<no value>" for absent.
  std::string Plain() const;
  // The text; empty for anything else.
  std::string Text() const;
  // The number; `ok` (when given) tells whether it was one.
  double Number(bool* ok = nullptr) const;

  // Visits a map's entries in ascending byte order of the keys.
  void Each(const std::function<void(std::string_view key, Value v)>& fn) const;
  // Visits a list's elements in order.
  void Items(const std::function<void(Value v)>& fn) const;

  const nlohmann::json* raw() const { return p_; }

 private:
  const nlohmann::json* p_ = nullptr;
};

// ---- Text functions of the report -------------------------------------------------------

// As many `dash` as `text` has segments in compatibility decomposition
// (a base character with its combining marks counts once; a ligature counts
// as its letters).
std::string PrintDashes(std::string_view text, std::string_view dash);
size_t StringLength(std::string_view text);

// The instant in local time, " / " and the same in UTC when the local offset
// is not zero, then " (" milliseconds since the epoch ")". `x` is read as
// nanoseconds unless that lands in the epoch's year, then as seconds.
std::string FormatUnixTime(double x);
std::string FormatUnixTime(Value x);

// 1234567.891 -> "1,234,567.891"; -1234 -> "-1,234".
std::string Humanize(double x);
std::string Humanize(Value x);

// x in `unit` ("" for whole seconds) as a duration text: "1h2m5s", "12.5ms".
std::string HumanizeDuration(double x, std::string_view unit);
std::string HumanizeDuration(Value x, std::string_view unit);

// x * 100 with one decimal: 0.1234 -> "12.3".
std::string Percent(Value x);

// "os" -> "OS"; "udpPacketReadingErrors" -> "Udp Packet Reading Errors".
std::string FormatTitle(std::string_view text);

// The map's keys as "[k1 k2]".
std::string ToUnsortedList(Value m);

// The "message" of the first object when the text is a JSON list of such
// objects; the text itself otherwise.
std::string LastErrorMessage(std::string_view text);
// The first object's "traceback" with its lines indented by six spaces, or
// "No traceback".
std::string LastErrorTraceback(std::string_view text);

// "[OK]", "[WARNING]" or "[ERROR]" (coloured) for one check instance's
// statistics.
std::string CheckStatus(Value stats);

// "[ERROR]", "[FAILED]", "[PASSED]" or "[UNKNOWN]" (coloured).
std::string ComplianceResult(std::string_view word);

// True when the offset in seconds is at most -600 or at least 3600.
bool NTPWarning(double offset);

// The "CheckVersion" of the first instance of one check's statistics map.
std::string CheckVersion(Value instances);

}  // namespace kelvane::status
