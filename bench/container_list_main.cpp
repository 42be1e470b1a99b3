// Driver of bench/container_runtimes.sh: the agent's container listing (a
// provider refresh plus ListContainers) against the engine of DOCKER_HOST.
// Each line read on stdin runs one listing and prints the number of
// running containers with figures; end of input ends it.
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "pkg/config/container_roots.h"
#include "pkg/config/keys.h"
#include "pkg/util/containers/model.h"
#include "pkg/util/containers/providers/cgroups/cgroups.h"
#include "pkg/util/docker/docker.h"
#include "pkg/util/docker/listing.h"

using namespace kelvane;

int main() {
  config::InitConfig(config::Global());
  containers::Register(std::make_shared<containers::cgroups::Provider>(
      nullptr, [] { return config::ContainerRoots(config::Global()); }));
  auto du = docker::GetDockerUtil();
  if (!du) {
    std::fprintf(stderr, "%s\n", du.error().message().c_str());
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    auto list = docker::ListContainers(**du, util::Background(), {});
    if (!list) {
      std::fprintf(stderr, "%s\n", list.error().message().c_str());
      return 1;
    }
    size_t withFigures = 0;
    for (const auto& c : *list) withFigures += (c->CPU && c->Memory) ? 1 : 0;
    std::printf("%zu\n", withFigures);
    std::fflush(stdout);
  }
  return 0;
}
