// What the files of the local API's gRPC module share (and their tests): the
// gateway's constructor and the tagger conversions. Only those files include
// it; it names grpc++ and the messages by declaration only.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cmd/agent/api/grpc_backend.h"
#include "cmd/agent/api/router.h"
#include "pkg/tagger/collectors/types.h"
#include "pkg/tagger/replay/tagger.h"
#include "pkg/tagger/types/types.h"
#include "pkg/util/error.h"

namespace grpc {
class Channel;
class Status;
class ServerContext;
}  // namespace grpc

namespace zephrel::model::v1 {
class EntityId;
class StreamTagsEvent;
class TaggerState;
}  // namespace zephrel::model::v1

namespace kelvane::agent::api {

// The real backend (api::NewGrpcBackend reaches it through the module).
std::expected<std::shared_ptr<GrpcBackend>, util::Error> BuildGrpcBackend(GrpcBackendOptions opts);

// A unary method answered in place (no server thread, no channel): the
// call's status and its answer's bytes, or nullopt for a method that goes
// through the server.
using DirectCall = std::function<std::optional<::grpc::Status>(std::string_view method, const GrpcMetadata& md,
                                                               const std::string& request, std::string* response)>;

// The REST gateway over the in-process channel (`direct` first); a stream answer lasts at
// most `serverTimeout`, asked for each request.
Handler NewGateway(std::shared_ptr<::grpc::Channel> channel, std::function<std::chrono::milliseconds()> serverTimeout,
                   DirectCall direct = {});

// The gateway's JSON error body of a status: "error", "code", "message" and,
// when the status carries any, "details" (each an Any in its JSON form, or
// its type and base64 bytes for a type this program does not know).
std::expected<std::string, util::Error> GatewayErrorBody(const ::grpc::Status& s);
// The error object a stream ends with when receiving fails: {"error":
// {"grpc_code", "http_code", "message", "http_status", "details"}}; the
// details a list, empty when the status carries none.
std::string GatewayStreamErrorBody(const ::grpc::Status& s);

// "prefix://uid" split at its first "://" ("invalid entity id %q" without).
std::expected<std::pair<std::string, std::string>, util::Error> Tagger2PbEntityID(std::string_view id);
// "prefix://uid"; "Invalid entityID argument" for an absent id.
std::expected<std::string, util::Error> Pb2TaggerEntityID(const ::zephrel::model::v1::EntityId* id);
// The enumerator's name, or the number for one without a name.
std::string CardinalityText(int c);
// InvalidArgument "invalid cardinality %q" for a number other than 0, 1, 2.
std::expected<tagger::collectors::TagCardinality, ::grpc::Status> Pb2TaggerCardinality(int c);
util::Error Tagger2PbEntityEvent(const tagger::types::EntityEvent& ev, ::zephrel::model::v1::StreamTagsEvent* out);
tagger::replay::RecordedState Pb2RecordedState(const ::zephrel::model::v1::TaggerState& state);

// A stream's send: `write` blocks; past `timeout` `cancel` ends the call and,
// once the write has returned, DeadlineExceeded "timed out waiting for
// operation" is the result.
::grpc::Status SendWithTimeout(const std::function<bool()>& write, const std::function<void()>& cancel,
                               std::chrono::milliseconds timeout);

// The token check first in every AgentSecure method.
::grpc::Status GrpcAuth(const ::grpc::ServerContext& ctx);

}  // namespace kelvane::agent::api
