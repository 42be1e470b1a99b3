// The tag collector "static" of EKS Fargate.
#include "pkg/setup/setup.h"
#include "pkg/tagger/collectors/static/static.h"

namespace kelvane::setup {

template <>
void InstallService<Service::kStaticTags>() {
  tagger::collectors::RegisterStaticCollector();
}

}  // namespace kelvane::setup
