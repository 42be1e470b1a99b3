/*
 * Fills configuration structs from parsed YAML nodes. The readers for single fields share one
 * contract: they look a key up in a map node, leave the target untouched when the key is absent or
 * null, and return an empty error on success. The readers for symbols, tags, metrics and profiles
 * are built from them and stop at the first error, which can leave their target partly filled.
 * Type mismatches are reported through UnmarshalError with the node's line, tag and text.
 */
#include "pkg/collector/corechecks/snmp/yamldecode.h"

#include <charconv>

#include "pkg/util/ascii.h"
#include "pkg/util/strfmt.h"

namespace kelvane::collector::corechecks::snmp::yamldecode {
namespace {

std::string Tag(const util::YamlNode& n) {
  if (n.IsSequence()) return "!!seq";
  if (n.IsMap()) return "!!map";
  // A scalar that isn't plain is text whatever it contains, so a quoted 5 is reported as !!str and
  // a bare 5 as !!int.
  if (!n.IsPlain()) return "!!str";
  switch (util::ResolveYamlScalar(n).type) {
    case util::YamlScalar::Type::Bool:
      return "!!bool";
    case util::YamlScalar::Type::Int:
    case util::YamlScalar::Type::Uint:
      return "!!int";
    case util::YamlScalar::Type::Float:
      return "!!float";
    case util::YamlScalar::Type::Null:
      return "!!null";
    case util::YamlScalar::Type::String:
      return "!!str";
  }
  return "!!str";
}

// Treats a key that isn't there and one set to null alike. The pointer is tested first, so a
// failed Find can be passed straight in.
bool Absent(const util::YamlNode* n) { return !n || n->IsNull(); }

// A null node succeeds and leaves the symbol as it was, so callers need no null check of their
// own.
util::Error SymbolFrom(const util::YamlNode& n, SymbolConfig* s) {
  if (n.IsNull()) return {};
  if (!n.IsMap()) return UnmarshalError(n, "checkconfig.SymbolConfig");
  if (auto err = Text(n, "OID", &s->OID)) return err;
  if (auto err = Text(n, "name", &s->Name)) return err;
  return Text(n, "extract_value", &s->ExtractValue);
}

// Reads one tag written as a map. On an error the tag may be half filled, which is why TagList
// reads into a local and drops it.
util::Error TagObject(const util::YamlNode& n, MetricTagConfig* t) {
  if (!n.IsMap()) return UnmarshalError(n, "checkconfig.MetricTagConfig");
  if (auto err = Text(n, "tag", &t->Tag)) return err;
  if (auto err = Uint(n, "index", &t->Index)) return err;
  if (const auto* c = n.Find("column")) {
    if (auto err = SymbolFrom(*c, &t->Column)) return err;
  }
  if (auto err = Text(n, "OID", &t->OID)) return err;
  if (auto err = Text(n, "symbol", &t->Name)) return err;
  if (const auto* tr = n.Find("index_transform"); !Absent(tr)) {
    if (!tr->IsSequence()) return UnmarshalError(*tr, "[]checkconfig.MetricIndexTransform");
    for (const auto& item : tr->items()) {
      if (!item.IsMap()) return UnmarshalError(item, "checkconfig.MetricIndexTransform");
      MetricIndexTransform x;
      if (auto err = Uint(item, "start", &x.Start)) return err;
      if (auto err = Uint(item, "end", &x.End)) return err;
      // Each transform is added only after both of its bounds were read; a null or absent bound
      // keeps its default.
      t->IndexTransform.push_back(x);
    }
  }
  // Both fields are string maps read by the same rules, so the loop pairs each key with a pointer
  // to its target.
  for (auto [key, target] : {std::pair{"mapping", &t->Mapping}, std::pair{"tags", &t->Tags}}) {
    const auto* m = n.Find(key);
    if (Absent(m)) continue;
    if (!m->IsMap()) return UnmarshalError(*m, "map[string]string");
    for (const auto& e : m->entries()) {
      if (!e.value.IsNull() && !e.value.IsScalar()) return UnmarshalError(e.value, "string");
      (*target)[e.key.KeyText()] = e.value.scalar();
    }
  }
  return Text(n, "match", &t->Match);
}

// Accepts a list of tag maps or a list of bare strings, but no mix of the two. On success the
// target is replaced, not extended; on failure it keeps its old content.
util::Error TagList(const util::YamlNode& n, std::vector<MetricTagConfig>* out) {
  if (n.IsNull()) return {};
  if (!n.IsSequence()) return UnmarshalError(n, "checkconfig.MetricTagConfigList");
  std::vector<MetricTagConfig> objects;
  bool allObjects = true;
  for (const auto& item : n.items()) {
    MetricTagConfig t;
    // A non-empty error counts as true here and its text is dropped. The list is then read again
    // as strings, so a tag map with a bad field is reported as a map that can't be read into a
    // string.
    if (!item.IsMap() || TagObject(item, &t)) {
      allObjects = false;
      break;
    }
    objects.push_back(std::move(t));
  }
  // An empty list ends here too, since no item failed, and clears the target.
  if (allObjects) {
    *out = std::move(objects);
    return {};
  }
  std::vector<MetricTagConfig> strings;
  for (const auto& item : n.items()) {
    if (!item.IsScalar()) return UnmarshalError(item, "string");
    MetricTagConfig t;
    // For the list [a, b] this gives two tags that have only symbolTag set, to "a" and "b".
    t.symbolTag = item.scalar();
    strings.push_back(std::move(t));
  }
  *out = std::move(strings);
  return {};
}

// Reads one metric. The single symbol, the top-level OID and name, and the symbols list are all
// read when present; no choice is made between them here.
util::Error MetricFrom(const util::YamlNode& n, MetricsConfig* m) {
  if (!n.IsMap()) return UnmarshalError(n, "checkconfig.MetricsConfig");
  if (const auto* s = n.Find("symbol")) {
    if (auto err = SymbolFrom(*s, &m->Symbol)) return err;
  }
  if (auto err = Text(n, "OID", &m->OID)) return err;
  if (auto err = Text(n, "name", &m->Name)) return err;
  if (const auto* s = n.Find("symbols"); !Absent(s)) {
    if (!s->IsSequence()) return UnmarshalError(*s, "[]checkconfig.SymbolConfig");
    for (const auto& item : s->items()) {
      SymbolConfig sym;
      // A null item passes SymbolFrom unchanged, so it still adds a default symbol to the list.
      if (auto err = SymbolFrom(item, &sym)) return err;
      m->Symbols.push_back(std::move(sym));
    }
  }
  if (const auto* t = n.Find("metric_tags")) {
    if (auto err = TagList(*t, &m->MetricTags)) return err;
  }
  if (auto err = Text(n, "forced_type", &m->ForcedType)) return err;
  if (const auto* o = n.Find("options"); !Absent(o)) {
    if (!o->IsMap()) return UnmarshalError(*o, "checkconfig.MetricsConfigOption");
    if (auto err = Uint(*o, "placement", &m->Options.Placement)) return err;
    if (auto err = Text(*o, "metric_suffix", &m->Options.MetricSuffix)) return err;
  }
  return {};
}

}  // namespace

util::Error UnmarshalError(const util::YamlNode& node, std::string_view into) {
  // Lists and maps are written out as YAML again. Trailing newlines are stripped below so that the
  // closing backtick directly follows the text.
  std::string text = node.IsScalar() ? node.scalar() : util::EmitSortedYaml(node);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return util::Errorf("yaml: unmarshal errors:\n  line %d: cannot unmarshal %s `%s` into %s", node.line(), Tag(node),
                      text, into);
}

// Strict integer reader: a quoted number is refused, and so is a scalar resolved as Uint, although
// its tag in the message is also !!int.
util::Error Int(const util::YamlNode& map, std::string_view key, int64_t* out) {
  const auto* n = map.Find(key);
  if (Absent(n)) return {};
  if (!n->IsPlain()) return UnmarshalError(*n, "int");
  auto v = util::ResolveYamlScalar(*n);
  if (v.type != util::YamlScalar::Type::Int) return UnmarshalError(*n, "int");
  *out = v.i;
  return {};
}

util::Error Uint(const util::YamlNode& map, std::string_view key, uint64_t* out) {
  const auto* n = map.Find(key);
  if (Absent(n)) return {};
  if (!n->IsPlain()) return UnmarshalError(*n, "uint");
  auto v = util::ResolveYamlScalar(*n);
  // An integer can resolve to the signed or the unsigned type, so both are handled. The sign test
  // must precede the cast, which would turn -1 into 18446744073709551615.
  if (v.type == util::YamlScalar::Type::Int && v.i >= 0) {
    *out = static_cast<uint64_t>(v.i);
  } else if (v.type == util::YamlScalar::Type::Uint) {
    *out = v.u;
  } else {
    return UnmarshalError(*n, "uint");
  }
  return {};
}

// More lenient than Int: text that spells an integer is accepted too, so a quoted "161" gives 161.
util::Error Number(const util::YamlNode& map, std::string_view key, int64_t* out) {
  const auto* n = map.Find(key);
  if (Absent(n)) return {};
  if (n->IsPlain()) {
    auto v = util::ResolveYamlScalar(*n);
    if (v.type == util::YamlScalar::Type::Int) {
      *out = v.i;
      return {};
    }
  }
  if (!n->IsScalar()) return UnmarshalError(*n, "string");
  const std::string& s = n->scalar();
  int64_t v = 0;
  // from_chars accepts a leading '-' but not a '+', so the plus is skipped by hand and "+5" reads
  // as 5.
  auto r = std::from_chars(s.data() + (s.starts_with('+') ? 1 : 0), s.data() + s.size(), v);
  // The end pointer catches trailing characters: "12ab" converts to 12 without an error code but
  // stops early, and is reported as invalid syntax.
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return util::Errorf("strconv.Atoi: parsing %q: %s", s,
                        r.ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
  }
  *out = v;
  return {};
}

util::Error Bool(const util::YamlNode& map, std::string_view key, bool* out) {
  const auto* n = map.Find(key);
  if (Absent(n)) return {};
  // Only plain nodes are resolved; others get a placeholder that the next line never looks at.
  auto v = n->IsPlain() ? util::ResolveYamlScalar(*n) : util::YamlScalar{};
  if (!n->IsPlain() || v.type != util::YamlScalar::Type::Bool) return UnmarshalError(*n, "bool");
  *out = v.b;
  return {};
}

// Lenient form of Bool that also takes the words in kTrueFalse written as text. An absent key
// leaves the optional alone, so a caller can tell unset from false.
util::Error Boolean(const util::YamlNode& map, std::string_view key, std::optional<bool>* out) {
  const auto* n = map.Find(key);
  if (Absent(n)) return {};
  if (n->IsPlain()) {
    auto v = util::ResolveYamlScalar(*n);
    if (v.type == util::YamlScalar::Type::Bool) {
      *out = v.b;
      return {};
    }
  }
  if (!n->IsScalar()) return UnmarshalError(*n, "string");
  const std::optional<bool> v = util::ParseBoolWords(n->scalar(), util::kTrueFalse);
  if (!v) return util::Errorf("cannot convert `%s` to boolean", n->scalar());
  *out = *v;
  return {};
}

// Takes the scalar's text without resolving its type, so an unquoted 1.10 stays "1.10" and isn't
// turned into a number.
util::Error Text(const util::YamlNode& map, std::string_view key, std::string* out) {
  const auto* n = map.Find(key);
  if (Absent(n)) return {};
  if (!n->IsScalar()) return UnmarshalError(*n, "string");
  *out = n->scalar();
  return {};
}

// Appends to the target, so items already there are kept, and those read before a bad item remain
// after the error.
util::Error Texts(const util::YamlNode& map, std::string_view key, std::vector<std::string>* out) {
  const auto* n = map.Find(key);
  if (Absent(n)) return {};
  if (!n->IsSequence()) return UnmarshalError(*n, "[]string");
  for (const auto& item : n->items()) {
    if (!item.IsScalar() && !item.IsNull()) return UnmarshalError(item, "string");
    out->push_back(item.scalar());
  }
  return {};
}

// A single scalar counts as a list of one; anything else goes to Texts, which looks the key up
// again and refuses a map.
util::Error StringArray(const util::YamlNode& map, std::string_view key, std::vector<std::string>* out) {
  const auto* n = map.Find(key);
  if (Absent(n)) return {};
  if (n->IsScalar()) {
    out->push_back(n->scalar());
    return {};
  }
  return Texts(map, key, out);
}

util::Error Metrics(const util::YamlNode& map, std::string_view key, std::vector<MetricsConfig>* out) {
  const auto* n = map.Find(key);
  if (Absent(n)) return {};
  if (!n->IsSequence()) return UnmarshalError(*n, "[]checkconfig.MetricsConfig");
  for (const auto& item : n->items()) {
    MetricsConfig m;
    // Each metric is read into a local first, so a bad one is never added, though the ones before
    // it stay in the target.
    if (auto err = MetricFrom(item, &m)) return err;
    out->push_back(std::move(m));
  }
  return {};
}

// Unlike Metrics, a successful read here replaces the target, because TagList assigns its result.
util::Error MetricTags(const util::YamlNode& map, std::string_view key, std::vector<MetricTagConfig>* out) {
  const auto* n = map.Find(key);
  if (Absent(n)) return {};
  return TagList(*n, out);
}

// A null document succeeds and leaves the profile unchanged. Since the first error ends the read,
// a document with several faults reports the one in the section read earliest, starting with the
// metrics.
util::Error ProfileDefinition(const util::YamlNode& node, profileDefinition* out) {
  if (node.IsNull()) return {};
  if (!node.IsMap()) return UnmarshalError(node, "checkconfig.profileDefinition");
  if (auto err = Metrics(node, "metrics", &out->Metrics)) return err;
  if (auto err = MetricTags(node, "metric_tags", &out->MetricTags)) return err;
  if (auto err = Texts(node, "extends", &out->Extends)) return err;
  if (const auto* d = node.Find("device"); !Absent(d)) {
    if (!d->IsMap()) return UnmarshalError(*d, "checkconfig.deviceMeta");
    if (auto err = Text(*d, "vendor", &out->Device.Vendor)) return err;
  }
  return StringArray(node, "sysobjectid", &out->SysObjectIds);
}

}  // namespace kelvane::collector::corechecks::snmp::yamldecode
