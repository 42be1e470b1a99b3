#include "cmd/agent/app/api_client.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/util/nlohmann/json.h"

#include "cmd/agent/common/common.h"
#include "pkg/config/derived.h"
#include "pkg/util/html.h"
#include "pkg/util/http/http.h"
#include "pkg/util/strfmt.h"

namespace kelvane::agent::app {
namespace {

namespace apiutil = ::kelvane::api::apiutil;

std::string FormEncode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

util::Error APIErrorOf(const util::Error& err) {
  auto j = nlohmann::json::parse(err.message(), nullptr, false);
  if (j.is_object() && j.contains("error") && j["error"].is_string()) return util::Error(j["error"].get<std::string>());
  return err;
}

zepstatsd::StatsFetcher APIStatsFetcher(const config::Config& cfg) {
  auto base = apiutil::BaseURL(cfg);
  util::Error tokenErr = apiutil::SetAuthToken(cfg);
  apiutil::Client client = apiutil::GetClient(cfg);
  client.timeout = std::chrono::seconds(20);
  return [base, tokenErr, client]() -> std::expected<zepstatsd::StatsAnswer, util::Error> {
    if (!base) return std::unexpected(base.error());
    if (tokenErr) return std::unexpected(tokenErr);
    auto r = apiutil::DoGet(client, *base + zepstatsd::kStatsRoute);
    if (r) return zepstatsd::StatsAnswer{200, *r};
    auto j = nlohmann::json::parse(r.error().message(), nullptr, false);
    if (!j.is_object() || !j.contains("error")) return std::unexpected(r.error());
    return zepstatsd::StatsAnswer{j.contains("error_type") ? 400 : 500, r.error().message()};
  };
}

std::expected<std::string, util::Error> SettingsClient::FullConfig() {
  auto r = apiutil::DoGet(client_, base_);
  if (!r) {
    if (util::Error e = APIErrorOf(r.error()); e.message() != r.error().message()) return std::unexpected(e);
    return std::unexpected(util::Errorf(
        "Could not reach %s: %v \nMake sure the %s is running before requesting the runtime configuration and contact "
        "support if you continue having issues",
        target_, r.error(), target_));
  }
  return *r;
}

std::expected<std::map<std::string, SettingsClient::Setting>, util::Error> SettingsClient::List() {
  auto r = apiutil::DoGet(client_, base_ + "/list-runtime");
  if (!r) return std::unexpected(APIErrorOf(r.error()));
  auto j = nlohmann::json::parse(*r, nullptr, false);
  if (!j.is_object()) return std::unexpected(util::Error("invalid answer of the agent"));
  std::map<std::string, Setting> out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    Setting s;
    if (it->is_object()) {
      if (auto d = it->find("Description"); d != it->end() && d->is_string()) s.Description = d->get<std::string>();
      if (auto h = it->find("Hidden"); h != it->end() && h->is_boolean()) s.Hidden = h->get<bool>();
    }
    out.emplace(it.key(), s);
  }
  return out;
}

std::expected<std::string, util::Error> SettingsClient::Get(const std::string& name) {
  auto r = apiutil::DoGet(client_, base_ + "/" + name);
  if (!r) return std::unexpected(APIErrorOf(r.error()));
  auto j = nlohmann::json::parse(*r, nullptr, false);
  if (!j.is_object() || !j.contains("value")) {
    return std::unexpected(util::Errorf("unable to get value for this setting: %v", name));
  }
  const auto& v = j["value"];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

std::expected<bool, util::Error> SettingsClient::Set(const std::string& name, const std::string& value) {
  auto list = List();
  if (!list) return std::unexpected(list.error());
  bool hidden = false;
  if (auto it = list->find(name); it != list->end()) hidden = it->second.Hidden;
  // The escaped value is also form-encoded, so an "&" of the escape does
  // not split the form.
  auto r = apiutil::DoPost(client_, base_ + "/" + name, "application/x-www-form-urlencoded",
                           "value=" + FormEncode(util::HTMLEscape(value)));
  if (!r) return std::unexpected(APIErrorOf(r.error()));
  return hidden;
}

std::expected<SettingsClient, util::Error> NewSettingsClient(const config::Config& cfg) {
  auto base = apiutil::BaseURL(cfg);
  if (!base) return std::unexpected(base.error());
  if (util::Error err = apiutil::SetAuthToken(cfg)) return std::unexpected(err);
  return SettingsClient(*base + "/agent/config", apiutil::GetClient(cfg), "agent");
}

}  // namespace kelvane::agent::app
