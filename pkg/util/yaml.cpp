#include "pkg/util/yaml.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <sstream>
#include <unordered_map>

#include "pkg/util/strfmt.h"

namespace kelvane::util {
namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// ---------------------------------------------------------------------------
// Scalar resolution

bool IsNullText(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

std::optional<bool> BoolText(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"true", "True", "TRUE", "yes", "Yes", "YES",
                                               "on",   "On",   "ON",   "y",   "Y"};
  static constexpr std::string_view kFalse[] = {"false", "False", "FALSE", "no", "No", "NO",
                                                "off",   "Off",   "OFF",   "n",  "N"};
  for (auto t : kTrue)
    if (s == t) return true;
  for (auto f : kFalse)
    if (s == f) return false;
  return std::nullopt;
}

bool IsDigitIn(char c, int base) {
  switch (base) {
    case 2:
      return c == '0' || c == '1';
    case 8:
      return c >= '0' && c <= '7';
    case 10:
      return c >= '0' && c <= '9';
    default:
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Integers: [-+]? then 0b…, 0o…, 0x…, 0… (octal), [1-9]… or 0; "_" may
// separate digits. False when the text is not an integer or does not fit.
bool ParseIntText(std::string_view s, YamlScalar& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] == '_') return false;
  unsigned __int128 v = 0;
  int digits = 0;
  for (char c : s) {
    if (c == '_') continue;
    if (!IsDigitIn(c, base)) return false;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(DigitValue(c));
    if (v > std::numeric_limits<uint64_t>::max()) return false;
    ++digits;
  }
  if (digits == 0) return false;
  const auto mag = static_cast<uint64_t>(v);
  if (neg) {
    if (mag > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return false;
    out.type = YamlScalar::Type::Int;
    out.i = mag == 0 ? 0 : static_cast<int64_t>(0 - mag);
    return true;
  }
  if (mag <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out.type = YamlScalar::Type::Int;
    out.i = static_cast<int64_t>(mag);
  } else {
    out.type = YamlScalar::Type::Uint;
    out.u = mag;
  }
  return true;
}

// Floats: [-+]? (.digits | digits[.digits]) [eE[-+]digits], "_" allowed in
// the digits, and the .inf / .nan forms.
bool ParseFloatText(std::string_view s, YamlScalar& out) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    out.type = YamlScalar::Type::Float;
    out.f = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return true;
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    out.type = YamlScalar::Type::Float;
    out.f = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  std::string clean;
  clean.reserve(s.size());
  if (neg) clean += '-';
  size_t i = 0;
  int mantissa_digits = 0;
  auto digits = [&](bool allow_underscore) {
    int n = 0;
    while (i < body.size() && ((body[i] >= '0' && body[i] <= '9') || (allow_underscore && body[i] == '_'))) {
      if (body[i] != '_') {
        clean += body[i];
        ++n;
      }
      ++i;
    }
    return n;
  };
  if (i < body.size() && body[i] == '_') return false;
  mantissa_digits += digits(true);
  if (i < body.size() && body[i] == '.') {
    clean += '.';
    ++i;
    mantissa_digits += digits(true);
  }
  if (mantissa_digits == 0) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    clean += 'e';
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) clean += body[i++];
    if (digits(false) == 0) return false;
  }
  if (i != body.size()) return false;
  double v = 0;
  auto [p, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), v);
  if (p != clean.data() + clean.size()) return false;
  if (ec == std::errc::result_out_of_range) {
    // Too large: infinity of the sign; too small: zero.
    bool large = false;
    auto e = clean.find('e');
    large = e == std::string::npos || clean[e + 1] != '-';
    v = large ? (neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity())
              : (neg ? -0.0 : 0.0);
  } else if (ec != std::errc()) {
    return false;
  }
  out.type = YamlScalar::Type::Float;
  out.f = v;
  return true;
}

YamlScalar ResolvePlain(std::string_view s) {
  YamlScalar r;
  if (IsNullText(s)) return r;
  if (auto b = BoolText(s)) {
    r.type = YamlScalar::Type::Bool;
    r.b = *b;
    return r;
  }
  if (ParseIntText(s, r)) return r;
  if (ParseFloatText(s, r)) return r;
  r.type = YamlScalar::Type::String;
  return r;
}

// ---------------------------------------------------------------------------
// Writing scalars

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 when invalid.
size_t Utf8Len(std::string_view s, size_t i, uint32_t& cp) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
    cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return 0;
    cp = cp << 6 | (cc & 0x3f);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff))
    return 0;
  return n;
}

// True for code points that a plain scalar must not carry: line and
// paragraph separators, next-line and the byte-order mark.
bool IsBreakLike(uint32_t cp) { return cp == 0x85 || cp == 0x2028 || cp == 0x2029 || cp == 0xfeff; }

// A text that can be written plain, in block and in flow context alike,
// and read back as the same text (the type check is separate).
bool SafePlain(std::string_view s) {
  if (s.empty()) return false;
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
  static constexpr std::string_view kNeverFirst = "[]{},#&*!|>'\"%@`";
  if (kNeverFirst.find(s.front()) != std::string_view::npos) return false;
  if (s.front() == '-' || s.front() == '?' || s.front() == ':') {
    if (s.size() == 1 || s[1] == ' ') return false;
  }
  if (s.starts_with("---") || s.starts_with("...")) return false;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return false;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == ',' || c == '[' || c == ']' || c == '{' || c == '}') return false;
    uint32_t cp = 0;
    const size_t n = Utf8Len(s, i, cp);
    if (n == 0 || IsBreakLike(cp)) return false;
    i += n;
  }
  return true;
}

// A text that a reader would take for something else if written plain.
bool LooksTyped(std::string_view s) {
  if (ResolvePlain(s).type != YamlScalar::Type::String) return true;
  if (s == "<<" || s == "=") return true;
  // Anything number-like stays quoted, whatever the reader's number rules.
  std::string_view b = s;
  if (!b.empty() && (b[0] == '-' || b[0] == '+')) b.remove_prefix(1);
  if (!b.empty() && b[0] == '.') b.remove_prefix(1);
  return !b.empty() && b[0] >= '0' && b[0] <= '9';
}

void AppendDoubleQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case 0:
        out += "\\0";
        ++i;
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t n = Utf8Len(s, i, cp);
    if (n == 0) {
      // Bytes that are not UTF-8 cannot appear in a YAML stream.
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      ++i;
      continue;
    }
    if (cp == 0x85) {
      out += "\\N";
    } else if (cp == 0x2028) {
      out += "\\L";
    } else if (cp == 0x2029) {
      out += "\\P";
    } else if (cp == 0xfeff) {
      out += "\\uFEFF";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void AppendTag(std::string& out, std::string_view tag) {
  auto safe = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-_.~:/;?@&=+$#!*'()%").find(c) != std::string_view::npos;
  };
  // "!!x" only for a suffix that reads back as one: "!!" alone is no tag.
  const std::string_view suffix =
      tag.starts_with(kCoreTagPrefix) ? tag.substr(kCoreTagPrefix.size()) : std::string_view();
  if (!suffix.empty() && std::all_of(suffix.begin(), suffix.end(), safe) &&
      suffix.find('!') == std::string_view::npos) {
    out += "!!";
    out += suffix;
    return;
  }
  const bool local = tag.size() > 1 && tag[0] == '!' && std::all_of(tag.begin() + 1, tag.end(), safe) &&
                     tag.find('!', 1) == std::string_view::npos;
  if (local) {
    out += tag;
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += "!<";
  for (char c : tag) {
    if (safe(c) || c == ',') {
      out += c;
    } else {
      const auto u = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  out += '>';
}

bool IsStringTag(std::string_view tag) {
  return tag == YamlNode::kNonPlainTag || tag == "tag:yaml.org,2002:str";
}

void AppendScalar(std::string& out, const YamlNode& n) {
  const std::string& text = n.scalar();
  if (n.IsPlain()) {
    if (SafePlain(text)) {
      out += text;
    } else if (IsNullText(text)) {
      out += "null";
    } else {
      AppendDoubleQuoted(out, text);
    }
    return;
  }
  if (IsStringTag(n.tag())) {
    if (SafePlain(text) && !LooksTyped(text)) {
      out += text;
    } else {
      AppendDoubleQuoted(out, text);
    }
    return;
  }
  AppendTag(out, n.tag());
  out += ' ';
  if (SafePlain(text)) {
    out += text;
  } else {
    AppendDoubleQuoted(out, text);
  }
}

// ---------------------------------------------------------------------------
// Writing collections

// The entries in key order, each with its key's text. A collection key's
// text is its flow form, computed once here and written as it is: writing a
// key again would compute the keys inside it again, level by level, which
// doubles the work at every level of keys nested in keys.
std::vector<std::pair<std::string, const YamlEntry*>> SortedEntries(const YamlNode& map) {
  std::vector<std::pair<std::string, const YamlEntry*>> keyed;
  keyed.reserve(map.entries().size());
  for (const auto& e : map.entries()) keyed.emplace_back(e.key.KeyText(), &e);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return keyed;
}

bool IsCollection(const YamlNode& n) { return n.IsMap() || n.IsSequence(); }

// A reader looks at most 1024 characters ahead for the ":" of an implicit
// key: a longer key is written explicitly ("? key"), in flow and in block
// collections alike.
constexpr size_t kMaxImplicitKey = 1000;

bool IsInline(const YamlNode& n) {
  return n.IsNull() || n.IsScalar() || (n.IsSequence() && n.items().empty()) || (n.IsMap() && n.entries().empty());
}

void AppendFlow(std::string& out, const YamlNode& n);

// A text written plain inside a flow collection: letters, digits and a few
// marks that are never indicators there.
bool FlowSafe(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '.' || c == '/' || c == '+';
    if (!word) return false;
  }
  return true;
}

void AppendInline(std::string& out, const YamlNode& n) {
  switch (n.kind()) {
    case YamlNode::Kind::Null:
      out += "null";
      return;
    case YamlNode::Kind::Scalar:
      AppendScalar(out, n);
      return;
    default:
      AppendFlow(out, n);
  }
}

void AppendFlow(std::string& out, const YamlNode& n) {
  if (n.IsSequence()) {
    out += '[';
    bool first = true;
    for (const auto& item : n.items()) {
      if (!first) out += ", ";
      first = false;
      AppendFlow(out, item);
    }
    out += ']';
  } else if (n.IsMap()) {
    out += '{';
    bool first = true;
    for (const auto& [keyText, e] : SortedEntries(n)) {
      if (!first) out += ", ";
      first = false;
      const size_t keyStart = out.size();
      if (IsCollection(e->key)) {
        out += keyText;
      } else {
        AppendFlow(out, e->key);
      }
      if (out.size() - keyStart > kMaxImplicitKey) out.insert(keyStart, "? ");
      out += ": ";
      AppendFlow(out, e->value);
    }
    out += '}';
  } else if (n.IsScalar() && !FlowSafe(n.scalar()) &&
             !(n.IsPlain() && ResolvePlain(n.scalar()).type != YamlScalar::Type::String)) {
    // Flow collections appear only as keys; their texts are quoted unless
    // they are words or typed values, whatever indicator a plain text would
    // carry there.
    if (!n.IsPlain() && !IsStringTag(n.tag())) {
      AppendTag(out, n.tag());
      out += ' ';
    }
    AppendDoubleQuoted(out, n.scalar());
  } else {
    AppendInline(out, n);
  }
}

void AppendBlock(std::string& out, const YamlNode& n, size_t indent);

// The value after "key:" or "-": on the same line when inline, else as a
// block on the next lines, `indent` deeper.
void AppendChild(std::string& out, const YamlNode& v, size_t indent, bool after_dash) {
  if (IsInline(v)) {
    out += ' ';
    AppendInline(out, v);
    out += '\n';
    return;
  }
  if (!after_dash) {
    out += '\n';
    AppendBlock(out, v, indent);
    return;
  }
  // "- " followed by the first line of the block; the rest keeps its indent.
  std::string sub;
  AppendBlock(sub, v, indent);
  out += ' ';
  out.append(sub, indent, std::string::npos);
}

void AppendBlock(std::string& out, const YamlNode& n, size_t indent) {
  if (n.IsMap()) {
    std::string key;
    for (const auto& [keyText, e] : SortedEntries(n)) {
      key.clear();
      if (IsCollection(e->key)) {
        key = keyText;
      } else {
        AppendInline(key, e->key);
      }
      out.append(indent, ' ');
      if (key.size() > kMaxImplicitKey) {
        out += "? ";
        out += key;
        out += '\n';
        out.append(indent, ' ');
      } else {
        out += key;
      }
      out += ':';
      AppendChild(out, e->value, indent + 2, false);
    }
  } else {
    for (const auto& item : n.items()) {
      out.append(indent, ' ');
      out += '-';
      AppendChild(out, item, indent + 2, true);
    }
  }
}

// ---------------------------------------------------------------------------
// Reading

// The byte offset of the parser's positions in `source`: 3 after a UTF-8
// byte-order mark, -1 when the stream is UTF-16 or UTF-32 (positions then
// count characters of the converted text, not bytes of the source).
int MarkOffset(std::string_view s) {
  if (s.starts_with("\xef\xbb\xbf")) return 3;
  if (s.starts_with("\xff\xfe") || s.starts_with("\xfe\xff")) return -1;
  for (size_t i = 0; i < s.size() && i < 4; ++i)
    if (s[i] == '\0') return -1;
  return 0;
}

struct BuildError {
  std::string message;
};

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Builds the node tree from the parser's events, expanding aliases and
// recording repeated keys.
class TreeBuilder final : public YAML::EventHandler {
 public:
  TreeBuilder(std::string_view source, size_t max_alias_nodes)
      : source_(source), offset_(MarkOffset(source)), maxAliasNodes_(max_alias_nodes) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    YamlNode n;
    Place(n, mark);
    Complete(std::move(n), 1, anchor);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) {
      throw BuildError{Sprintf("yaml: line %d: unknown anchor referenced", mark.line + 1)};
    }
    aliasNodes_ += it->second.count;
    if (aliasNodes_ > maxAliasNodes_) {
      throw BuildError{"yaml: document contains excessive aliasing"};
    }
    Complete(YamlNode(it->second.node), it->second.count, YAML::NullAnchor);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    CheckQuoteClosed(mark);
    std::string text = value;
    RepairQuotedEscapes(text);  // any tag: a quoted scalar may carry one
    YamlNode n = YamlNode::Tagged(tag.empty() ? std::string(YamlNode::kPlainTag) : tag, std::move(text));
    Place(n, mark);
    Complete(std::move(n), 1, anchor);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Push(YamlNode::Sequence(), mark, tag, anchor);
  }
  void OnSequenceEnd() override { Pop(); }

  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Push(YamlNode::Map(), mark, tag, anchor);
  }
  void OnMapEnd() override { Pop(); }

  bool done() const { return done_; }
  YamlNode TakeRoot() { return std::move(root_); }
  std::vector<YamlKeyIssue> TakeDuplicates() { return std::move(duplicates_); }

 private:
  struct Frame {
    YamlNode node;
    YAML::anchor_t anchor = YAML::NullAnchor;
    size_t count = 1;
    std::string path;
    bool hasKey = false;
    YamlNode key;
    std::unordered_map<std::string, size_t> index;  // key text -> entry
  };
  struct Anchored {
    YamlNode node;
    size_t count;
  };

  // The parser takes a quoted scalar that runs into the end of the stream
  // as ending there, swallowing every line after the opening quote; such a
  // scalar is refused here instead.
  void CheckQuoteClosed(const YAML::Mark& mark) const {
    if (offset_ < 0 || mark.pos < 0 || static_cast<size_t>(mark.pos + offset_) >= source_.size()) return;
    const size_t start = static_cast<size_t>(mark.pos + offset_);
    const char quote = source_[start];
    if (quote != '"' && quote != '\'') return;
    for (size_t i = start + 1; i < source_.size(); ++i) {
      const char c = source_[i];
      if (quote == '"' && c == '\\') {
        ++i;  // the escaped character
        continue;
      }
      if (c != quote) continue;
      if (quote == '\'' && i + 1 < source_.size() && source_[i + 1] == '\'') {
        ++i;  // '' is a quote inside the text
        continue;
      }
      return;
    }
    throw BuildError{Sprintf("yaml: line %d: found unexpected end of stream", mark.line + 1)};
  }

  static void Place(YamlNode& n, const YAML::Mark& mark) { n.set_position(mark.line + 1, mark.column + 1); }

  // The path of a node about to be placed under the top frame.
  std::string ChildPath() const {
    if (stack_.empty()) return {};
    const Frame& top = stack_.back();
    if (top.node.IsSequence()) return Sprintf("%s[%d]", top.path, top.node.items().size());
    const std::string k = top.hasKey ? top.key.KeyText() : std::string("?");
    return top.path.empty() ? k : top.path + "." + k;
  }

  void Push(YamlNode n, const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor) {
    Place(n, mark);
    if (!tag.empty()) n.set_tag(tag);
    Frame f;
    f.path = ChildPath();
    f.node = std::move(n);
    f.anchor = anchor;
    stack_.push_back(std::move(f));
  }

  void Pop() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    Complete(std::move(f.node), f.count, f.anchor);
  }

  void Complete(YamlNode n, size_t count, YAML::anchor_t anchor) {
    if (anchor != YAML::NullAnchor) anchors_.insert_or_assign(anchor, Anchored{n, count});
    if (stack_.empty()) {
      root_ = std::move(n);
      done_ = true;
      return;
    }
    Frame& top = stack_.back();
    top.count += count;
    if (top.node.IsSequence()) {
      top.node.items().push_back(std::move(n));
      return;
    }
    if (!top.hasKey) {
      top.key = std::move(n);
      top.hasKey = true;
      return;
    }
    top.hasKey = false;
    std::string text = top.key.KeyText();
    auto [it, inserted] = top.index.try_emplace(text, top.node.entries().size());
    if (inserted) {
      top.node.entries().push_back(YamlEntry{std::move(top.key), std::move(n)});
      return;
    }
    YamlKeyIssue issue;
    issue.kind = YamlKeyIssue::Kind::Duplicate;
    issue.path = top.path.empty() ? text : top.path + "." + text;
    issue.key = std::move(text);
    issue.line = top.key.line();
    issue.column = top.key.column();
    duplicates_.push_back(std::move(issue));
    top.node.entries()[it->second].value = std::move(n);
  }

  std::string_view source_;
  int offset_;
  size_t maxAliasNodes_;
  size_t aliasNodes_ = 0;
  std::vector<Frame> stack_;
  std::unordered_map<YAML::anchor_t, Anchored> anchors_;
  YamlNode root_;
  bool done_ = false;
  std::vector<YamlKeyIssue> duplicates_;
};

// Looks at where a second document would start. The parser treats any
// content after the end of the first node as a new document even without a
// "---" line, so "- a\nb: c" would silently lose "b: c"; that is refused.
class NextDocumentProbe final : public YAML::EventHandler {
 public:
  struct Found {
    YAML::Mark mark;
  };
  void OnDocumentStart(const YAML::Mark& mark) override { throw Found{mark}; }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

bool ExplicitDocumentStart(std::string_view source, const YAML::Mark& mark) {
  const int offset = MarkOffset(source);
  if (offset < 0 || mark.pos < 0 || static_cast<size_t>(mark.pos + offset) > source.size()) return true;
  const size_t pos = static_cast<size_t>(mark.pos + offset);
  if (source.substr(pos).starts_with("---") || source.substr(pos).starts_with("%")) return true;
  // An implicit document may follow a "..." end marker.
  size_t end = pos;
  while (end > 0 && (source[end - 1] == ' ' || source[end - 1] == '\t' || source[end - 1] == '\n' ||
                     source[end - 1] == '\r'))
    --end;
  return end >= 3 && source.substr(end - 3, 3) == "...";
}

void WalkUnknown(const YamlNode& map, const std::string& prefix, const YamlKnownKeys& known,
                 std::vector<YamlKeyIssue>& out) {
  for (const auto& e : map.entries()) {
    std::string k = e.key.KeyText();
    std::string path = prefix.empty() ? k : prefix + "." + k;
    if (known.IsKnown(path)) continue;
    if (e.value.IsMap() && !e.value.entries().empty()) {
      WalkUnknown(e.value, path, known, out);
      continue;
    }
    if (known.IsSection(path)) continue;
    YamlKeyIssue issue;
    issue.kind = YamlKeyIssue::Kind::Unknown;
    issue.key = std::move(k);
    issue.path = std::move(path);
    issue.line = e.key.line();
    issue.column = e.key.column();
    out.push_back(std::move(issue));
  }
}

}  // namespace

namespace {

// The first text of the tree that is not valid UTF-8, if any.
const std::string* FirstInvalidText(const YamlNode& n) {
  auto invalid = [](const std::string& t) {
    for (size_t i = 0; i < t.size();) {
      uint32_t cp = 0;
      const size_t len = Utf8Len(t, i, cp);
      if (len == 0) return true;
      i += len;
    }
    return false;
  };
  if (invalid(n.scalar())) return &n.scalar();
  if (invalid(n.tag())) return &n.tag();
  for (const YamlNode& item : n.items()) {
    if (const std::string* t = FirstInvalidText(item)) return t;
  }
  for (const YamlEntry& e : n.entries()) {
    if (const std::string* t = FirstInvalidText(e.key)) return t;
    if (const std::string* t = FirstInvalidText(e.value)) return t;
  }
  return nullptr;
}

}  // namespace

std::expected<std::string, Error> EmitYamlDocument(const YamlNode& node) {
  if (const std::string* bad = FirstInvalidText(node)) {
    return std::unexpected(Errorf("yaml: cannot write the text %q: it is not valid UTF-8", *bad));
  }
  return EmitSortedYaml(node);
}

void RepairQuotedEscapes(std::string& text) {
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    const size_t n = Utf8Len(text, i, cp);
    if (n > 0) {
      i += n;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0x85 || c == 0xa0) {
      text.insert(i, 1, '\xc2');
      i += 2;
    } else {
      ++i;
    }
  }
}

// ---------------------------------------------------------------------------
// YamlNode

YamlNode YamlNode::Null() { return YamlNode(); }

YamlNode YamlNode::Plain(std::string text) { return Tagged(std::string(kPlainTag), std::move(text)); }

YamlNode YamlNode::String(std::string text) { return Tagged(std::string(kNonPlainTag), std::move(text)); }

YamlNode YamlNode::Bool(bool v) { return Plain(v ? "true" : "false"); }

YamlNode YamlNode::Int(int64_t v) { return Plain(std::to_string(v)); }

YamlNode YamlNode::Uint(uint64_t v) { return Plain(std::to_string(v)); }

YamlNode YamlNode::Float(double v) {
  if (std::isnan(v)) return Plain(".nan");
  if (std::isinf(v)) return Plain(v > 0 ? ".inf" : "-.inf");
  std::string s = FormatFloatShortest(v);
  // Keep it a float when read back: 1 -> 1.0 would change the text, so
  // mark whole numbers with an exponent-free ".0".
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return Plain(std::move(s));
}

YamlNode YamlNode::Tagged(std::string tag, std::string text) {
  YamlNode n;
  n.kind_ = Kind::Scalar;
  n.tag_ = std::move(tag);
  n.text_ = std::move(text);
  return n;
}

YamlNode YamlNode::Sequence(std::vector<YamlNode> items) {
  YamlNode n;
  n.kind_ = Kind::Sequence;
  n.tag_ = std::string(kPlainTag);
  n.items_ = std::move(items);
  return n;
}

YamlNode YamlNode::Map() {
  YamlNode n;
  n.kind_ = Kind::Map;
  n.tag_ = std::string(kPlainTag);
  return n;
}

size_t YamlNode::size() const {
  if (kind_ == Kind::Sequence) return items_.size();
  if (kind_ == Kind::Map) return entries_.size();
  return 0;
}

const YamlNode* YamlNode::Find(std::string_view key) const {
  if (kind_ != Kind::Map) return nullptr;
  for (const auto& e : entries_) {
    if (e.key.IsScalar() && e.key.text_ == key) return &e.value;
  }
  return nullptr;
}

YamlNode* YamlNode::Find(std::string_view key) {
  return const_cast<YamlNode*>(static_cast<const YamlNode*>(this)->Find(key));
}

void YamlNode::Append(YamlNode item) {
  if (kind_ == Kind::Null) *this = Sequence();
  if (kind_ != Kind::Sequence) return;
  items_.push_back(std::move(item));
}

void YamlNode::Set(std::string_view key, YamlNode value) { Set(String(std::string(key)), std::move(value)); }

void YamlNode::Set(YamlNode key, YamlNode value) {
  if (kind_ == Kind::Null) *this = Map();
  if (kind_ != Kind::Map) return;
  const std::string text = key.KeyText();
  for (auto& e : entries_) {
    if (e.key.KeyText() == text) {
      e.value = std::move(value);
      return;
    }
  }
  entries_.push_back(YamlEntry{std::move(key), std::move(value)});
}

std::string YamlNode::KeyText() const {
  switch (kind_) {
    case Kind::Scalar:
      return text_;
    case Kind::Null:
      return "null";
    default: {
      std::string out;
      AppendFlow(out, *this);
      return out;
    }
  }
}

// ---------------------------------------------------------------------------
// Resolution, known keys, strict errors, parse and write

YamlScalar ResolveYamlScalar(const YamlNode& node) {
  YamlScalar r;
  if (!node.IsScalar()) return r;
  const std::string& text = node.scalar();
  if (node.IsPlain()) return ResolvePlain(text);
  const std::string& tag = node.tag();
  if (tag.starts_with(kCoreTagPrefix)) {
    const std::string_view kind = std::string_view(tag).substr(kCoreTagPrefix.size());
    if (kind == "null" && IsNullText(text)) return r;
    if (kind == "bool") {
      if (auto b = BoolText(text)) {
        r.type = YamlScalar::Type::Bool;
        r.b = *b;
        return r;
      }
    }
    if (kind == "int" && ParseIntText(text, r)) return r;
    if (kind == "float") {
      if (ParseFloatText(text, r)) return r;
      YamlScalar i;
      if (ParseIntText(text, i)) {
        r.type = YamlScalar::Type::Float;
        r.f = i.type == YamlScalar::Type::Int ? static_cast<double>(i.i) : static_cast<double>(i.u);
        return r;
      }
    }
  }
  r = YamlScalar{};
  r.type = YamlScalar::Type::String;
  return r;
}

YamlKnownKeys::YamlKnownKeys(std::initializer_list<std::string_view> keys) {
  for (auto k : keys) Add(k);
}

YamlKnownKeys::YamlKnownKeys(std::span<const std::string> keys) {
  for (const auto& k : keys) Add(k);
}

void YamlKnownKeys::Add(std::string_view key) {
  for (int pass = 0; pass < 2; ++pass) {
    const std::string k = pass == 0 ? std::string(key) : LowerAscii(key);
    auto& keys = pass == 0 ? keys_ : lowerKeys_;
    auto& sections = pass == 0 ? sections_ : lowerSections_;
    keys.insert(k);
    for (size_t p = k.find('.'); p != std::string::npos; p = k.find('.', p + 1)) sections.insert(k.substr(0, p));
  }
}

bool YamlKnownKeys::IsKnown(std::string_view path) const {
  const std::string p = ignoreCase_ ? LowerAscii(path) : std::string(path);
  const auto& keys = ignoreCase_ ? lowerKeys_ : keys_;
  if (keys.contains(p)) return true;
  std::string pattern;
  for (size_t end = p.find('.');; end = p.find('.', end + 1)) {
    pattern.assign(p, 0, end == std::string::npos ? p.size() : end);
    pattern += ".*";
    if (keys.contains(pattern)) return true;
    if (end == std::string::npos) return false;
  }
}

bool YamlKnownKeys::IsSection(std::string_view path) const {
  if (ignoreCase_) return lowerSections_.contains(LowerAscii(path));
  return sections_.contains(std::string(path));
}

std::string YamlStrictError::Message() const {
  std::string out = "yaml: unmarshal errors:";
  for (const auto& i : issues_) {
    if (i.kind == YamlKeyIssue::Kind::Duplicate) {
      out += Sprintf("\n  line %d: key %q already set in map", i.line, i.key);
    } else {
      out += Sprintf("\n  line %d: unknown key %q", i.line, i.path);
    }
  }
  return out;
}

std::expected<YamlNode, Error> ParseYaml(std::string_view text, const YamlParseOptions& options) {
  std::istringstream in{std::string(text)};
  TreeBuilder builder(text, options.maxAliasNodes);
  try {
    YAML::Parser parser(in);
    if (parser.HandleNextDocument(builder)) {
      NextDocumentProbe probe;
      try {
        parser.HandleNextDocument(probe);
      } catch (const NextDocumentProbe::Found& next) {
        if (!ExplicitDocumentStart(text, next.mark)) {
          return std::unexpected(
              Errorf("yaml: line %d: did not find expected <document start>", next.mark.line + 1));
        }
      }
    }
  } catch (const BuildError& e) {
    return std::unexpected(Error(e.message));
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return std::unexpected(Errorf("yaml: %s", e.msg));
    return std::unexpected(Errorf("yaml: line %d: %s", e.mark.line + 1, e.msg));
  } catch (const std::exception& e) {
    return std::unexpected(Errorf("yaml: %s", e.what()));
  }
  YamlNode root = builder.TakeRoot();
  if (!options.strict) return root;

  std::vector<YamlKeyIssue> issues = builder.TakeDuplicates();
  if (options.knownKeys && root.IsMap()) {
    auto unknown = FindUnknownYamlKeys(root, *options.knownKeys);
    issues.insert(issues.end(), std::make_move_iterator(unknown.begin()), std::make_move_iterator(unknown.end()));
  }
  if (issues.empty()) return root;
  std::stable_sort(issues.begin(), issues.end(), [](const YamlKeyIssue& a, const YamlKeyIssue& b) {
    return a.line != b.line ? a.line < b.line : a.column < b.column;
  });
  return std::unexpected(Error::Make<YamlStrictError>(std::move(issues)));
}

std::vector<YamlKeyIssue> FindUnknownYamlKeys(const YamlNode& root, const YamlKnownKeys& known) {
  std::vector<YamlKeyIssue> out;
  if (root.IsMap()) WalkUnknown(root, "", known, out);
  return out;
}

std::string EmitSortedYaml(const YamlNode& node) {
  std::string out;
  if (IsInline(node)) {
    AppendInline(out, node);
    out += '\n';
  } else {
    AppendBlock(out, node, 0);
  }
  return out;
}

}  // namespace kelvane::util
