// Check and log templates from container labels of any text: the values of
// "check_names", "init_configs", "instances" and "logs". Extraction never
// fails hard: every template is bound to the one identifier, its sections
// are JSON objects (the logs section a JSON array), and each of the at most
// two errors names the part it concerns.
//
// Input: the four label values separated by zero bytes; fewer parts leave
// the later labels out.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "pkg/util/nlohmann/json.h"

#include "pkg/autodiscovery/providers/templates.h"
#include "test/fuzz/driver/fuzz_check.h"

namespace providers = kelvane::providers;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* kKeys[] = {"check_names", "init_configs", "instances", "logs"};
  const std::string prefix = "com.kelvane.ad.";
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::map<std::string, std::string> labels;
  for (const char* key : kKeys) {
    if (in.empty()) break;
    const size_t cut = in.find('\0');
    labels[prefix + key] = std::string(in.substr(0, cut));
    in = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  }
  auto [configs, errors] = providers::extractTemplatesFromMap("docker://abc", labels, prefix);
  KELVANE_FUZZ_CHECK(errors.size() <= 2, "%zu errors", errors.size());
  for (const auto& e : errors) {
    const std::string m = e.message();
    KELVANE_FUZZ_CHECK(
        m.starts_with("could not extract checks config: ") || m.starts_with("could not extract logs config: "),
        "error %s", m.c_str());
  }
  for (const auto& c : configs) {
    KELVANE_FUZZ_CHECK(c.ADIdentifiers.size() == 1 && c.ADIdentifiers[0] == "docker://abc", "identifiers");
    if (c.LogsConfig) {
      auto j = nlohmann::json::parse(c.LogsConfig->str(), nullptr, false);
      KELVANE_FUZZ_CHECK(j.is_array(), "logs section %s", c.LogsConfig->str().c_str());
      continue;
    }
    KELVANE_FUZZ_CHECK(c.Instances.size() == 1, "%zu instances", c.Instances.size());
    for (const auto* d : {&c.InitConfig, &c.Instances[0]}) {
      auto j = nlohmann::json::parse(d->str(), nullptr, false);
      KELVANE_FUZZ_CHECK(j.is_object(), "section %s", d->str().c_str());
    }
  }
  return 0;
}
