/*
 * Registers callbacks with the config package that set up secrets and decrypt documents through
 * this one.
 */
#include "pkg/config/load.h"
#include "pkg/secrets/secrets.h"

namespace kelvane::secrets {

void InstallConfigHooks() {
  config::SecretsHooks hooks;
  hooks.init = [](const config::SecretBackendSettings& s) {
    // A setting added to both structs must also be copied here, or Init gets its default.
    Init(Settings{
        .command = s.command,
        .arguments = s.arguments,
        .timeoutSeconds = s.timeoutSeconds,
        .outputMaxSize = s.outputMaxSize,
        .commandAllowGroupExecPerm = s.commandAllowGroupExecPerm,
    });
  };
  hooks.decrypt = [](const std::string& document, std::string_view origin) { return Decrypt(document, origin); };
  // The lambdas capture nothing, so they can outlive this call.
  config::SetSecretsHooks(std::move(hooks));
}

}  // namespace kelvane::secrets
