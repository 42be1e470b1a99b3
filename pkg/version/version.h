// The agent's own version, stamped by the build.
#pragma once

#include <string>

namespace kelvane::version {

// The release version text ("2.19.1"); set by the build.
extern std::string BuildVersion;
// Short identifier of the source revision; may be empty.
extern std::string BuildCommit;

}  // namespace kelvane::version
