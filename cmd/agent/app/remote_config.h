// Remote configuration in `agent`: the service `agent run` starts when
// `remote_configuration.enabled` is set (off: nothing is built, no thread),
// the face the local API's GetConfigs / GetConfigUpdates see, and the two
// `remote-config` commands.
//
//   StartRemoteConfig(cfg);                       // logs and goes on when it cannot
//   g.remoteConfig = RemoteConfigForAPI();        // null without a service
//   ...
//   StopRemoteConfig();
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/util/error.h"

namespace kelvane::config {
class Config;
}
namespace kelvane::agent::api {
class RemoteConfigAPI;
}

namespace kelvane::agent::app {

void StartRemoteConfig(config::Config& cfg);
void StopRemoteConfig();
std::shared_ptr<api::RemoteConfigAPI> RemoteConfigForAPI();

// `remote-config get --product P`: the running agent's configurations of P.
util::Error RemoteConfigGet(const std::string& confFilePath, const std::string& product);
// `remote-config dump-store`: the store, read-only, without an agent.
util::Error RemoteConfigDumpStore(const std::string& datacenter, int64_t org);

}  // namespace kelvane::agent::app
