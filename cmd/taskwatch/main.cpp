// Entry of the `taskwatch` program: process collection, in a console or as
// the service "kelvane-taskwatch".
#include "cmd/taskwatch/app/app.h"
#include "pkg/setup/setup.h"
#include "pkg/taskwatch/cloud/cloud.h"

int main(int argc, char** argv) {
  // The services the programs share: secrets, the host name's sources,
  // the cluster name, the tagger's collectors ("cloudfoundry", "static"),
  // and the container listing of the process checks: the Cloud Foundry
  // cell's containers (whether listing works decides whether taskwatch
  // collects by default) with their cgroup figures and processes.
  kelvane::setup::Install<kelvane::setup::Program::kTaskwatch>();
  // taskwatch's own cloud-metadata clients take the place of the shared
  // ones behind the host-name providers.
  kelvane::taskwatch::cloud::RegisterHostnameSources();
  kelvane::taskwatch::cloud::RegisterDiagnoses();
  return kelvane::taskwatch::app::Main(argc, argv);
}
