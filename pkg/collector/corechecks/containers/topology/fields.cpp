/*
 * Decodes single keys of a YAML map into typed fields, sharing one lookup and one error format.
 * Each reader first asks Present for the value and returns success untouched when there is none,
 * then checks the kind and converts. The output is written only after the whole value has passed,
 * so a caller's default survives both a missing key and an error.
 */
#include "pkg/collector/corechecks/containers/topology/fields.h"

#include "pkg/util/strfmt.h"

namespace kelvane::collector::corechecks::containers::topology::fields {

namespace {

// Quotes a scalar as written and anything else as re-emitted YAML, so the message shows the
// offending value either way.
util::Error Unmarshal(const util::YamlNode& node, std::string_view into) {
  return util::Errorf("yaml: unmarshal errors:\n  line %d: cannot unmarshal `%s` into %s", node.line(),
                      node.IsScalar() ? node.scalar() : util::EmitSortedYaml(node), into);
}

// Folds three cases into null: the node is no map, the key is missing, or its value is null. A
// document that is not a map thus reads as one with no keys set.
const util::YamlNode* Present(const util::YamlNode& map, std::string_view key) {
  if (!map.IsMap()) return nullptr;
  const util::YamlNode* n = map.Find(key);
  if (!n || n->IsNull()) return nullptr;
  return n;
}

}  // namespace

util::Error ReadBool(const util::YamlNode& map, std::string_view key, bool* out) {
  const auto* n = Present(map, key);
  if (!n) return {};
  // Only scalars are resolved; the default value merely fills v, and the IsScalar test below
  // rejects the rest.
  auto v = n->IsScalar() ? util::ResolveYamlScalar(*n) : util::YamlScalar{};
  if (!n->IsScalar() || v.type != util::YamlScalar::Type::Bool) return Unmarshal(*n, "bool");
  *out = v.b;
  return {};
}

util::Error ReadUint(const util::YamlNode& map, std::string_view key, uint64_t* out) {
  const auto* n = Present(map, key);
  if (!n) return {};
  auto v = n->IsScalar() ? util::ResolveYamlScalar(*n) : util::YamlScalar{};
  // Negative integers are refused here because the cast below would turn -1 into a huge unsigned
  // number.
  if (!n->IsScalar() || v.type != util::YamlScalar::Type::Int || v.i < 0) return Unmarshal(*n, "uint64");
  *out = static_cast<uint64_t>(v.i);
  return {};
}

util::Error ReadInts(const util::YamlNode& map, std::string_view key, std::vector<int64_t>* out) {
  const auto* n = Present(map, key);
  if (!n) return {};
  if (!n->IsSequence()) return Unmarshal(*n, "[]int");
  // Collected aside so that [80, 443, x] fails on x without leaving 80 and 443 in the field. An
  // empty sequence is a value and does replace the field with an empty list.
  std::vector<int64_t> list;
  for (const auto& item : n->items()) {
    auto v = item.IsScalar() ? util::ResolveYamlScalar(item) : util::YamlScalar{};
    if (!item.IsScalar() || v.type != util::YamlScalar::Type::Int) return Unmarshal(item, "int");
    list.push_back(v.i);
  }
  *out = std::move(list);
  return {};
}

util::Error ReadTexts(const util::YamlNode& map, std::string_view key, std::vector<std::string>* out) {
  const auto* n = Present(map, key);
  if (!n) return {};
  if (!n->IsSequence()) return Unmarshal(*n, "[]string");
  std::vector<std::string> list;
  for (const auto& item : n->items()) {
    // Items are taken as written without resolving their type, so 8080 or true is accepted and
    // kept as text.
    if (!item.IsScalar()) return Unmarshal(item, "string");
    list.push_back(item.scalar());
  }
  *out = std::move(list);
  return {};
}

util::Error ReadFloatMap(const util::YamlNode& map, std::string_view key, std::map<std::string, double>* out) {
  const auto* n = Present(map, key);
  if (!n) return {};
  if (!n->IsMap()) return Unmarshal(*n, "map[string]float64");
  std::map<std::string, double> m;
  for (const auto& e : n->entries()) {
    auto v = e.value.IsScalar() ? util::ResolveYamlScalar(e.value) : util::YamlScalar{};
    // Whole numbers are accepted as floats: {a: 1, b: 2.5} gives 1.0 and 2.5.
    if (v.type == util::YamlScalar::Type::Int) {
      m[e.key.scalar()] = static_cast<double>(v.i);
    } else if (v.type == util::YamlScalar::Type::Float) {
      m[e.key.scalar()] = v.f;
    } else {
      return Unmarshal(e.value, "float64");
    }
  }
  *out = std::move(m);
  return {};
}

}  // namespace kelvane::collector::corechecks::containers::topology::fields
