#include "pkg/taskwatch/util/features.h"

#include "pkg/util/nlohmann/json.h"

#include "pkg/taskwatch/util/poster.h"
#include "pkg/util/log/log.h"

namespace kelvane::taskwatch::util {
namespace {

std::string KindName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "<nil>";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "slice";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "float64";
  }
}

std::string MapText(const std::map<std::string, bool, std::less<>>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += " ";
    first = false;
    out += k + ":" + (v ? "true" : "false");
  }
  return out + "]";
}

}  // namespace

bool FeatureSet::FeatureEnabled(std::string_view id) const {
  auto it = m_.find(id);
  return it != m_.end() && it->second;
}

std::optional<std::shared_ptr<const FeatureSet>> ParseFeatures(const std::string& body) {
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    (void)log::Errorf("error unmarshalling features json: %s of body %s", std::string("invalid JSON"), body);
    return std::nullopt;
  }
  std::map<std::string, bool, std::less<>> m;
  if (!doc.is_object()) {
    (void)log::Errorf("Json was wrongly formatted, expected map type, got: %s", KindName(doc));
  } else {
    for (const auto& [k, v] : doc.items()) {
      if (v.is_boolean()) {
        m[k] = v.get<bool>();
      } else {
        (void)log::Warnf("Json was wrongly formatted, expected boolean type, got: %s, skipping feature %s", KindName(v),
                         k);
        m[k] = false;
      }
    }
  }
  log::Infof("Server supports features: %s", MapText(m));
  return std::make_shared<const FeatureSet>(std::move(m));
}

std::optional<std::shared_ptr<const FeatureSet>> GetFeatures(http::Client& client, const config::AgentConfig& cfg,
                                                             const config::APIEndpoint& ep) {
  APIResult r = AccessAPIWithEncoding(client, cfg, ep, "GET", "/features", "", "identity");
  if (!r.response) {
    (void)log::Error(r.err.message());
    return std::nullopt;
  }
  if (r.err) {
    log::Infof("Found Kelvane version which does not support feature detection yet");
    return std::make_shared<const FeatureSet>();
  }
  return ParseFeatures(r.response->body);
}

}  // namespace kelvane::taskwatch::util
