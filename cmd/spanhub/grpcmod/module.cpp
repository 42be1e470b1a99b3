// libkelvane-spanhub-grpc.so's own code: the set-up the loader runs once,
// right after loading it, before any channel or server exists.
#include "pkg/util/grpc/core/core.h"

extern "C" void kelvane_grpcmod_init() { kelvane::grpccore::InstallLogger(); }
