// The two routes through which the Java fetcher talks back to the agent:
// GET /agent/jmx/configs (the scheduled JMX configurations, only when they
// changed since the client's "timestamp") and POST /agent/jmx/status (the
// fetcher's status report, for the status page).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>

#include "cmd/agent/api/router.h"
#include "pkg/autodiscovery/integration/integration.h"
#include "pkg/util/error.h"

namespace kelvane::agent::app {

api::Response GetJMXConfigs(const api::Request& req);
api::Response SetJMXStatus(const api::Request& req);

// The JSON answer for these configurations at time `now`: {"configs": {key:
// {"check_name", "init_config", "instances"}}, "timestamp": now}. A YAML
// document that does not parse, or a map key that is no text, is the error.
// Each configuration's entry is built once while its key stays scheduled.
[[nodiscard]] std::expected<std::string, util::Error> JMXConfigsAnswer(
    const std::map<std::string, integration::Config>& configs, int64_t now);

// Forgets the built entries (benchmarks of the cold answer).
void ResetJMXConfigsAnswerCache();

// The fetcher's status decoded as the typed record (info, checks with
// initialized_checks and failed_checks, timestamp, errors) and written back
// as JSON; a value of the wrong type is the error.
[[nodiscard]] std::expected<std::string, util::Error> DecodeJMXStatus(const std::string& body);

}  // namespace kelvane::agent::app
