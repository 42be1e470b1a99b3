// Entry of the `spanhub` program: the trace intake and processing, in the
// foreground or as the service "kelvane-spanhub".
#include "cmd/spanhub/app/app.h"
#include "pkg/setup/setup.h"
#include "pkg/util/grpcmod/grpcmod.h"

int main(int argc, char** argv) {
  // What needs grpc++ (the OTLP receiver, the remote tagger and
  // configuration, the containerd client) is in the program's own module,
  // loaded on first use.
  kelvane::grpcmod::SetLibraryName("libkelvane-spanhub-grpc.so");
  // The services the programs share: secrets, the host name's sources,
  // the cluster name, the workload and tag collectors of the local tagger.
  kelvane::setup::Install<kelvane::setup::Program::kSpanhub>();
  return kelvane::spanhub::app::Main(argc, argv);
}
