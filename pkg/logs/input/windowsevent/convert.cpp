// An event's XML as a tree of maps, and the tree as the event's JSON.
#include <cstring>
#include <map>
#include <set>
#include <variant>

#include "pkg/logs/input/windowsevent/windowsevent.h"
#include "pkg/util/json_writer.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::logs::input::windowsevent {
namespace {

// Element calls itself for each nested element, so this bounds the call stack. The root has depth
// 0: 129 levels pass and the 130th fails.
constexpr int kMaxDepth = 128;

struct Value;
using Map = std::map<std::string, Value, std::less<>>;
using List = std::vector<Value>;

// A node of the tree: text, a map of attributes and children, or a list of values that share a
// name. The order of the alternatives matters, since the index tests here and the switch in Encode
// depend on it. The accessors throw std::bad_variant_access for the wrong kind, so test the kind
// first.
struct Value {
  std::variant<std::string, Map, List> v;
  bool IsText() const { return v.index() == 0; }
  bool IsMap() const { return v.index() == 1; }
  bool IsList() const { return v.index() == 2; }
  const std::string& Text() const { return std::get<0>(v); }
  Map& AsMap() { return std::get<1>(v); }
  const Map& AsMap() const { return std::get<1>(v); }
  List& AsList() { return std::get<2>(v); }
  const List& AsList() const { return std::get<2>(v); }
};

// Backspace counts as trimmable here, though Blank does not skip it between tags.
bool Trimmable(char c) { return c == '\t' || c == '\r' || c == '\b' || c == '\n' || c == ' '; }

// The result is a view into `s`, empty when `s` holds nothing but trimmable characters.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && Trimmable(s.front())) s.remove_prefix(1);
  while (!s.empty() && Trimmable(s.back())) s.remove_suffix(1);
  return s;
}

// Writes one code point as UTF-8: 0x20ac becomes the bytes e2 82 ac. Surrogates and values above
// 0x10ffff are not checked here; the callers replace them beforehand.
void AppendCodepoint(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
}

// Drops a namespace prefix, so "evt:Data" gives "Data"; a name without a colon stays whole.
std::string_view Local(std::string_view name) {
  const size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// A recursive-descent parser with one cursor, i_, that moves forward over the text. Document skips
// what may precede the root, reads the root through Element and accepts nothing but the same kind
// of filler after it. The bool helpers record their error and return false, and the caller hands
// it on with Err. The parser keeps a view, so the text must outlive it.
class XmlParser {
 public:
  explicit XmlParser(std::string_view s) : s_(s) {}

  std::expected<Map, util::Error> Document() {
    if (!Misc()) return Err();
    if (AtEnd() || s_[i_] != '<') return Fail("no root element");
    std::string name;
    auto root = Element(name, 0);
    if (!root) return std::unexpected(root.error());
    if (!Misc()) return Err();
    if (!AtEnd()) return Fail("content after the root element");
    // The root is stored under its own name, which is why the paths used below begin with "Event".
    Map top;
    top.emplace(std::move(name), std::move(*root));
    return top;
  }

 private:
  std::unexpected<util::Error> Fail(std::string_view what) {
    // The first error wins: a later Fail returns the recorded text with its offset, not its own.
    if (err_.empty()) err_ = util::Sprintf("XML syntax error at offset %d: %s", i_, std::string(what));
    return std::unexpected(util::Error(err_));
  }
  std::unexpected<util::Error> Err() { return std::unexpected(util::Error(err_)); }
  bool AtEnd() const { return i_ >= s_.size(); }
  // substr shortens at the end of the input, so a marker that is cut off simply does not match.
  bool Starts(std::string_view t) const { return s_.substr(i_, t.size()) == t; }
  void Blank() {
    while (!AtEnd() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) i_++;
  }
  // Skips white space, the declaration, comments, processing instructions
  // and a document type outside the root.
  bool Misc() {
    for (;;) {
      Blank();
      if (Starts("<?")) {
        if (!SkipPast("?>")) return false;
      } else if (Starts("<!--")) {
        if (!SkipPast("-->")) return false;
      } else if (Starts("<!DOCTYPE")) {
        if (!SkipPast(">")) return false;
      } else {
        return true;
      }
    }
  }
  // On success i_ stands just after `end`; on failure it has not moved.
  bool SkipPast(std::string_view end) {
    const size_t at = s_.find(end, i_);
    if (at == std::string_view::npos) {
      (void)Fail("unexpected end of input");
      return false;
    }
    i_ = at + end.size();
    return true;
  }
  // Stops in front of the delimiter without consuming it, so "a/>" gives "a" and leaves "/>". The
  // name may be empty, which callers have to reject.
  std::string_view Name() {
    const size_t start = i_;
    while (!AtEnd()) {
      const char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '>' || c == '/' || c == '=' || c == '<') break;
      i_++;
    }
    return s_.substr(start, i_ - start);
  }
  // Character data with its references decoded, up to `stop`.
  bool Chars(char stop, std::string& out) {
    for (;;) {
      // Not an error at this point: both calls in Element are followed by an AtEnd check that
      // reports it.
      if (AtEnd()) return true;
      // CDATA counts only in element content, where `stop` is '<', not in attribute values. Its
      // content is copied without decoding references; 9 and 3 are the lengths of the opening and
      // closing markers.
      if (stop == '<' && Starts("<![CDATA[")) {
        const size_t end = s_.find("]]>", i_ + 9);
        if (end == std::string_view::npos) return (void)Fail("unterminated CDATA"), false;
        out.append(s_.substr(i_ + 9, end - i_ - 9));
        i_ = end + 3;
        continue;
      }
      const char c = s_[i_];
      if (c == stop) return true;
      if (c != '&') {
        // Copies a whole run at once. The current character is neither `stop` nor '&', so the run
        // is at least one long and the loop advances.
        size_t j = i_;
        while (j < s_.size() && s_[j] != stop && s_[j] != '&') j++;
        out.append(s_.substr(i_, j - i_));
        i_ = j;
        continue;
      }
      const size_t semi = s_.find(';', i_);
      // Leaves at most 11 characters between '&' and ';', so a stray '&' is an error even when a
      // semicolon turns up much later.
      if (semi == std::string_view::npos || semi - i_ > 12) return (void)Fail("invalid character entity"), false;
      const std::string_view ref = s_.substr(i_ + 1, semi - i_ - 1);
      if (ref == "lt") {
        out.push_back('<');
      } else if (ref == "gt") {
        out.push_back('>');
      } else if (ref == "amp") {
        out.push_back('&');
      } else if (ref == "apos") {
        out.push_back('\'');
      } else if (ref == "quot") {
        out.push_back('"');
      } else if (ref.size() > 1 && ref[0] == '#') {
        uint32_t n = 0;
        const bool hex = ref[1] == 'x';
        const std::string_view digits = ref.substr(hex ? 2 : 1);
        if (digits.empty()) return (void)Fail("invalid character entity"), false;
        for (char d : digits) {
          int v = d >= '0' && d <= '9' ? d - '0' : hex && d >= 'a' && d <= 'f' ? d - 'a' + 10
                                              : hex && d >= 'A' && d <= 'F' ? d - 'A' + 10 : -1;
          // The limit is tested before each digit is added, so n stays below 0x1100000 and cannot
          // wrap. A value that passes the limit with its last digit gets through here and is
          // replaced below.
          if (v < 0 || n > 0x10ffff) return (void)Fail("invalid character entity"), false;
          n = n * (hex ? 16 : 10) + static_cast<uint32_t>(v);
        }
        // These values have no valid UTF-8 form, so "&#xd800;" becomes U+FFFD, the replacement
        // character.
        if (n > 0x10ffff || (n >= 0xd800 && n <= 0xdfff)) n = 0xfffd;
        AppendCodepoint(out, n);
      } else {
        return (void)Fail("invalid character entity"), false;
      }
      i_ = semi + 1;
    }
  }

  // At '<' of a start tag: the element's value; `name` gets its local name.
  std::expected<Value, util::Error> Element(std::string& name, int depth) {
    if (depth > kMaxDepth) return Fail("elements nested too deeply");
    i_++;  // '<'
    const std::string_view qname = Name();
    if (qname.empty()) return Fail("expected an element name");
    name = std::string(Local(qname));
    // Attributes and children share this map. <a/> gives "", <a>x</a> gives "x", <a k="1">x</a>
    // gives {"#text":"x","k":"1"} and <a><b/><b/></a> gives {"b":["",""]}.
    Map m;
    bool hasAttr = false;
    for (;;) {
      Blank();
      if (AtEnd()) return Fail("unexpected end of input");
      if (Starts("/>")) {
        i_ += 2;
        if (hasAttr) return Value{std::move(m)};
        return Value{std::string()};
      }
      if (s_[i_] == '>') {
        i_++;
        break;
      }
      const std::string_view an = Name();
      if (an.empty()) return Fail("expected an attribute name");
      Blank();
      if (AtEnd() || s_[i_] != '=') return Fail("attribute without a value");
      i_++;
      Blank();
      if (AtEnd() || (s_[i_] != '"' && s_[i_] != '\'')) return Fail("unquoted attribute value");
      const char q = s_[i_++];
      std::string v;
      if (!Chars(q, v)) return Err();
      if (AtEnd()) return Fail("unexpected end of input");
      i_++;
      // Prefixes are gone by now, so p:x="1" q:x="2" leaves a single "x" with the last value, "2".
      m.insert_or_assign(std::string(Local(an)), Value{std::move(v)});
      hasAttr = true;
    }
    std::string text;
    bool textOnly = false;  // text came first: the children are ignored
    bool anyChild = false;
    // Names whose entry in `m` is already a list, so that a third sibling is appended instead of
    // wrapping the list again.
    std::set<std::string, std::less<>> repeated;
    std::string seg;
    for (;;) {
      seg.clear();
      if (!Chars('<', seg)) return Err();
      const std::string_view t = Trim(seg);
      if (!t.empty()) {
        // Only an element without attributes whose text precedes its children becomes plain text:
        // <a>x<b/></a> gives "x", while <a><b/>x</a> keeps b and puts x under "#text".
        if (!hasAttr && !anyChild && text.empty()) textOnly = true;
        // Each piece is trimmed by itself and joined without a separator, so text "a " and " b"
        // around a comment gives "ab".
        text.append(t);
      }
      if (AtEnd()) return Fail("unexpected end of input");
      if (Starts("</")) {
        i_ += 2;
        const std::string_view end = Name();
        // Compares the names with their prefixes, not the local names that go into the tree.
        if (end != qname) return Fail("element <" + std::string(qname) + "> closed by </" + std::string(end) + ">");
        Blank();
        if (AtEnd() || s_[i_] != '>') return Fail("unterminated end tag");
        i_++;
        break;
      }
      if (Starts("<!--")) {
        if (!SkipPast("-->")) return Err();
        continue;
      }
      if (Starts("<?")) {
        if (!SkipPast("?>")) return Err();
        continue;
      }
      std::string child;
      auto cv = Element(child, depth + 1);
      if (!cv) return cv;
      // The child is dropped only after it was parsed, because the cursor has to get past it; a
      // syntax error inside it still fails the document.
      if (textOnly) continue;
      anyChild = true;
      // An attribute of the same name counts as the first item: <a b="1"><b>2</b></a> gives b as
      // ["1","2"].
      auto it = m.find(child);
      if (it == m.end()) {
        m.emplace(std::move(child), std::move(*cv));
      } else if (repeated.count(child) != 0) {
        it->second.AsList().push_back(std::move(*cv));
      } else {
        List l;
        l.push_back(std::move(it->second));
        l.push_back(std::move(*cv));
        it->second = Value{std::move(l)};
        repeated.insert(std::move(child));
      }
    }
    // An element with nothing in it ends up here as empty text, the same as <a/>.
    if (textOnly || (!hasAttr && !anyChild)) return Value{std::move(text)};
    if (!text.empty()) m.insert_or_assign("#text", Value{std::move(text)});
    return Value{std::move(m)};
  }

  std::string_view s_;
  size_t i_ = 0;
  std::string err_;
};

// Every value at `path` (lists along it count each item).
void Collect(const Value& v, const std::vector<std::string_view>& path, size_t i, std::vector<const Value*>& out) {
  // Tested before the end of the path, so a list at the last step is spread into its items too and
  // `out` receives only texts and maps.
  if (v.IsList()) {
    for (const auto& item : v.AsList()) Collect(item, path, i, out);
    return;
  }
  if (i == path.size()) {
    out.push_back(&v);
    return;
  }
  if (!v.IsMap()) return;
  auto it = v.AsMap().find(path[i]);
  if (it != v.AsMap().end()) Collect(it->second, path, i + 1, out);
}

// The pointers lead into `top` and are valid only until that part of the tree is replaced.
std::vector<const Value*> ValuesAt(const Map& top, std::string_view path) {
  std::vector<std::string_view> parts;
  size_t at = 0;
  // After the last part `at` is one past the end, which stops the loop. Even an empty path yields
  // one part, so parts[0] exists.
  while (at <= path.size()) {
    size_t dot = path.find('.', at);
    if (dot == std::string_view::npos) dot = path.size();
    parts.push_back(path.substr(at, dot - at));
    at = dot + 1;
  }
  std::vector<const Value*> out;
  auto it = top.find(parts[0]);
  if (it != top.end()) Collect(it->second, parts, 1, out);
  return out;
}

// The map at `path` (no list along it), or null.
Map* MapAt(Map& top, std::string_view path) {
  Map* m = &top;
  size_t at = 0;
  while (at <= path.size()) {
    size_t dot = path.find('.', at);
    if (dot == std::string_view::npos) dot = path.size();
    auto it = m->find(path.substr(at, dot - at));
    // An empty element such as <EventData/> is text rather than a map, so it yields null as well.
    if (it == m->end() || !it->second.IsMap()) return nullptr;
    m = &it->second.AsMap();
    at = dot + 1;
  }
  return m;
}

// Adds or overwrites `key` in an existing map; a missing parent is an error and is not created.
util::Error SetAt(Map& top, std::string_view parent, std::string key, Value v) {
  Map* m = MapAt(top, parent);
  if (m == nullptr) return util::Errorf("could not find path: %s", std::string(parent));
  m->insert_or_assign(std::move(key), std::move(v));
  return {};
}

// Turns the items of <Data Name="k">v</Data> into one map, {"k":"v"}. When no item has both a name
// and a text, the tree stays as it was. Of two items with the same name the later one wins.
util::Error ExtractData(Map& top) {
  constexpr std::string_view kPath = "Event.EventData.Data";
  auto values = ValuesAt(top, kPath);
  if (values.empty()) return util::Errorf("could not find path: %s", std::string(kPath));
  Map fields;
  for (const Value* v : values) {
    // Items without attributes are plain text and have no name; they are lost once some other item
    // supplies a field.
    if (!v->IsMap()) continue;
    const Map& m = v->AsMap();
    auto name = m.find("Name");
    auto text = m.find("#text");
    if (name == m.end() || text == m.end() || !name->second.IsText()) continue;
    // Copied, because the assignment below destroys the nodes that `values` points to.
    fields.insert_or_assign(name->second.Text(), text->second);
  }
  if (fields.empty()) return util::Error("no field to transform");
  // ValuesAt looks through lists but SetAt does not, so this fails when EventData itself is a
  // list; the tree then keeps its old Data and only the debug line tells.
  if (util::Error err = SetAt(top, "Event.EventData", "Data", Value{std::move(fields)})) {
    log::Debugf("Error formatting %s: %s", std::string(kPath), err);
  }
  return {};
}

// Puts the decoded text in place of the hex digits; on an error the digits stay. With several
// Binary elements the first is decoded and replaces the whole list.
util::Error ExtractBinary(Map& top) {
  constexpr std::string_view kPath = "Event.EventData.Binary";
  auto values = ValuesAt(top, kPath);
  if (values.empty()) return util::Errorf("could not find path: %s", std::string(kPath));
  if (!values[0]->IsText()) {
    return util::Errorf("could not cast binary data to string: %s", values[0]->IsMap() ? "a map" : "a list");
  }
  auto text = DecodeBinary(values[0]->Text());
  if (!text) return text.error();
  return SetAt(top, "Event.EventData", "Binary", Value{std::move(*text)});
}

// Writes compact JSON. Map is sorted by byte value and "#text" keeps its place under that name, so
// its "value" comes before keys that start with a letter: {"value":"v","Name":"k"}.
void Encode(std::string& out, const Value& v) {
  switch (v.v.index()) {
    case 0:
      util::AppendJsonString(out, v.Text(), /*escape_html=*/false);
      return;
    case 1: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, x] : v.AsMap()) {
        if (!first) out.push_back(',');
        first = false;
        // The element's own text is written as "value".
        util::AppendJsonString(out, k == "#text" ? std::string_view("value") : std::string_view(k), false);
        out.push_back(':');
        Encode(out, x);
      }
      out.push_back('}');
      return;
    }
    default: {
      out.push_back('[');
      bool first = true;
      for (const auto& x : v.AsList()) {
        if (!first) out.push_back(',');
        first = false;
        Encode(out, x);
      }
      out.push_back(']');
    }
  }
}

// Gives 0 to 15, or -1 for other characters, which DecodeBinary reports as an error.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Goes from hex digits to bytes, from bytes to UTF-16 units and from units to UTF-8: "48006900"
// becomes 48 00 69 00 and then "Hi". Each unit takes four digits, so other lengths fail in one of
// the two length checks. Empty input gives an empty string.
std::expected<std::string, util::Error> DecodeBinary(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::unexpected(util::Error("encoding/hex: odd length hex string"));
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      const char bad = hi < 0 ? hex[i] : hex[i + 1];
      return std::unexpected(util::Errorf("encoding/hex: invalid byte: %q", std::string(1, bad)));
    }
    bytes.push_back(static_cast<char>(hi * 16 + lo));
  }
  if (bytes.size() % 2 != 0) return std::unexpected(util::Error("Must have even length byte slice"));
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 2) {
    // The low byte comes first, so 48 00 is 0x0048. The unsigned char casts keep bytes from 0x80
    // up from being sign-extended into the other bits.
    const uint32_t u = static_cast<unsigned char>(bytes[i]) | (static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8);
    AppendCodepoint(out, u >= 0xd800 && u <= 0xdfff ? 0xfffd : u);
  }
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

// Null gives an empty string, and the scan for the terminator gives up after 0x1ffff units.
std::string LPWSTRToString(const char16_t* s) {
  if (s == nullptr) return "";
  size_t n = 0;
  while (n < 0x1ffff && s[n] != 0) n++;
  return platform::eventlog::FromUTF16(std::u16string_view(s, n));
}

// The limit applies to the bytes kept; the marker comes on top, so a cut message is 15 bytes
// longer than kMaxMessageBytes. One of exactly that size is left alone.
std::string TruncateMessage(std::string message) {
  if (message.size() > kMaxMessageBytes) {
    message.resize(kMaxMessageBytes);
    message += "...TRUNCATED...";
  }
  return message;
}

// Parses the XML, reshapes Data and Binary inside the tree, lays the event's separate fields over
// it and encodes the result. Only a parse error is returned; the later steps leave the tree as it
// is when they fail.
std::expected<std::string, util::Error> EventToJSON(const RichEvent& ev) {
  XmlParser p(ev.xmlEvent);
  auto tree = p.Document();
  if (!tree) return std::unexpected(tree.error());
  Map& top = *tree;
  // Many events have no such element, so a failure here costs only a debug line.
  if (util::Error err = ExtractData(top)) log::Debugf("Error extracting data field: %s", err);
  if (util::Error err = ExtractBinary(top)) log::Debugf("Error extracting binary data: %s", err);
  // A non-empty task or opcode replaces the one from the XML. The result is ignored, so an event
  // without a System map goes out without them.
  if (!ev.task.empty()) (void)SetAt(top, "Event.System", "Task", Value{ev.task});
  if (!ev.opcode.empty()) (void)SetAt(top, "Event.System", "Opcode", Value{ev.opcode});
  // These go beside "Event" at the top level, not inside it.
  if (!ev.message.empty()) top.insert_or_assign("message", Value{ev.message});
  if (!ev.level.empty()) top.insert_or_assign("level", Value{ev.level});
  std::string out;
  // Only a starting size; escaping can make the output longer.
  out.reserve(ev.xmlEvent.size() + ev.message.size() + 64);
  Encode(out, Value{std::move(top)});
  return out;
}

}  // namespace kelvane::logs::input::windowsevent
