/*
 * Turns Kubernetes objects held as JSON into typed values, metadata messages and manifest text.
 * The small accessors all go through Field, which answers null for whatever is absent, so callers
 * such as ExtractMetadata need no checks for missing keys and end up with empty strings or zeros.
 * Quantities are parsed in 128-bit integer arithmetic instead of floating point, then rounded up
 * and clamped to 64 bits. No state is shared beyond constant tables and one null value.
 */
#include "pkg/util/kubernetes/orchestrator/k8s.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>

#include "pkg/orchestrator/orchestrator.h"
#include "pkg/orchestrator/redact/redact.h"
#include "pkg/util/fnv.h"
#include "pkg/util/log/log.h"
#include "pkg/util/murmur3.h"
#include "pkg/util/rfc3339.h"
#include "pkg/util/strfmt.h"

namespace kelvane::orchestrator {
namespace {

// A single long-lived null lets Field return a reference even when there is nothing to refer to.
const Json& NullJson() {
  static const Json n;
  return n;
}

using i128 = __int128;
constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();

int64_t Saturate(i128 v) {
  if (v > kMax64) return kMax64;
  if (v < -kMax64 - 1) return -kMax64 - 1;
  return static_cast<int64_t>(v);
}

}  // namespace

std::string ToLower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, hence the cast for bytes above
  // 0x7f.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Anything but an object also yields null, so lookups can be nested without checks. The reference
// points into obj and must not outlive it.
const Json& Field(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return NullJson();
  auto it = obj.find(key);
  return it == obj.end() ? NullJson() : *it;
}

std::string Str(const Json& obj, std::string_view key) {
  const Json& v = Field(obj, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

int64_t Int(const Json& obj, std::string_view key) {
  const Json& v = Field(obj, key);
  if (v.is_number_integer()) return v.get<int64_t>();
  // Drops the fraction towards zero: 2.9 becomes 2.
  if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
  return 0;
}

int32_t Int32(const Json& obj, std::string_view key) { return static_cast<int32_t>(Int(obj, key)); }

bool Bool(const Json& obj, std::string_view key) {
  const Json& v = Field(obj, key);
  return v.is_boolean() && v.get<bool>();
}

// An explicit null counts as absent.
bool Has(const Json& obj, std::string_view key) { return !Field(obj, key).is_null(); }

std::vector<std::string> Strings(const Json& obj, std::string_view key) {
  std::vector<std::string> out;
  const Json& v = Field(obj, key);
  if (!v.is_array()) return out;
  out.reserve(v.size());
  for (const auto& e : v) {
    // Elements of other types are skipped, so the result can be shorter than the array.
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

int64_t UnixSeconds(const Json& t) {
  if (!t.is_string()) return 0;
  auto parsed = util::ParseRFC3339(t.get_ref<const std::string&>());
  if (!parsed) return 0;
  // Floor rounds towards the past, so half a second before 1970 gives -1, not 0.
  const auto secs = std::chrono::floor<std::chrono::seconds>(parsed->time_since_epoch()).count();
  constexpr int64_t kZeroTime = -62135596800;  // 0001-01-01T00:00:00Z
  return secs == kZeroTime ? 0 : secs;
}

// Reads a sign, digits and a suffix into mant * 2^shift * 10^exp10, then rounds up once at the
// end. "1.5Ki" gives mant 15, exp10 -1 and shift 10: 15 * 1024 = 15360, divided by 10 is 1536.
// With milli set the result is in thousandths, so "250m" gives 250.
std::optional<int64_t> ParseQuantity(std::string_view q, bool milli) {
  size_t i = 0;
  bool negative = false;
  if (i < q.size() && (q[i] == '+' || q[i] == '-')) negative = q[i++] == '-';
  i128 mant = 0;
  int digits = 0, exp10 = 0;
  bool sticky = false;  // non-zero digits dropped beyond the precision kept
  bool seen = false;
  auto digit = [&](char c, bool fraction) {
    seen = true;
    // 36 digits fit in 128 bits. Leading zeros are not counted, though those after the point still
    // lower exp10: "0.05" is mant 5, exp10 -2.
    if (digits < 36) {
      if (mant != 0 || c != '0') ++digits;
      mant = mant * 10 + (c - '0');
      if (fraction) --exp10;
    } else {
      if (c != '0') sticky = true;
      // A dropped integer digit still counts as a power of ten.
      if (!fraction) ++exp10;
    }
  };
  while (i < q.size() && q[i] >= '0' && q[i] <= '9') digit(q[i++], false);
  if (i < q.size() && q[i] == '.') {
    ++i;
    while (i < q.size() && q[i] >= '0' && q[i] <= '9') digit(q[i++], true);
  }
  // At least one digit is needed: "5." and ".5" pass, "." and "-" do not.
  if (!seen) return std::nullopt;
  const std::string_view suffix = q.substr(i);
  int shift = 0;
  if (suffix.empty()) {
  } else if (suffix.size() == 2 && suffix[1] == 'i') {
    static constexpr std::string_view kBinary = "KMGTPE";
    const size_t k = kBinary.find(suffix[0]);
    if (k == std::string_view::npos) return std::nullopt;
    shift = 10 * static_cast<int>(k + 1);
  } else if (suffix.size() == 1 && std::string_view("numkMGTPE").find(suffix[0]) != std::string_view::npos) {
    // A lone "E" is matched here, before the exponent form: "2E" is 2 * 10^18, while "2E3" is
    // 2000.
    static const std::map<char, int> kDecimal = {{'n', -9}, {'u', -6}, {'m', -3}, {'k', 3}, {'M', 6},
                                                 {'G', 9},  {'T', 12}, {'P', 15}, {'E', 18}};
    exp10 += kDecimal.at(suffix[0]);
  } else if (suffix[0] == 'e' || suffix[0] == 'E') {
    std::string_view e = suffix.substr(1);
    bool eneg = false;
    if (!e.empty() && (e[0] == '+' || e[0] == '-')) {
      eneg = e[0] == '-';
      e.remove_prefix(1);
    }
    // Four digits at most keep n within 9999, so it cannot overflow.
    if (e.empty() || e.size() > 4) return std::nullopt;
    int n = 0;
    for (char c : e) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    exp10 += eneg ? -n : n;
  } else {
    return std::nullopt;
  }
  // Applied before rounding, so "0.1" becomes 100 thousandths; rounding first would give 1000.
  if (milli) exp10 += 3;
  if (mant == 0) return 0;
  // Scale by 2^shift, then by 10^exp10, rounding up (towards +infinity).
  constexpr i128 kLimit = static_cast<i128>(kMax64) * 1024;  // far above any int64 result
  i128 v = mant;
  for (int s = 0; s < shift; ++s) {
    if (v > kLimit) return negative ? -kMax64 - 1 : kMax64;
    v <<= 1;
  }
  if (exp10 >= 0) {
    for (int e = 0; e < exp10; ++e) {
      // Tested before multiplying, so v * 10 stays within 128 bits and a huge exponent ends the
      // loop early.
      if (v > kLimit) return negative ? -kMax64 - 1 : kMax64;
      v *= 10;
    }
    if (negative) return Saturate(-v);
    return Saturate(v + (sticky ? 1 : 0));
  }
  bool inexact = sticky;
  // Any non-zero digit divided away marks the result inexact: "1500m" leaves 1 and becomes 2. The
  // loop can stop at zero because the last digit has been noted by then.
  for (int e = 0; e < -exp10 && v != 0; ++e) {
    if (v % 10 != 0) inexact = true;
    v /= 10;
  }
  // Truncation already rounds a negative value up: "-1500m" gives -1.
  if (negative) return Saturate(-v);
  return Saturate(v + (inexact ? 1 : 0));
}

int64_t QuantityValue(const Json& q, bool milli) {
  if (q.is_null()) return 0;
  std::optional<int64_t> v;
  if (q.is_string()) {
    v = ParseQuantity(q.get_ref<const std::string&>(), milli);
  } else if (q.is_number()) {
    // Numbers are parsed from their JSON text, so they follow the same rounding as strings.
    v = ParseQuantity(q.dump(), milli);
  }
  if (!v) {
    log::Warnf("Unable to parse the quantity %s, counting 0", q.dump());
    return 0;
  }
  return *v;
}

std::string EncodeManifest(const Json& obj) {
  // Invalid UTF-8 is replaced instead of making dump throw.
  std::string raw = obj.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + 16);
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    // Structural characters are never among these: every one is inside a string.
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
      out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::string> mapToTags(const Json& m) {
  std::vector<std::string> out;
  if (!m.is_object()) return out;
  out.reserve(m.size());
  for (auto it = m.begin(); it != m.end(); ++it) {
    // Values that are not strings appear as JSON text: key "a" with the number 1 becomes "a:1".
    out.push_back(it.key() + ":" + (it->is_string() ? it->get<std::string>() : it->dump()));
  }
  return out;
}

process::Metadata ExtractMetadata(const Json& md) {
  process::Metadata m;
  m.Name = Str(md, "name");
  m.Namespace = Str(md, "namespace");
  m.Uid = Str(md, "uid");
  m.ResourceVersion = Str(md, "resourceVersion");
  m.CreationTimestamp = UnixSeconds(Field(md, "creationTimestamp"));
  m.DeletionTimestamp = UnixSeconds(Field(md, "deletionTimestamp"));
  if (const Json& a = Field(md, "annotations"); a.is_object() && !a.empty()) m.Annotations = mapToTags(a);
  if (const Json& l = Field(md, "labels"); l.is_object() && !l.empty()) m.Labels = mapToTags(l);
  m.Finalizers = Strings(md, "finalizers");
  if (const Json& owners = Field(md, "ownerReferences"); owners.is_array()) {
    for (const auto& o : owners) {
      auto& r = m.OwnerReferences.emplace_back();
      r.Name = Str(o, "name");
      r.Uid = Str(o, "uid");
      r.Kind = Str(o, "kind");
    }
  }
  return m;
}

}  // namespace kelvane::orchestrator
