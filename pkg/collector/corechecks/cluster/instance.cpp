#include "pkg/collector/corechecks/cluster/instance.h"

#include <cctype>
#include <cstdlib>
#include <string>

#include "pkg/util/strfmt.h"

namespace kelvane::collector::corechecks::cluster {

util::Error Bad(std::string_view key, std::string_view want) {
  return util::Errorf("yaml: cannot read %s as %s", std::string(key), std::string(want));
}

util::Error ReadBool(const util::YamlNode& n, std::string_view key, bool& out) {
  if (n.IsNull()) return {};
  if (!n.IsScalar()) return Bad(key, "a boolean");
  std::string s = n.scalar();
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (s == "true" || s == "yes" || s == "on") {
    out = true;
  } else if (s == "false" || s == "no" || s == "off") {
    out = false;
  } else {
    return Bad(key, "a boolean");
  }
  return {};
}

util::Error ReadInt(const util::YamlNode& n, std::string_view key, int64_t& out) {
  if (n.IsNull()) return {};
  if (!n.IsScalar()) return Bad(key, "an integer");
  char* end = nullptr;
  const long long v = std::strtoll(n.scalar().c_str(), &end, 10);
  if (n.scalar().empty() || *end != '\0') return Bad(key, "an integer");
  out = v;
  return {};
}

}  // namespace kelvane::collector::corechecks::cluster
