// YAML documents as a plain value tree, with a strict reading mode and a
// deterministic writer.
//
//   auto doc = util::ParseYaml(text);                       // lenient: a repeated key keeps its last value
//   auto strict = util::ParseYaml(text, {.strict = true});  // repeated keys are errors, with their lines
//
//   util::YamlKnownKeys known{"api_key", "logs_config.enabled", "apm_config.analyzed_rate_by_service.*"};
//   auto checked = util::ParseYaml(text, {.strict = true, .knownKeys = &known});
//   for (auto& k : util::FindUnknownYamlKeys(*doc, known)) warn(k.key, k.line);
//
//   std::string canonical = util::EmitSortedYaml(*doc);   // same tree -> same bytes, keys sorted
//
// The parser takes the first document of the stream. Anchors and aliases
// are expanded into copies (bounded by `maxAliasNodes`, so a small file
// cannot expand into an enormous tree). Positions are 1-based; nodes built
// in code have line 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "pkg/util/error.h"

namespace kelvane::util {

struct YamlEntry;

class YamlNode {
 public:
  enum class Kind { Null, Scalar, Sequence, Map };

  // Tags of untagged scalars: "?" for a plain scalar (its type is read from
  // its text) and "!" for a quoted or block scalar (always a text).
  static constexpr std::string_view kPlainTag = "?";
  static constexpr std::string_view kNonPlainTag = "!";

  YamlNode();  // null
  YamlNode(const YamlNode&);
  YamlNode(YamlNode&&) noexcept;
  YamlNode& operator=(const YamlNode&);
  YamlNode& operator=(YamlNode&&) noexcept;
  ~YamlNode();

  static YamlNode Null();
  // A scalar written without quotes: 5, true, ~ and 1.5 read as what they look like.
  static YamlNode Plain(std::string text);
  // A text that stays a text whatever it looks like ("true", "5", "").
  static YamlNode String(std::string text);
  static YamlNode Bool(bool v);
  static YamlNode Int(int64_t v);
  static YamlNode Uint(uint64_t v);
  static YamlNode Float(double v);  // shortest form; .inf, -.inf, .nan
  // A scalar with an explicit tag, e.g. "tag:yaml.org,2002:binary" or "!local".
  static YamlNode Tagged(std::string tag, std::string text);
  static YamlNode Sequence(std::vector<YamlNode> items = {});
  static YamlNode Map();

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::Null; }
  bool IsScalar() const { return kind_ == Kind::Scalar; }
  bool IsSequence() const { return kind_ == Kind::Sequence; }
  bool IsMap() const { return kind_ == Kind::Map; }

  // The text of a scalar (empty for other kinds).
  const std::string& scalar() const { return text_; }
  // "?" or "!" for untagged scalars, else the resolved tag. Collections
  // keep the tag they were read with but the writer does not repeat it.
  const std::string& tag() const { return tag_; }
  bool IsPlain() const { return kind_ == Kind::Scalar && tag_ == kPlainTag; }
  void set_tag(std::string tag) { tag_ = std::move(tag); }

  const std::vector<YamlNode>& items() const { return items_; }
  std::vector<YamlNode>& items() { return items_; }
  const std::vector<YamlEntry>& entries() const { return entries_; }
  std::vector<YamlEntry>& entries() { return entries_; }
  // Items of a sequence or entries of a map.
  size_t size() const;

  // The value under a scalar key whose text is `key`; nullptr when absent
  // or when this is not a map.
  const YamlNode* Find(std::string_view key) const;
  YamlNode* Find(std::string_view key);
  // Appends to a sequence (a null node becomes an empty sequence first).
  void Append(YamlNode item);
  // Sets a text key in a map, replacing the value of an equal key (a null
  // node becomes an empty map first).
  void Set(std::string_view key, YamlNode value);
  void Set(YamlNode key, YamlNode value);

  int line() const { return line_; }
  int column() const { return column_; }
  void set_position(int line, int column) {
    line_ = line;
    column_ = column;
  }

  // The text that identifies a map key: a scalar's text, "null" for a null,
  // and the one-line flow form of a collection.
  std::string KeyText() const;

 private:
  Kind kind_ = Kind::Null;
  std::string text_;
  std::string tag_;
  std::vector<YamlNode> items_;
  std::vector<YamlEntry> entries_;
  int line_ = 0;
  int column_ = 0;
};

struct YamlEntry {
  YamlNode key;
  YamlNode value;
};

inline YamlNode::YamlNode() = default;
inline YamlNode::YamlNode(const YamlNode&) = default;
inline YamlNode::YamlNode(YamlNode&&) noexcept = default;
inline YamlNode& YamlNode::operator=(const YamlNode&) = default;
inline YamlNode& YamlNode::operator=(YamlNode&&) noexcept = default;
inline YamlNode::~YamlNode() = default;

// What a plain scalar stands for, by the usual YAML resolution: null (~,
// null, empty), booleans (true/false, yes/no, on/off, y/n in their three
// cases), integers (decimal, 0x, 0o, 0b, leading-0 octal, "_" separators),
// floats (decimal, exponent, .inf, .nan); everything else is a text.
// Non-plain scalars are texts unless explicitly tagged !!null, !!bool,
// !!int or !!float with a matching text.
struct YamlScalar {
  enum class Type { Null, Bool, Int, Uint, Float, String };
  Type type = Type::Null;
  bool b = false;
  int64_t i = 0;   // kInt
  uint64_t u = 0;  // kUint: integers above the int64 range
  double f = 0;    // kFloat
};
YamlScalar ResolveYamlScalar(const YamlNode& node);

// Known dotted key paths for the unknown-key check. A path is known when
// it is listed, or when one of its leading parts followed by ".*" is
// listed ("a.*" makes "a", "a.b" and "a.b.c" known). A path that leads to
// a listed key ("a" for "a.b") is a section: it is never reported itself.
class YamlKnownKeys {
 public:
  YamlKnownKeys() = default;
  YamlKnownKeys(std::initializer_list<std::string_view> keys);
  explicit YamlKnownKeys(std::span<const std::string> keys);

  void Add(std::string_view key);
  // Match document keys without regard to ASCII case.
  void set_ignore_case(bool v) { ignoreCase_ = v; }
  bool ignore_case() const { return ignoreCase_; }

  bool IsKnown(std::string_view path) const;
  bool IsSection(std::string_view path) const;

 private:
  std::unordered_set<std::string> keys_;
  std::unordered_set<std::string> sections_;
  std::unordered_set<std::string> lowerKeys_;
  std::unordered_set<std::string> lowerSections_;
  bool ignoreCase_ = false;
};

struct YamlKeyIssue {
  enum class Kind { Duplicate, Unknown };
  Kind kind = Kind::Duplicate;
  std::string key;   // the key's own text
  std::string path;  // dotted path from the root, "[i]" for sequence items
  int line = 0;
  int column = 0;
};

// The error of a strict parse: every repeated key and every unknown key,
// in document order. Its text is
//   yaml: unmarshal errors:
//     line 3: key "a" already set in map
//     line 7: unknown key "x.y"
class YamlStrictError final : public ErrorNode {
 public:
  explicit YamlStrictError(std::vector<YamlKeyIssue> issues) : issues_(std::move(issues)) {}
  std::string Message() const override;
  const std::vector<YamlKeyIssue>& issues() const { return issues_; }

 private:
  std::vector<YamlKeyIssue> issues_;
};

struct YamlParseOptions {
  // A key repeated in one mapping is an error (YamlStrictError); otherwise
  // the last value wins, in the place of the first.
  bool strict = false;
  // With strict: keys outside this set are errors too.
  const YamlKnownKeys* knownKeys = nullptr;
  // Upper bound of nodes created by expanding aliases.
  size_t maxAliasNodes = 1'000'000;
};

// Parses the first document of `text`. An empty stream is a null node.
// Syntax errors read "yaml: line N: <reason>".
[[nodiscard]] std::expected<YamlNode, Error> ParseYaml(std::string_view text, const YamlParseOptions& options = {});

// The YAML library reads the escapes "\N" (next line) and "\_" (no-break
// space) of a double-quoted scalar as the single bytes 0x85 and 0xA0
// instead of their UTF-8 forms; this puts those stray bytes of a scalar's
// text back as UTF-8 (valid UTF-8 is left alone, and no valid stream has
// them otherwise).
void RepairQuotedEscapes(std::string& text);

// Every leaf key path of the mapping `root` that `known` does not cover,
// in document order. Sequences are leaves: keys inside them are not paths.
std::vector<YamlKeyIssue> FindUnknownYamlKeys(const YamlNode& root, const YamlKnownKeys& known);

// Writes `node` as a block YAML document for digests: map keys sorted by
// their bytes at every depth, two-space indentation, texts quoted only when
// they would otherwise read as another type or break the layout (then
// double-quoted with escapes), one document ending in a line break.
// Equal trees give equal bytes whatever their source formatting.
std::string EmitSortedYaml(const YamlNode& node);

// EmitSortedYaml for a document that is to be read again: fails when a
// text (key, value or tag) is not valid UTF-8, which no YAML stream can
// carry (the digest form writes such bytes as "\xNN" escapes, which read
// back as other characters).
[[nodiscard]] std::expected<std::string, Error> EmitYamlDocument(const YamlNode& node);

}  // namespace kelvane::util
