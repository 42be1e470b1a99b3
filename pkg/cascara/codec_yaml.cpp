/*
 * Reads YAML text into a Map and writes a Map as YAML through yaml-cpp. Reading loads a node tree,
 * and a Converter walks it under depth and node limits, settling scalar types with ResolveScalar
 * and noting the first duplicate key. Writing goes through Emit, which consults the same
 * ResolvePlain to decide what needs quotes, so reader and writer agree on what a plain text means.
 * SurvivesYaml uses both directions to test unusual texts.
 */
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <set>

#include "pkg/cascara/cast.h"
#include "pkg/cascara/codecs.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/yaml.h"

namespace kelvane::cascara {
namespace {

// Limits that keep a hostile document (deep nesting, alias bombs) from
// exhausting the stack or memory.
constexpr int kMaxYAMLDepth = 512;
// Counts visits, not distinct nodes: an aliased node is converted again wherever it is used. Six
// levels of lists with ten aliases each come to 1111111 visits and are refused, though the text is
// short.
constexpr size_t kMaxNodes = 1'000'000;

bool IsNullText(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// The YAML 1.1 words, so a plain yes, on or n is a boolean. Spellings outside the sets, such as
// yEs, stay text.
std::optional<bool> BoolText(std::string_view s) {
  static const std::set<std::string_view> kTrue = {"y",    "Y",    "yes", "Yes", "YES", "true",
                                                   "True", "TRUE", "on",  "On",  "ON"};
  static const std::set<std::string_view> kFalse = {"n",     "N",     "no",  "No",  "NO",  "false",
                                                    "False", "FALSE", "off", "Off", "OFF"};
  if (kTrue.count(s)) return true;
  if (kFalse.count(s)) return false;
  return std::nullopt;
}

bool LooksLikeFloat(std::string_view s) {
  // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  size_t i = 0;
  // Accepts a text only if the pattern reaches its very end: 1.2.3 stops at the second point and
  // stays text, as does 2024-01-02 at its first dash. A lone "." fails for want of digits, and 1e
  // for want of an exponent.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) i++, int_digits++;
  if (i < s.size() && s[i] == '.') {
    i++;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) i++, frac_digits++;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    size_t exp = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) i++, exp++;
    if (exp == 0) return false;
  }
  return i == s.size();
}

// The value of a plain (unquoted, untagged) scalar, by the YAML 1.1 rules.
Value ResolvePlain(const std::string& s) {
  if (IsNullText(s)) return Value();
  if (auto b = BoolText(s)) return Value(*b);
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") {
    return Value(HUGE_VAL);
  }
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return Value(-HUGE_VAL);
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return Value(std::nan(""));
  // The null check above has already returned for an empty text, so s has a first character.
  char c = s[0];
  if (c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9')) {
    std::string plain;
    // Underscores may group digits: 1_000 reads as 1000. They are removed from a copy, so a text
    // that turns out not to be a number, such as 1_a, is returned as written.
    for (char ch : s) {
      if (ch != '_') plain += ch;
    }
    // The order decides the kind: signed integer first, then unsigned for larger whole numbers
    // without a sign, then float. Thus 5 is signed and 18446744073709551615 unsigned.
    if (auto i = ParseInt(plain)) return Value(*i);
    // The first character is not an underscore, so plain cannot be empty here.
    if (plain[0] != '-' && plain[0] != '+') {
      if (auto u = ParseUint(plain)) return Value(*u);
    }
    if (LooksLikeFloat(plain)) {
      if (auto f = ParseFloat(plain)) return Value(*f);
    }
  }
  return Value(s);
}

Value ResolveScalar(const YAML::Node& n) {
  const std::string& tag = n.Tag();
  std::string s = n.Scalar();
  // Done on a copy, and before the tag is looked at, so that a quoted text is returned with its
  // escapes already put right.
  util::RepairQuotedEscapes(s);
  // The library tags quoted scalars "!" and plain ones "?", so '5' stays text while 5 becomes a
  // number. The str tag must be tested before the general prefix below, which it also matches.
  // Scalars with application tags stay text.
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return Value(s);
  if (tag == "?" || tag.empty() || tag.rfind("tag:yaml.org,2002:", 0) == 0) return ResolvePlain(s);
  return Value(s);
}

struct Converter {
  bool strict;
  size_t nodes = 0;
  util::Error duplicate;  // first duplicate key seen

  // Fails on the first node that breaks a limit or has a key that is not a scalar. Duplicate keys
  // do not stop it; they are left in `duplicate` for the caller. One Converter serves one
  // document, because the node count and the duplicate carry over between calls.
  std::expected<Value, util::Error> Convert(const YAML::Node& n, int depth) {
    if (depth > kMaxYAMLDepth) return std::unexpected(util::Error("yaml: document nested too deeply"));
    if (++nodes > kMaxNodes) return std::unexpected(util::Error("yaml: document too large"));
    switch (n.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return Value();
      case YAML::NodeType::Scalar:
        return ResolveScalar(n);
      case YAML::NodeType::Sequence: {
        List list;
        list.reserve(n.size());
        for (const auto& e : n) {
          auto v = Convert(e, depth + 1);
          if (!v) return v;
          list.push_back(std::move(*v));
        }
        return Value(std::move(list));
      }
      case YAML::NodeType::Map: {
        Map m;
        for (const auto& kv : n) {
          const YAML::Node& k = kv.first;
          std::string key;
          if (k.IsScalar()) {
            // Keys keep their written text and are not resolved: the keys 1 and yes become "1" and
            // "yes".
            key = k.Scalar();
          } else if (k.IsNull()) {
            key = "<nil>";
          } else {
            return std::unexpected(
                util::Errorf("yaml: line %d: a mapping key must be a scalar", k.Mark().line + 1));
          }
          auto v = Convert(kv.second, depth + 1);
          if (!v) return v;
          // The last of several equal keys wins, so a: 1 followed by a: 2 gives 2, while the error
          // names the line of the first repeat. Marks count lines from 0, hence the + 1.
          auto [it, inserted] = m.insert_or_assign(key, std::move(*v));
          if (!inserted && !duplicate) {
            duplicate = util::Errorf("yaml: line %d: mapping key %q already defined", k.Mark().line + 1, key);
          }
        }
        return Value(std::move(m));
      }
    }
    return Value();
  }
};

// Texts that would read back as something else are quoted.
bool NeedsQuotes(const std::string& s) {
  if (s.empty()) return true;
  // Asks the reader's own rules: "yes" would come back as a boolean and "12" as an integer, so
  // both get quotes, while "hello" does not. Blanks at either end are tested separately because a
  // plain scalar loses them.
  Value v = ResolvePlain(s);
  if (!v.string()) return true;
  return s.front() == ' ' || s.back() == ' ';
}

void Emit(YAML::Emitter& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::None:
      out << YAML::Null;
      return;
    case Value::Kind::Bool:
      out << (*v.boolean() ? "true" : "false");
      return;
    case Value::Kind::Int:
      out << *v.integer();
      return;
    case Value::Kind::Uint:
      out << *v.unsigned_integer();
      return;
    case Value::Kind::Float: {
      double f = *v.floating();
      if (std::isnan(f)) {
        out << ".nan";
      } else if (std::isinf(f)) {
        out << (f > 0 ? ".inf" : "-.inf");
      } else {
        // A float stays a float when read back: "0" would read as an integer.
        std::string text = util::FormatFloatShortest(f);
        // If the shortest form of 100.0 is "100", ResolvePlain sees an integer and ".0" is added.
        // A form with a point or an exponent is already read as a float and stays as it is.
        if (!ResolvePlain(text).floating()) text += ".0";
        out << text;
      }
      return;
    }
    case Value::Kind::String: {
      const std::string& s = *v.string();
      if (NeedsQuotes(s)) {
        // The quoting style applies to the next scalar alone, so it has to be set again for each
        // text.
        out << YAML::DoubleQuoted << s;
      } else {
        out << s;
      }
      return;
    }
    case Value::Kind::Duration:
      out << util::FormatDuration(*v.duration());
      return;
    case Value::Kind::Time:
      out << FormatRFC3339Nano(*v.time());
      return;
    case Value::Kind::StringList:
      out << YAML::BeginSeq;
      // Wrapped in a Value so that list items go through the same quoting decision as other texts.
      for (const auto& s : *v.strings()) Emit(out, Value(s));
      out << YAML::EndSeq;
      return;
    case Value::Kind::List:
      out << YAML::BeginSeq;
      for (const auto& e : *v.list()) Emit(out, e);
      out << YAML::EndSeq;
      return;
    case Value::Kind::Map:
      out << YAML::BeginMap;
      for (const auto& [k, e] : *v.map()) {
        out << YAML::Key;
        if (NeedsQuotes(k)) {
          out << YAML::DoubleQuoted << k;
        } else {
          out << k;
        }
        out << YAML::Value;
        Emit(out, e);
      }
      out << YAML::EndMap;
      return;
  }
}

}  // namespace

std::expected<YamlResult, util::Error> ParseYamlDocument(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return std::unexpected(util::Error(std::string("yaml: ") + e.what()));
  }
  Converter conv{.strict = true};
  std::expected<Value, util::Error> v;
  try {
    v = conv.Convert(root, 0);
  } catch (const YAML::Exception& e) {
    return std::unexpected(util::Error(std::string("yaml: ") + e.what()));
  }
  if (!v) return std::unexpected(v.error());
  YamlResult r;
  // Duplicate keys do not fail the call. The caller gets the map along with this error and decides
  // whether to accept it.
  r.strictError = conv.duplicate;
  if (v->IsNone()) return r;
  if (!v->IsMap()) {
    return std::unexpected(util::Errorf("yaml: cannot read a %s document as a map", v->TypeName()));
  }
  r.map = *v->map();
  return r;
}

namespace {

std::expected<std::string, util::Error> EmitDocument(const Map& m) {
  YAML::Emitter out;
  // An empty map is written as an explicit {}, which reads back as an empty map.
  if (m.empty()) return std::string("{}\n");
  Emit(out, Value(m));
  // The emitter records a failure instead of throwing, so its state has to be checked before the
  // text is used.
  if (!out.good()) return std::unexpected(util::Error("yaml: " + out.GetLastError()));
  return std::string(out.c_str()) + "\n";
}

// Whether a text written as a value and as a key reads back the same.
bool SurvivesYaml(const std::string& text) {
  // Probes go through EmitDocument, not WriteYamlDocument, which would start this check again. The
  // text is tried as a value and as a key.
  for (const Map& m : {Map{{"k", Value(text)}}, Map{{text, Value("v")}}}) {
    auto written = EmitDocument(m);
    if (!written) return false;
    auto back = ParseYamlDocument(*written);
    if (!back || back->map != m) return false;
  }
  return true;
}

}  // namespace

std::expected<std::string, util::Error> WriteYamlDocument(const Map& m) {
  if (util::Error err = CheckWritableTexts(m, "yaml", SurvivesYaml)) return std::unexpected(err);
  return EmitDocument(m);
}

}  // namespace kelvane::cascara
