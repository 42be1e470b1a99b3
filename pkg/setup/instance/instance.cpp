// The cloud instance's own facts for a program without the container and
// cluster code: the host payload's cloud sources and the cloud metadata
// diagnoses.
#include "pkg/util/cloudproviders/instance/instance.h"
#include "pkg/setup/setup.h"

namespace kelvane::setup {

template <>
void InstallService<Service::kCloudInstance>() {
  cloudproviders::instance::InstallHostSources();
  cloudproviders::instance::RegisterDiagnoses();
}

}  // namespace kelvane::setup
