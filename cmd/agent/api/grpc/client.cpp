// The unary call of the commands (grpc_client.h), on grpc++'s generic stub:
// the messages stay bytes here, encoded and decoded by the caller.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/byte_buffer.h>

#include <future>

#include "cmd/agent/api/grpc_client.h"

// Blocks the calling thread until the call ends, then returns the raw answer bytes or an error
// that keeps only the status message, not its code.
extern "C" std::expected<std::string, kelvane::util::Error> kelvane_grpcmod_unary_call(
    const kelvane::agent::api::UnaryCallOptions& opts) {
  ::grpc::SslCredentialsOptions so;
  // The server's certificate is checked against these roots instead of gRPC's default ones.
  so.pem_root_certs = opts.caCertPEM;
  auto channel = ::grpc::CreateChannel(opts.target, ::grpc::SslCredentials(so));
  ::grpc::GenericStub stub(channel);
  ::grpc::ClientContext ctx;
  ctx.AddMetadata("authorization", "Bearer " + opts.token);
  // This deadline also bounds the wait on the future below, which has no limit of its own.
  ctx.set_deadline(std::chrono::system_clock::now() + opts.timeout);
  ::grpc::Slice slice(opts.request);
  ::grpc::ByteBuffer request(&slice, 1);
  ::grpc::ByteBuffer response;
  // The callback uses this promise and the call uses the buffers and context above, all locals, so
  // the function must not return before the status arrives.
  std::promise<::grpc::Status> done;
  stub.UnaryCall(&ctx, opts.method, ::grpc::StubOptions(), &request, &response,
                 [&done](::grpc::Status s) { done.set_value(std::move(s)); });
  const ::grpc::Status st = done.get_future().get();
  if (!st.ok()) return std::unexpected(kelvane::util::Error(st.error_message()));
  std::vector<::grpc::Slice> slices;
  if (!response.Dump(&slices).ok()) return std::unexpected(kelvane::util::Error("unreadable answer"));
  std::string out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}
