/*
 * Maps services and programs to string literals, so the returned views stay valid for the whole
 * run.
 */
#include "pkg/setup/setup.h"

namespace kelvane::setup {

// Without a default label, compilers that check switches over enums can report an enumerator that
// has no name here.
std::string_view Name(Service s) {
  switch (s) {
    case Service::kSecrets:
      return "secrets";
    case Service::kCloudHostname:
      return "cloud host name";
    case Service::kContainerHostname:
      return "container host name";
    case Service::kClusterName:
      return "cluster name";
    case Service::kWorkloadCollectors:
      return "workload collectors";
    case Service::kWorkloadTags:
      return "workload tags";
    case Service::kCloudFoundryTags:
      return "cloudfoundry tags";
    case Service::kStaticTags:
      return "static tags";
    case Service::kCloudFoundryContainers:
      return "cloudfoundry containers";
    case Service::kCloudInstance:
      return "cloud instance";
  }
  // Reached only by a value outside the enumerators, such as kServiceCount cast to Service.
  return "unknown";
}

std::string_view Name(Program p) {
  switch (p) {
    case Program::kAgent:
      return "agent";
    case Program::kSpanhub:
      return "spanhub";
    case Program::kTaskwatch:
      return "taskwatch";
    case Program::kLumora:
      return "lumora";
  }
  return "unknown";
}

}  // namespace kelvane::setup
