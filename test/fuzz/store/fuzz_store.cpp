// The store's document codecs: a document of any kind either fails to read
// with an error, or what was read, written back by the store's writer of
// that kind, reads back as the same settings (or the writer fails with an
// error).
//
// Input: one byte choosing the kind (YAML, TOML, JSON, properties), then
// the document.
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/cascara/codecs.h"
#include "pkg/cascara/properties.h"
#include "pkg/cascara/value.h"
#include "test/fuzz/driver/fuzz_check.h"

namespace cascara = kelvane::cascara;

namespace {

using Reader = std::expected<cascara::Map, kelvane::util::Error> (*)(std::string_view);
using Writer = std::expected<std::string, kelvane::util::Error> (*)(const cascara::Map&);

std::expected<cascara::Map, kelvane::util::Error> ReadYaml(std::string_view text) {
  auto r = cascara::ParseYamlDocument(text);
  if (!r) return std::unexpected(r.error());
  return std::move(r->map);
}

// Value equality, with a NaN equal to a NaN.
bool Same(const cascara::Value& a, const cascara::Value& b) {
  if (a.kind() != b.kind()) return false;
  if (const double* x = a.floating()) {
    const double y = *b.floating();
    return *x == y || (*x != *x && y != y);
  }
  if (const cascara::List* l = a.list()) {
    const cascara::List& m = *b.list();
    if (l->size() != m.size()) return false;
    for (size_t i = 0; i < l->size(); i++) {
      if (!Same((*l)[i], m[i])) return false;
    }
    return true;
  }
  if (const cascara::Map* l = a.map()) {
    const cascara::Map& m = *b.map();
    if (l->size() != m.size()) return false;
    for (auto i = l->begin(), j = m.begin(); i != l->end(); ++i, ++j) {
      if (i->first != j->first || !Same(i->second, j->second)) return false;
    }
    return true;
  }
  return a == b;
}

void RoundTrip(std::string_view text, Reader read, Writer write, const char* kind) {
  auto first = read(text);
  if (!first) return;
  auto written = write(*first);
  if (!written) return;  // refusing to write is allowed: the error says why
  auto second = read(*written);
  KELVANE_FUZZ_CHECK(second.has_value(), "%s writer wrote what its reader refuses: %s\n---\n%s", kind,
                     second.error().message().c_str(), written->c_str());
  KELVANE_FUZZ_CHECK(Same(cascara::Value(*first), cascara::Value(*second)),
                     "%s read back differently:\n%s\n---\n%s\n---\n%s", kind, cascara::Value(*first).String().c_str(),
                     cascara::Value(*second).String().c_str(), written->c_str());
  auto again = write(*second);
  KELVANE_FUZZ_CHECK(again.has_value() && *again == *written, "%s writing is not stable", kind);
}

void RoundTripProperties(std::string_view text) {
  auto first = cascara::Properties::Load(text);
  if (!first) return;
  const std::string written = first->Write();
  auto second = cascara::Properties::Load(written);
  KELVANE_FUZZ_CHECK(second.has_value(), "properties writer wrote what its reader refuses: %s\n---\n%s",
                     second.error().message().c_str(), written.c_str());
  KELVANE_FUZZ_CHECK(first->Keys() == second->Keys(), "properties keys read back differently\n---\n%s",
                     written.c_str());
  for (const std::string& key : first->Keys()) {
    auto a = first->Get(key);
    auto b = second->Get(key);
    KELVANE_FUZZ_CHECK(a.has_value() == b.has_value() && (!a || *a == *b), "properties value of %s changed\n---\n%s",
                       key.c_str(), written.c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 64 * 1024) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      RoundTrip(text, ReadYaml, cascara::WriteYamlDocument, "YAML");
      break;
    case 1:
      RoundTrip(text, cascara::ParseTomlDocument, cascara::WriteTomlDocument, "TOML");
      break;
    case 2:
      RoundTrip(text, cascara::ParseJsonDocument, cascara::WriteJsonDocument, "JSON");
      break;
    case 3:
      RoundTripProperties(text);
      break;
  }
  return 0;
}
