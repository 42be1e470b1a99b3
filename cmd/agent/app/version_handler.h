// The "/version" answer of the local API: the version record of the build
// as JSON ("Major", "Minor", "Patch", "Pre", "Meta", "Commit").
#pragma once

#include <string_view>

#include "cmd/agent/app/http_server.h"

namespace kelvane::agent::app {

HTTPResponse GetVersion(const HTTPRequest& req);
// The same for a given version text and commit.
HTTPResponse GetVersionOf(std::string_view version, std::string_view commit);

}  // namespace kelvane::agent::app
