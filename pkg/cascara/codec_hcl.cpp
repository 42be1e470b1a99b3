// HCL documents: the reader and the writer.
//
// A document is a body of items. An item is a key and "=" and a value, or
// a key, any number of labels and a block "{ body }" (`a "l" { x = 1 }` is
// `a = { l = { x = 1 } }`). Keys and labels are identifiers (letters,
// digits, "_", "-" and ".", not starting with a digit) or quoted texts.
// Values are quoted texts (escapes \a \b \f \n \r \t \v \\ \" \uXXXX
// \UXXXXXXXX; "${...}" is kept as written, to its matching brace, quotes
// within it included), heredocs ("<<EOF" to a line "EOF", the text keeps
// its last line break; "<<-EOF" allows an indented end line whose
// indentation is taken off every line), integers (decimal, or "0x"
// hexadecimal), floats, true and false, lists "[a, b,]" and objects
// "{ ... }". Comments are "#" or "//" to the end of the line and
// "/* ... */".
//
// A key given twice in one body: two objects are merged when no key of
// the later one holds a non-object in either (objects under a shared key
// are merged into one another, the later one's values winning), else the
// key holds the list of the objects, to which later objects are added;
// any other value replaces the earlier one.
#include <cctype>
#include <charconv>
#include <cmath>
#include <map>
#include <vector>

#include "pkg/cascara/cast.h"
#include "pkg/cascara/codecs.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/utf8.h"

namespace kelvane::cascara {
namespace {

constexpr int kMaxHCLDepth = 512;
constexpr size_t kMaxHCLValues = 1'000'000;
constexpr size_t kMaxHCLBytes = 16 << 20;

// What the reader builds before the values: objects it can still merge
// into in place.
struct Node {
  enum class Kind : uint8_t { Scalar, List, Object };
  Kind kind = Kind::Scalar;
  // A list made of objects given under one key again and again: later
  // objects under that key are added to it.
  bool blocks = false;
  Value scalar;
  std::vector<Node> items;  // List
  // Object: values in the order given, and their keys' positions.
  std::vector<Node> values;
  std::map<std::string, size_t, std::less<>> index;

  static Node Object() {
    Node n;
    n.kind = Kind::Object;
    return n;
  }
  bool IsObject() const { return kind == Kind::Object; }
};

// Merges `src` into the object `dst`, objects under shared keys into one
// another, the rest replaced.
void DeepUpdate(Node& dst, Node&& src) {
  for (auto& [key, at] : src.index) {
    Node& value = src.values[at];
    auto it = dst.index.find(key);
    if (it == dst.index.end()) {
      dst.index.emplace(key, dst.values.size());
      dst.values.push_back(std::move(value));
    } else if (dst.values[it->second].IsObject() && value.IsObject()) {
      DeepUpdate(dst.values[it->second], std::move(value));
    } else {
      dst.values[it->second] = std::move(value);
    }
  }
}

// Whether a key of `b` is also one of `a` with a non-object on either side.
bool Collides(const Node& a, const Node& b) {
  for (const auto& [key, at] : b.index) {
    auto it = a.index.find(key);
    if (it != a.index.end() && !(a.values[it->second].IsObject() && b.values[at].IsObject())) return true;
  }
  return false;
}

void Put(Node& body, std::string key, Node&& value) {
  auto it = body.index.find(key);
  if (it == body.index.end()) {
    body.index.emplace(std::move(key), body.values.size());
    body.values.push_back(std::move(value));
    return;
  }
  Node& old = body.values[it->second];
  if (!value.IsObject()) {
    old = std::move(value);
  } else if (old.IsObject() && !Collides(old, value)) {
    DeepUpdate(old, std::move(value));
  } else if (old.IsObject()) {
    Node list;
    list.kind = Node::Kind::List;
    list.blocks = true;
    list.items.push_back(std::move(old));
    list.items.push_back(std::move(value));
    old = std::move(list);
  } else if (old.kind == Node::Kind::List && old.blocks) {
    old.items.push_back(std::move(value));
  } else {
    old = std::move(value);
  }
}

Value ToValue(Node&& n) {
  switch (n.kind) {
    case Node::Kind::Scalar:
      return std::move(n.scalar);
    case Node::Kind::List: {
      List list;
      list.reserve(n.items.size());
      for (Node& item : n.items) list.push_back(ToValue(std::move(item)));
      return Value(std::move(list));
    }
    case Node::Kind::Object: {
      Map m;
      for (auto& [key, at] : n.index) m.emplace(key, ToValue(std::move(n.values[at])));
      return Value(std::move(m));
    }
  }
  return Value();
}

// The end (past its "}") of the "${" at `open`, or npos when it is not
// closed on its line. Braces nest, double quotes within it neither open
// nor close a text, and a backslash takes the next character with it.
size_t InterpolationEnd(std::string_view s, size_t open) {
  int braces = 1;
  for (size_t i = open + 2; i < s.size(); i++) {
    const char c = s[i];
    if (c == '\n') return std::string_view::npos;
    if (c == '\\' && i + 1 < s.size() && s[i + 1] != '\n') {
      i++;
    } else if (c == '{') {
      braces++;
    } else if (c == '}' && --braces == 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

bool IdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IdentChar(char c) { return IdentStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::expected<Map, util::Error> Document() {
    if (text_.size() > kMaxHCLBytes) {
      return std::unexpected(util::Errorf("hcl: the document is larger than %d bytes", kMaxHCLBytes));
    }
    if (util::Error err = CheckUtf8()) return std::unexpected(err);
    Node root = Node::Object();
    if (util::Error err = Body(root, 0, std::string_view::npos)) return std::unexpected(err);
    return *ToValue(std::move(root)).map();
  }

 private:
  util::Error Fail(size_t at, std::string_view what) const {
    size_t line = 1, column = 1;
    for (size_t i = 0; i < at && i < text_.size(); i++) {
      if (text_[i] == '\n') {
        line++;
        column = 1;
      } else {
        column++;
      }
    }
    return util::Errorf("hcl: line %d, column %d: %s", line, column, what);
  }

  util::Error CheckUtf8() const {
    for (size_t i = 0; i < text_.size();) {
      uint32_t r = 0;
      const size_t n = util::DecodeRune(text_, i, &r);
      if (r == util::kRuneError && text_.substr(i, 3) != "\xef\xbf\xbd") return Fail(i, "the text is not valid UTF-8");
      i += n;
    }
    return {};
  }

  bool AtEnd() const { return pos_ >= text_.size(); }
  char Peek(size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }

  std::string Found() const {
    if (AtEnd()) return "the end of the document";
    const char c = text_[pos_];
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return util::Sprintf("the character %q", std::string(1, c));
    uint32_t r = 0;
    const size_t n = util::DecodeRune(text_, pos_, &r);
    return util::Sprintf("%q", std::string(text_.substr(pos_, n)));
  }

  // Skips blanks, line breaks and comments.
  util::Error Skip() {
    while (!AtEnd()) {
      const char c = Peek();
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        pos_++;
      } else if (c == '#' || (c == '/' && Peek(1) == '/')) {
        while (!AtEnd() && Peek() != '\n') pos_++;
      } else if (c == '/' && Peek(1) == '*') {
        const size_t end = text_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) return Fail(pos_, "the comment is not closed with \"*/\"");
        pos_ = end + 2;
      } else {
        break;
      }
    }
    return {};
  }

  util::Error Count(size_t at) {
    if (++values_ > kMaxHCLValues) {
      return Fail(at, util::Sprintf("the document holds more than %d values", kMaxHCLValues));
    }
    return {};
  }

  // Items up to the end of the document, or to the "}" that closes the
  // "{" at `open` (npos for the document).
  util::Error Body(Node& body, int depth, size_t open) {
    const bool braced = open != std::string_view::npos;
    while (true) {
      if (util::Error err = Skip()) return err;
      if (AtEnd()) {
        if (braced) return Fail(open, "the object is not closed with \"}\"");
        return {};
      }
      if (Peek() == '}') {
        if (!braced) return Fail(pos_, "\"}\" closes no object");
        pos_++;
        return {};
      }
      if (util::Error err = Item(body, depth)) return err;
      if (util::Error err = Skip()) return err;
      if (Peek() == ',') pos_++;
    }
  }

  util::Error Item(Node& body, int depth) {
    std::vector<std::string> keys;
    while (true) {
      auto key = Key();
      if (!key) return key.error();
      keys.push_back(std::move(*key));
      if (util::Error err = Skip()) return err;
      if (Peek() == '=' || Peek() == '{') break;
      if (!(IdentStart(Peek()) || Peek() == '"')) {
        return Fail(pos_, util::Sprintf("expected \"=\" or \"{\" after the key %q, found %s", keys.back(), Found()));
      }
    }
    // Each label nests the block one level deeper.
    if (static_cast<size_t>(depth) + keys.size() > static_cast<size_t>(kMaxHCLDepth)) {
      return Fail(pos_, util::Sprintf("the document nests deeper than %d levels", kMaxHCLDepth));
    }
    Node value;
    if (Peek() == '=') {
      if (keys.size() > 1) {
        return Fail(pos_, util::Sprintf("the key %q has labels: it takes a block, not \"=\"", keys[0]));
      }
      pos_++;
      if (util::Error err = Skip()) return err;
      if (util::Error err = ParseValue(value, depth + 1)) return err;
    } else {
      if (util::Error err = Block(value, depth + 1)) return err;
      // Labels nest the block: a "l" { } is a = { l = { } }.
      for (size_t i = keys.size() - 1; i > 0; i--) {
        Node outer = Node::Object();
        Put(outer, std::move(keys[i]), std::move(value));
        value = std::move(outer);
      }
    }
    Put(body, std::move(keys[0]), std::move(value));
    return {};
  }

  std::expected<std::string, util::Error> Key() {
    if (Peek() == '"') return Quoted();
    if (!IdentStart(Peek())) return std::unexpected(Fail(pos_, util::Sprintf("expected a key, found %s", Found())));
    const size_t start = pos_;
    while (!AtEnd() && IdentChar(Peek())) pos_++;
    return std::string(text_.substr(start, pos_ - start));
  }

  util::Error Block(Node& out, int depth) {
    if (depth > kMaxHCLDepth) {
      return Fail(pos_, util::Sprintf("the document nests deeper than %d levels", kMaxHCLDepth));
    }
    if (util::Error err = Count(pos_)) return err;
    const size_t open = pos_++;
    out = Node::Object();
    return Body(out, depth, open);
  }

  util::Error ParseValue(Node& out, int depth) {
    const char c = Peek();
    if (c == '{') return Block(out, depth);
    if (c == '[') return ListValue(out, depth);
    if (util::Error err = Count(pos_)) return err;
    if (c == '"') {
      auto s = Quoted();
      if (!s) return s.error();
      out.scalar = Value(std::move(*s));
      return {};
    }
    if (c == '<' && Peek(1) == '<') {
      auto s = Heredoc();
      if (!s) return s.error();
      out.scalar = Value(std::move(*s));
      return {};
    }
    if (c == '-' || c == '.' || Digit(c)) return Number(out);
    if (IdentStart(c)) {
      const size_t start = pos_;
      while (!AtEnd() && IdentChar(Peek())) pos_++;
      const std::string_view word = text_.substr(start, pos_ - start);
      if (word == "true" || word == "false") {
        out.scalar = Value(word == "true");
        return {};
      }
      pos_ = start;
      return Fail(start, util::Sprintf("expected a value, found the word %q (a text is quoted)", std::string(word)));
    }
    return Fail(pos_, util::Sprintf("expected a value, found %s", Found()));
  }

  util::Error ListValue(Node& out, int depth) {
    if (depth > kMaxHCLDepth) {
      return Fail(pos_, util::Sprintf("the document nests deeper than %d levels", kMaxHCLDepth));
    }
    if (util::Error err = Count(pos_)) return err;
    const size_t open = pos_++;
    out = Node();
    out.kind = Node::Kind::List;
    while (true) {
      if (util::Error err = Skip()) return err;
      if (AtEnd()) return Fail(open, "the list is not closed with \"]\"");
      if (Peek() == ']') {
        pos_++;
        return {};
      }
      Node item;
      if (util::Error err = ParseValue(item, depth + 1)) return err;
      out.items.push_back(std::move(item));
      if (util::Error err = Skip()) return err;
      if (Peek() == ',') {
        pos_++;
      } else if (Peek() != ']') {
        if (AtEnd()) return Fail(open, "the list is not closed with \"]\"");
        return Fail(pos_, util::Sprintf("expected \",\" or \"]\" in the list, found %s", Found()));
      }
    }
  }

  util::Error Number(Node& out) {
    const size_t start = pos_;
    if (Peek() == '-') pos_++;
    const bool negative = pos_ > start;
    if (Peek() == '0' && (Peek(1) == 'x' || Peek(1) == 'X')) {
      pos_ += 2;
      const size_t digits = pos_;
      while (!AtEnd() && std::isxdigit(static_cast<unsigned char>(Peek()))) pos_++;
      if (pos_ == digits) return Fail(start, "the hexadecimal number has no digits");
      return Integer(out, start, text_.substr(digits, pos_ - digits), 16, negative);
    }
    const size_t digits = pos_;
    while (Digit(Peek())) pos_++;
    const size_t int_end = pos_;
    bool floating = false;
    if (Peek() == '.') {
      floating = true;
      pos_++;
      while (Digit(Peek())) pos_++;
    }
    if (pos_ == digits || (pos_ == digits + 1 && floating)) return Fail(start, "the number has no digits");
    if (Peek() == 'e' || Peek() == 'E') {
      floating = true;
      pos_++;
      if (Peek() == '+' || Peek() == '-') pos_++;
      const size_t exp = pos_;
      while (Digit(Peek())) pos_++;
      if (pos_ == exp) return Fail(start, "the number's exponent has no digits");
    }
    if (IdentChar(Peek())) return Fail(pos_, util::Sprintf("unexpected %s after the number", Found()));
    if (!floating) return Integer(out, start, text_.substr(digits, int_end - digits), 10, negative);
    const std::string literal(text_.substr(start, pos_ - start));
    double d = 0;
    auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), d);
    if (ec != std::errc() || ptr != literal.data() + literal.size() || !std::isfinite(d)) {
      return Fail(start, util::Sprintf("the number %s is out of range", literal));
    }
    out.scalar = Value(d);
    return {};
  }

  util::Error Integer(Node& out, size_t start, std::string_view digits, int base, bool negative) {
    uint64_t u = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
    const std::string literal(text_.substr(start, pos_ - start));
    if (ec != std::errc() || ptr != digits.data() + digits.size()) {
      return Fail(start, util::Sprintf("the number %s is out of range", literal));
    }
    if (!negative) {
      if (u <= static_cast<uint64_t>(INT64_MAX)) {
        out.scalar = Value(static_cast<int64_t>(u));
      } else {
        out.scalar = Value(u);
      }
      return {};
    }
    if (u > static_cast<uint64_t>(INT64_MAX) + 1) {
      return Fail(start, util::Sprintf("the number %s is out of range", literal));
    }
    out.scalar = Value(static_cast<int64_t>(0 - u));
    return {};
  }

  // The n hexadecimal digits of the escape at `escape`.
  std::expected<uint32_t, util::Error> Hex(size_t escape, size_t n) {
    uint32_t r = 0;
    for (size_t i = 0; i < n; i++) {
      const char c = Peek();
      int v = Digit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (v < 0) {
        return std::unexpected(Fail(escape, util::Sprintf("the escape \\%s needs %d hexadecimal digits",
                                                          std::string(1, text_[escape + 1]), n)));
      }
      r = r * 16 + static_cast<uint32_t>(v);
      pos_++;
    }
    return r;
  }

  // A quoted text at pos_, unescaped; "${...}" kept as written.
  std::expected<std::string, util::Error> Quoted() {
    const size_t open = pos_++;
    std::string out;
    while (true) {
      if (AtEnd() || Peek() == '\n') {
        return std::unexpected(Fail(open, "the text is not closed with a double quote on its line"));
      }
      const char c = text_[pos_];
      if (c == '"') {
        pos_++;
        return out;
      }
      if (c == '$' && Peek(1) == '{') {
        if (util::Error err = Interpolation(out)) return std::unexpected(err);
        continue;
      }
      if (c != '\\') {
        out += c;
        pos_++;
        continue;
      }
      const size_t escape = pos_++;
      const char e = Peek();
      pos_++;
      switch (e) {
        case 'a':
          out += '\a';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'v':
          out += '\v';
          break;
        case '\\':
          out += '\\';
          break;
        case '"':
          out += '"';
          break;
        case 'u':
        case 'U': {
          auto r = Hex(escape, e == 'u' ? 4 : 8);
          if (!r) return std::unexpected(r.error());
          if (!util::ValidRune(*r)) {
            return std::unexpected(Fail(escape, "the escape names no character (a surrogate, or past U+10FFFF)"));
          }
          util::AppendRune(out, *r);
          break;
        }
        default:
          pos_ = escape;
          if ((e == '\0' && pos_ + 1 >= text_.size()) || e == '\n') {
            return std::unexpected(Fail(open, "the text is not closed with a double quote on its line"));
          }
          return std::unexpected(Fail(escape, util::Sprintf("unknown escape \\%s", std::string(1, e))));
      }
    }
  }

  // "${" to its matching "}", as written (texts and braces within it
  // included).
  util::Error Interpolation(std::string& out) {
    const size_t end = InterpolationEnd(text_, pos_);
    if (end == std::string_view::npos) return Fail(pos_, "the \"${\" is not closed with \"}\" on its line");
    out.append(text_.substr(pos_, end - pos_));
    pos_ = end;
    return {};
  }

  std::expected<std::string, util::Error> Heredoc() {
    const size_t open = pos_;
    pos_ += 2;
    const bool indented = Peek() == '-';
    if (indented) pos_++;
    const size_t name_start = pos_;
    while (!AtEnd() && IdentChar(Peek())) pos_++;
    const std::string_view marker = text_.substr(name_start, pos_ - name_start);
    if (marker.empty() || !IdentStart(marker[0])) {
      return std::unexpected(Fail(open, "the heredoc needs a name after \"<<\" (<<EOF)"));
    }
    if (Peek() == '\r') pos_++;
    if (Peek() != '\n') return std::unexpected(Fail(pos_, "the heredoc's name must end its line"));
    pos_++;
    std::vector<std::string_view> lines;
    while (true) {
      if (AtEnd()) {
        return std::unexpected(
            Fail(open, util::Sprintf("the heredoc is not closed with a line %q", std::string(marker))));
      }
      size_t end = text_.find('\n', pos_);
      if (end == std::string_view::npos) end = text_.size();
      // A line of a document with CR LF line breaks reads without its CR.
      std::string_view line = text_.substr(pos_, end - pos_);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos_ = end < text_.size() ? end + 1 : end;
      std::string_view trimmed = line;
      if (indented) trimmed.remove_prefix(std::min(trimmed.find_first_not_of(" \t"), trimmed.size()));
      if (trimmed == marker) {
        pos_ = end;  // the end line's break ends the item
        return JoinHeredoc(lines, indented ? line.substr(0, line.size() - marker.size()) : std::string_view());
      }
      lines.push_back(line);
    }
  }

  // The lines, each ended by a line break; with `indent` taken off each
  // line when every non-empty line starts with it.
  static std::string JoinHeredoc(const std::vector<std::string_view>& lines, std::string_view indent) {
    bool strip = !indent.empty();
    for (std::string_view line : lines) {
      if (!line.empty() && line.substr(0, indent.size()) != indent) strip = false;
    }
    std::string out;
    for (std::string_view line : lines) {
      if (strip) line.remove_prefix(std::min(indent.size(), line.size()));
      out.append(line);
      out += '\n';
    }
    return out;
  }

  std::string_view text_;
  size_t pos_ = 0;
  size_t values_ = 0;
};

// ---- Writing ------------------------------------------------------------------

bool BareKey(std::string_view key) {
  if (key.empty() || !IdentStart(key[0]) || key == "true" || key == "false") return false;
  for (char c : key) {
    if (!IdentChar(c)) return false;
  }
  return true;
}

// The text quoted: a closed "${...}" as it is (the reader keeps it as
// written), any other "$" before "{" escaped so that it starts none.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); i++) {
    const char c = s[i];
    if (c == '$' && i + 1 < s.size() && s[i + 1] == '{') {
      const size_t end = InterpolationEnd(s, i);
      if (end == std::string_view::npos) {
        out += "\\u0024";
      } else {
        out.append(s.substr(i, end - i));
        i = end - 1;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':  // as it is: some readers keep the escape "\\t" as two characters
        out += c;
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[(c >> 4) & 0xf];
          out += kHex[c & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

class Writer {
 public:
  std::expected<std::string, util::Error> Document(const Map& m) {
    if (util::Error err = Body(m, "", 0)) return std::unexpected(err);
    return std::move(out_);
  }

 private:
  // A text as written, or why it cannot be: "${" keeps what follows as
  // written, so a text holding it must read back the same.
  std::expected<std::string, util::Error> Text(const std::string& s, const std::string& path) const {
    std::string quoted = Quote(s);
    if (s.find("${") != std::string::npos) {
      auto back = ParseHclDocument("k = " + quoted);
      const std::string* got = back ? (*back)["k"].string() : nullptr;
      if (!got || *got != s) {
        return std::unexpected(
            util::Errorf("hcl: cannot write the text %q at %q: it would not read back the same", s, path));
      }
    }
    return quoted;
  }

  std::expected<std::string, util::Error> KeyText(const std::string& key, const std::string& path) const {
    if (BareKey(key)) return key;
    return Text(key, path);
  }

  // A value on one line, or nullopt for one that takes several (objects,
  // and lists holding objects).
  std::expected<std::optional<std::string>, util::Error> Inline(const Value& v, const std::string& path) const {
    switch (v.kind()) {
      case Value::Kind::None:
        return std::unexpected(util::Errorf("hcl: cannot write an empty value at %q", path));
      case Value::Kind::Bool:
        return std::optional<std::string>(*v.boolean() ? "true" : "false");
      case Value::Kind::Int:
        return std::optional<std::string>(std::to_string(*v.integer()));
      case Value::Kind::Uint:
        return std::optional<std::string>(std::to_string(*v.unsigned_integer()));
      case Value::Kind::Float:
        return Float(*v.floating(), path);
      case Value::Kind::String: {
        auto s = Text(*v.string(), path);
        if (!s) return std::unexpected(s.error());
        return std::optional<std::string>(std::move(*s));
      }
      case Value::Kind::Duration:
        // As the JSON form of the settings gives it: nanoseconds.
        return std::optional<std::string>(std::to_string(v.duration()->count()));
      case Value::Kind::Time:
        return std::optional<std::string>(Quote(FormatRFC3339Nano(*v.time())));
      case Value::Kind::StringList: {
        std::string out = "[";
        const StringList& l = *v.strings();
        for (size_t i = 0; i < l.size(); i++) {
          auto s = Text(l[i], util::Sprintf("%s[%d]", path, i));
          if (!s) return std::unexpected(s.error());
          out += (i ? ", " : "") + *s;
        }
        return std::optional<std::string>(out + "]");
      }
      case Value::Kind::List: {
        std::string out = "[";
        const List& l = *v.list();
        for (size_t i = 0; i < l.size(); i++) {
          auto s = Inline(l[i], util::Sprintf("%s[%d]", path, i));
          if (!s) return s;
          if (!*s) return std::optional<std::string>();
          out += (i ? ", " : "") + **s;
        }
        return std::optional<std::string>(out + "]");
      }
      case Value::Kind::Map:
        return std::optional<std::string>();
    }
    return std::unexpected(util::Error("hcl: unknown value"));
  }

  static std::expected<std::optional<std::string>, util::Error> Float(double d, const std::string& path) {
    if (!std::isfinite(d)) return std::unexpected(util::Errorf("hcl: cannot write the number %v at %q", d, path));
    char buf[64];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof(buf), d);
    std::string s(buf, ptr);
    // Written so that it reads back as a float, not an integer.
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return std::optional<std::string>(std::move(s));
  }

  void Indent(int depth) { out_.append(static_cast<size_t>(depth) * 2, ' '); }

  // The entries of `m` at `depth`: one-line values as "key = value", keys
  // padded so that the "=" of consecutive ones line up; objects as blocks
  // and lists of objects on lines of their own, set apart by blank lines.
  util::Error Body(const Map& m, const std::string& prefix, int depth) {
    struct Line {
      std::string key;
      std::optional<std::string> text;  // one-line values
      const Value* value;
      std::string path;
    };
    std::vector<Line> lines;
    for (const auto& [k, v] : m) {
      if (v.IsNone()) continue;  // no value to write: the key is left out
      const std::string path = prefix.empty() ? k : prefix + "." + k;
      auto key = KeyText(k, path);
      if (!key) return key.error();
      auto text = Inline(v, path);
      if (!text) return text.error();
      lines.push_back(Line{std::move(*key), std::move(*text), &v, path});
    }
    size_t width = 0;
    for (size_t i = 0; i < lines.size(); i++) {
      const Line& line = lines[i];
      const bool multiline = !line.text;
      if (i > 0 && (multiline || !lines[i - 1].text)) out_ += '\n';
      if (multiline) {
        if (util::Error err = Multiline(line.key, *line.value, line.path, depth)) return err;
        continue;
      }
      // The run of one-line values this one starts sets the width.
      if (i == 0 || !lines[i - 1].text) {
        width = 0;
        for (size_t j = i; j < lines.size() && lines[j].text; j++) width = std::max(width, lines[j].key.size());
      }
      Indent(depth);
      out_ += line.key;
      out_.append(width - line.key.size(), ' ');
      out_ += " = " + *line.text + "\n";
    }
    return {};
  }

  util::Error Multiline(const std::string& key, const Value& v, const std::string& path, int depth) {
    Indent(depth);
    if (const Map* m = v.map()) {
      out_ += key + " {";
      if (m->empty()) {
        out_ += "}\n";
        return {};
      }
      out_ += "\n";
      if (util::Error err = Body(*m, path, depth + 1)) return err;
      Indent(depth);
      out_ += "}\n";
      return {};
    }
    out_ += key + " = [\n";
    if (util::Error err = ListItems(*v.list(), path, depth + 1)) return err;
    Indent(depth);
    out_ += "]\n";
    return {};
  }

  util::Error ListItems(const List& l, const std::string& path, int depth) {
    for (size_t i = 0; i < l.size(); i++) {
      const std::string at = util::Sprintf("%s[%d]", path, i);
      auto text = Inline(l[i], at);
      if (!text) return text.error();
      Indent(depth);
      if (*text) {
        out_ += **text + ",\n";
        continue;
      }
      if (const Map* m = l[i].map()) {
        if (m->empty()) {
          out_ += "{},\n";
          continue;
        }
        out_ += "{\n";
        if (util::Error err = Body(*m, at, depth + 1)) return err;
        Indent(depth);
        out_ += "},\n";
        continue;
      }
      out_ += "[\n";
      if (util::Error err = ListItems(*l[i].list(), at, depth + 1)) return err;
      Indent(depth);
      out_ += "],\n";
    }
    return {};
  }

  std::string out_;
};

}  // namespace

std::expected<Map, util::Error> ParseHclDocument(std::string_view text) { return Reader(text).Document(); }

std::expected<std::string, util::Error> WriteHclDocument(const Map& m) {
  if (util::Error err = CheckWritableTexts(m, "hcl", nullptr)) return std::unexpected(err);
  return Writer().Document(m);
}

}  // namespace kelvane::cascara
