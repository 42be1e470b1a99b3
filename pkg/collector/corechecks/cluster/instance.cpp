/*
 * Decodes one scalar node into a bool or an integer for the cluster checks, writing the output
 * only once the whole text is accepted, so a failed read leaves the caller's default in place.
 */
#include "pkg/collector/corechecks/cluster/instance.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "pkg/util/ascii.h"
#include "pkg/util/strfmt.h"

namespace kelvane::collector::corechecks::cluster {

util::Error Bad(std::string_view key, std::string_view want) {
  return util::Errorf("yaml: cannot read %s as %s", std::string(key), std::string(want));
}

util::Error ReadBool(const util::YamlNode& n, std::string_view key, bool& out) {
  if (n.IsNull()) return {};
  if (!n.IsScalar()) return Bad(key, "a boolean");
  static constexpr std::string_view kTrue[] = {"true", "yes", "on"};
  static constexpr std::string_view kFalse[] = {"false", "no", "off"};
  const std::optional<bool> v = util::ParseBoolWords(n.scalar(), {kTrue, kFalse, util::BoolWords::kAnyCase});
  if (!v) return Bad(key, "a boolean");
  out = *v;
  return {};
}

util::Error ReadInt(const util::YamlNode& n, std::string_view key, int64_t& out) {
  if (n.IsNull()) return {};
  if (!n.IsScalar()) return Bad(key, "an integer");
  char* end = nullptr;
  const long long v = std::strtoll(n.scalar().c_str(), &end, 10);
  // The end pointer must reach the terminator, so "12x" is refused though strtoll reads 12 from
  // it. Empty text needs its own test, as its end pointer is at the terminator too.
  if (n.scalar().empty() || *end != '\0') return Bad(key, "an integer");
  out = v;
  return {};
}

}  // namespace kelvane::collector::corechecks::cluster
