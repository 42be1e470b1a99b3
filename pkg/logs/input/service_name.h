// The service name of a container, from its standard tags: what the
// container log launchers take when a source names no service.
//
//   input::ServiceNameFunc f = input::ServiceNameFromTags;
//   std::string svc = f("web", "container_id://3f2a");   // "" when no "service:" tag
#pragma once

#include <functional>
#include <string>

namespace kelvane::logs::input {

// Container name (for the log line), tagger entity -> service name.
using ServiceNameFunc = std::function<std::string(const std::string& containerName, const std::string& taggerEntity)>;

// What follows "service:" in the first standard tag that starts with it;
// empty when none does or the tagger fails (logged at debug level).
std::string ServiceNameFromTags(const std::string& containerName, const std::string& taggerEntity);

}  // namespace kelvane::logs::input
