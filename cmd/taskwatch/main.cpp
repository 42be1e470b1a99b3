// Entry of the `taskwatch` program: process collection, in a console or as
// the service "kelvane-taskwatch".
#include "cmd/taskwatch/app/app.h"
#include "pkg/util/hostname/sources/sources.h"

int main(int argc, char** argv) {
  // The host name may come from cloud metadata, the container runtime or
  // the kubelet.
  kelvane::hostname::sources::Register();
  return kelvane::taskwatch::app::Main(argc, argv);
}
