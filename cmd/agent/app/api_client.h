// Requests of the commands to the running agent's local API: HTTPS to the
// IPC address and `cmd_port`, bearer token from the token file, no server
// certificate check (the agent makes its own certificate).
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "pkg/config/config.h"
#include "pkg/util/error.h"

namespace kelvane::agent::app {

// The token file: `auth_token_file_path`, else "auth_token" beside the
// configuration file in use (or in the default configuration folder).
std::string AuthTokenFilePath(const config::Config& cfg);
// Reads the token without creating it.
[[nodiscard]] std::expected<std::string, util::Error> fetchAuthToken(const config::Config& cfg);

struct APIError {
  util::Error err;
  // The "error" member of a JSON answer body, when there was one.
  std::string apiError;
  std::string body;
};

// GET or POST with the token; any status but 200 is an error.
[[nodiscard]] std::expected<std::string, APIError> DoAPIRequest(std::string_view method, const std::string& url,
                                                                const std::string& token, const std::string& body = "",
                                                                const std::string& content_type = "");

// The runtime-settings client of the `config` command.
class SettingsClient {
 public:
  SettingsClient(std::string base_url, std::string token, std::string target)
      : base_(std::move(base_url)), token_(std::move(token)), target_(std::move(target)) {}
  [[nodiscard]] std::expected<std::string, util::Error> FullConfig();
  struct Setting {
    std::string Description;
    bool Hidden = false;
  };
  [[nodiscard]] std::expected<std::map<std::string, Setting>, util::Error> List();
  // The value as JSON text.
  [[nodiscard]] std::expected<std::string, util::Error> Get(const std::string& name);
  // Whether the setting is hidden.
  [[nodiscard]] std::expected<bool, util::Error> Set(const std::string& name, const std::string& value);
  const std::string& BaseURL() const { return base_; }

 private:
  std::string base_;
  std::string token_;
  std::string target_;
};

// "https://<ipc address>:<cmd_port>/agent/config" and the token.
[[nodiscard]] std::expected<SettingsClient, util::Error> NewSettingsClient(const config::Config& cfg);

// Escapes the HTML special characters <, >, &, ' and ".
std::string HTMLEscape(std::string_view s);

}  // namespace kelvane::agent::app
