// The secrets backend plugged into every configuration load.
#include "pkg/secrets/secrets.h"
#include "pkg/setup/setup.h"

namespace kelvane::setup {

template <>
void InstallService<Service::kSecrets>() {
  secrets::InstallConfigHooks();
}

}  // namespace kelvane::setup
