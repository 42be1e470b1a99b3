// The cloud-metadata host-name sources.
#include "pkg/util/hostname/cloud/cloud.h"
#include "pkg/setup/setup.h"

namespace kelvane::setup {

template <>
void InstallService<Service::kCloudHostname>() {
  hostname::cloud::Register();
}

}  // namespace kelvane::setup
