// The configuration check: what integration configurations the running
// agent has loaded, which failed and which templates wait for a service.
//
//   std::string out;
//   if (auto err = status::GetConfigCheck(cfg, out, /*verbose=*/true, /*colourWriter=*/true)) ...
//   status::SetConfigCheckSource([&] { return status::ConfigCheckAnswer(...); });   // the agent's side
//
// The agent answers its "/agent/config-check" route with the JSON of
// ConfigCheckAnswer; the command prints it with PrintConfig.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/autodiscovery/integration/integration.h"
#include "pkg/config/config.h"
#include "pkg/util/error.h"

namespace kelvane::status {

// The route's answer: "configs" (sorted by name), "resolve_warnings",
// "config_errors" and "unresolved".
std::string ConfigCheckAnswer(std::vector<integration::Config> configs,
                              const std::map<std::string, std::vector<integration::Config>>& unresolved,
                              const std::map<std::string, std::string>& configErrors,
                              const std::map<std::string, std::vector<std::string>>& resolveWarnings);

// The agent's answer maker; none until the configurations are loaded.
void SetConfigCheckSource(std::function<std::string()> source);
// The answer, or none before the agent has loaded its configurations.
std::optional<std::string> CurrentConfigCheck();

// Asks the running agent and prints into `out`. When `colourWriter` is
// false, colour is switched off for the process first.
[[nodiscard]] util::Error GetConfigCheck(const config::Config& cfg, std::string& out, bool verbose, bool colourWriter);
// Prints the decoded answer (JSON text) into `out`.
[[nodiscard]] util::Error PrintConfigCheck(std::string& out, std::string_view answerJSON, bool verbose);
// Prints one configuration; nothing when `checkName` is set and differs.
void PrintConfig(std::string& out, const integration::Config& c, std::string_view checkName);

// A configuration from its JSON form (sections as base64 texts).
[[nodiscard]] std::expected<integration::Config, util::Error> ConfigFromJSON(std::string_view json);

}  // namespace kelvane::status
