// Routes the log of the gRPC core library (grpc++'s servers and channels)
// through the gRPC Logger of pkg/util/grpc, so its lines reach the agent's
// log with the threshold of GRPC_GO_LOG_SEVERITY_LEVEL. Call once, early,
// before any channel or server exists.
//
//   grpccore::InstallLogger();
#pragma once

namespace kelvane::grpccore {

void InstallLogger();

}  // namespace kelvane::grpccore
