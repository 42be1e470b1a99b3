// Entry of the `spanhub` program: the trace intake and processing, in the
// foreground or as the service "kelvane-spanhub".
#include "cmd/spanhub/app/app.h"
#include "pkg/util/grpcmod/grpcmod.h"
#include "pkg/util/hostname/sources/sources.h"

int main(int argc, char** argv) {
  // What needs grpc++ (the OTLP receiver, the remote tagger and
  // configuration) is in the program's own module, loaded on first use.
  kelvane::grpcmod::SetLibraryName("libkelvane-spanhub-grpc.so");
  // The host name may come from cloud metadata, the container runtime or
  // the kubelet.
  kelvane::hostname::sources::Register();
  return kelvane::spanhub::app::Main(argc, argv);
}
