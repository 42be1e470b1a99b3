// Requests of the commands to the running agent's local API, through the
// client calls of pkg/api/apiutil (the token from the token file, the server
// verified against the certificate the agent writes beside it).
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "pkg/api/apiutil/apiutil.h"
#include "pkg/config/config.h"
#include "pkg/util/error.h"
#include "pkg/zepstatsd/stats_command.h"

namespace kelvane::agent::app {

// The answer of a failed call: the "error" member when the agent answered a
// JSON error, else the call's own error.
util::Error APIErrorOf(const util::Error& err);

// The `zepstatsd-stats` command's fetch: GET "/agent/zepstatsd-stats" of the
// local API. An error answer of the agent comes back as its JSON body, with
// 400 for a refusal (it names an "error_type") and 500 otherwise.
zepstatsd::StatsFetcher APIStatsFetcher(const config::Config& cfg);

// The runtime-settings client of the `config` command.
class SettingsClient {
 public:
  SettingsClient(std::string base_url, ::kelvane::api::apiutil::Client client, std::string target)
      : base_(std::move(base_url)), client_(std::move(client)), target_(std::move(target)) {}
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
  ::kelvane::api::apiutil::Client client_;
  std::string target_;
};

// "https://<ipc address>:<cmd_port>/agent/config" and the token.
[[nodiscard]] std::expected<SettingsClient, util::Error> NewSettingsClient(const config::Config& cfg);

}  // namespace kelvane::agent::app
