// The "/version" answer of the local API: the version record of the build
// as JSON ("Major", "Minor", "Patch", "Pre", "Meta", "Commit").
#pragma once

#include <string_view>

#include "pkg/util/httpserver/httpserver.h"

namespace kelvane::agent::app {

httpserver::Response GetVersion(const httpserver::Request& req);
// The same for a given version text and commit.
httpserver::Response GetVersionOf(std::string_view version, std::string_view commit);

}  // namespace kelvane::agent::app
