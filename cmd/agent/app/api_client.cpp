#include "cmd/agent/app/api_client.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cmd/agent/common/common.h"
#include "pkg/config/derived.h"
#include "pkg/util/http/http.h"
#include "pkg/util/strfmt.h"

namespace kelvane::agent::app {
namespace {

namespace fs = std::filesystem;

// Answers of the local API are small; a larger one is refused.
constexpr size_t kMaxAPIBody = 64 << 20;

std::shared_ptr<http::Transport> APITransport() {
  http::TransportSettings s;
  s.skip_ssl_validation = true;
  s.connectTimeout = std::chrono::seconds(10);
  return std::make_shared<http::Transport>(s, nullptr);
}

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

std::string AuthTokenFilePath(const config::Config& cfg) {
  if (std::string p = cfg.GetString("auth_token_file_path"); !p.empty()) return p;
  std::string used = const_cast<config::Config&>(cfg).ConfigFileUsed();
  const fs::path folder = used.empty() ? fs::path(common::DefaultConfigFolder()) : fs::path(used).parent_path();
  return (folder / "auth_token").string();
}

std::expected<std::string, util::Error> fetchAuthToken(const config::Config& cfg) {
  const std::string path = AuthTokenFilePath(cfg);
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(util::Errorf("unable to read authentication token file: open %s: no such file", path));
  std::string token;
  char buf[4096];
  in.read(buf, sizeof buf);
  token.assign(buf, static_cast<size_t>(in.gcount()));
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' ')) token.pop_back();
  if (token.size() < 32) return std::unexpected(util::Errorf("invalid authentication token: must be at least 32 characters"));
  return token;
}

std::expected<std::string, APIError> DoAPIRequest(std::string_view method, const std::string& url,
                                                  const std::string& token, const std::string& body,
                                                  const std::string& content_type) {
  static auto transport = APITransport();
  http::Client client(transport, std::chrono::seconds(60));
  http::Request req;
  req.method = std::string(method);
  req.url = url;
  req.body = body;
  req.maxBodyBytes = kMaxAPIBody;
  req.headers.emplace_back("Authorization", "Bearer " + token);
  if (!content_type.empty()) req.headers.emplace_back("Content-Type", content_type);
  auto resp = client.Do(req);
  if (!resp) return std::unexpected(APIError{resp.error(), "", ""});
  if (resp->status != 200) {
    APIError e{util::Errorf("status code %d", resp->status), "", resp->body};
    auto j = nlohmann::json::parse(resp->body, nullptr, false);
    if (j.is_object() && j.contains("error") && j["error"].is_string()) e.apiError = j["error"].get<std::string>();
    return std::unexpected(e);
  }
  return resp->body;
}

std::expected<std::string, util::Error> SettingsClient::FullConfig() {
  auto r = DoAPIRequest("GET", base_, token_);
  if (!r) {
    if (!r.error().apiError.empty()) return std::unexpected(util::Error(r.error().apiError));
    return std::unexpected(util::Errorf(
        "Could not reach %s: %v \nMake sure the %s is running before requesting the runtime configuration and contact "
        "support if you continue having issues",
        target_, r.error().err, target_));
  }
  return *r;
}

std::expected<std::map<std::string, SettingsClient::Setting>, util::Error> SettingsClient::List() {
  auto r = DoAPIRequest("GET", base_ + "/list-runtime", token_);
  if (!r) return std::unexpected(r.error().apiError.empty() ? r.error().err : util::Error(r.error().apiError));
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
  auto r = DoAPIRequest("GET", base_ + "/" + name, token_);
  if (!r) return std::unexpected(r.error().apiError.empty() ? r.error().err : util::Error(r.error().apiError));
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
  auto r = DoAPIRequest("POST", base_ + "/" + name, token_, "value=" + FormEncode(HTMLEscape(value)),
                        "application/x-www-form-urlencoded");
  if (!r) return std::unexpected(r.error().apiError.empty() ? r.error().err : util::Error(r.error().apiError));
  return hidden;
}

std::expected<SettingsClient, util::Error> NewSettingsClient(const config::Config& cfg) {
  auto ipc = config::GetIPCAddress(cfg);
  if (!ipc) return std::unexpected(ipc.error());
  auto token = fetchAuthToken(cfg);
  if (!token) return std::unexpected(token.error());
  return SettingsClient(util::Sprintf("https://%v:%v/agent/config", *ipc, cfg.GetInt("cmd_port")), *token, "agent");
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace kelvane::agent::app
