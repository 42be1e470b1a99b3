// The YAML reader and the sorted emitter: any text either fails to parse
// with an error or gives a tree that, written by the emitter, reads back
// as the same tree (same kinds, texts, resolved scalar types and keys), and
// whose writing is stable.
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/util/yaml.h"
#include "test/fuzz/driver/fuzz_check.h"

namespace util = kelvane::util;

namespace {

bool SameScalar(const util::YamlNode& a, const util::YamlNode& b) {
  const util::YamlScalar x = util::ResolveYamlScalar(a);
  const util::YamlScalar y = util::ResolveYamlScalar(b);
  if (x.type != y.type) return false;
  switch (x.type) {
    case util::YamlScalar::Type::Null:
      return true;
    case util::YamlScalar::Type::Bool:
      return x.b == y.b;
    case util::YamlScalar::Type::Int:
      return x.i == y.i;
    case util::YamlScalar::Type::Uint:
      return x.u == y.u;
    case util::YamlScalar::Type::Float:
      return x.f == y.f || (x.f != x.f && y.f != y.f);
    case util::YamlScalar::Type::String:
      return a.scalar() == b.scalar();
  }
  return false;
}

// A null node and a scalar that resolves to null stand for the same value.
bool SameScalarKind(const util::YamlNode& a, const util::YamlNode& b) {
  auto isNull = [](const util::YamlNode& n) {
    return n.IsNull() || (n.IsScalar() && util::ResolveYamlScalar(n).type == util::YamlScalar::Type::Null);
  };
  return isNull(a) && isNull(b);
}

// `b` was read from what the emitter wrote of `a`: maps come back with
// their keys sorted, so entries are matched by key text.
bool Same(const util::YamlNode& a, const util::YamlNode& b, std::string& where) {
  if (a.kind() != b.kind()) {
    // A null and an empty plain scalar read the same.
    if (SameScalarKind(a, b)) return true;
    where = "kind of " + a.KeyText();
    return false;
  }
  switch (a.kind()) {
    case util::YamlNode::Kind::Null:
      return true;
    case util::YamlNode::Kind::Scalar:
      if (!SameScalar(a, b)) {
        where = "scalar " + a.scalar() + " (tag " + a.tag() + ") read back as " + b.scalar() + " (tag " + b.tag() + ")";
        return false;
      }
      return true;
    case util::YamlNode::Kind::Sequence:
      if (a.items().size() != b.items().size()) {
        where = "sequence length";
        return false;
      }
      for (size_t i = 0; i < a.items().size(); ++i) {
        if (!Same(a.items()[i], b.items()[i], where)) return false;
      }
      return true;
    case util::YamlNode::Kind::Map:
      if (a.entries().size() != b.entries().size()) {
        where = "map size of " + a.KeyText();
        return false;
      }
      for (const util::YamlEntry& e : a.entries()) {
        const util::YamlEntry* match = nullptr;
        for (const util::YamlEntry& f : b.entries()) {
          if (f.key.KeyText() == e.key.KeyText()) match = &f;
        }
        if (match == nullptr) {
          where = "key " + e.key.KeyText() + " lost";
          return false;
        }
        if (!Same(e.value, match->value, where)) return false;
      }
      return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  util::YamlParseOptions opts;
  opts.maxAliasNodes = 10'000;
  auto doc = util::ParseYaml(text, opts);
  if (!doc) return 0;
  auto emitted = util::EmitYamlDocument(*doc);
  if (!emitted) return 0;  // a text that no YAML stream can carry: refused with an error
  const std::string& written = *emitted;
  auto back = util::ParseYaml(written, opts);
  KELVANE_FUZZ_CHECK(back.has_value(), "the emitter wrote a document its reader refuses: %s\n---\n%s",
                     back.error().message().c_str(), written.c_str());
  std::string where;
  KELVANE_FUZZ_CHECK(Same(*doc, *back, where), "read back differently (%s):\n---\n%s", where.c_str(), written.c_str());
  const std::string again = util::EmitSortedYaml(*back);
  KELVANE_FUZZ_CHECK(again == written, "writing is not stable:\n---\n%s\n---\n%s", written.c_str(), again.c_str());
  return 0;
}
