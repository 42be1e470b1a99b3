#include "pkg/process/api/payload.h"

#include "pkg/telemetry/telemetry.h"
#include "relaypack/process/envelope.h"
#include "pkg/util/strfmt.h"

namespace kelvane::process::api {
namespace {

std::shared_ptr<telemetry::Counter> BytesIn() {
  static const auto c = telemetry::NewCounter("process", "payloads_bytes_in", {"type"},
                                              "Count of bytes before encoding payload")
                            .value_or(telemetry::NoOpCounter());
  return c;
}

std::shared_ptr<telemetry::Counter> BytesOut() {
  static const auto c = telemetry::NewCounter("process", "payloads_bytes_out", {"type"},
                                              "Count of bytes after encoding payload")
                            .value_or(telemetry::NoOpCounter());
  return c;
}

}  // namespace

std::expected<std::string, util::Error> EncodePayload(const schema::BodyView& body) {
  auto type = relaypack::process::DetectMessageType(body);
  if (!type) return std::unexpected(util::Errorf("unable to detect message type: %s", type.error()));
  const std::string tag = "type:" + relaypack::process::MessageTypeString(*type);
  // The size is counted from the message, which is encoded once, below.
  const size_t in = body.size != nullptr ? body.size(body.msg) : body.marshal(body.msg).size();
  BytesIn()->Add(static_cast<double>(in), {tag});
  auto encoded = relaypack::process::EncodeMessage(
      {.Version = relaypack::process::kMessageV3, .Encoding = relaypack::process::kEncodingZstd05, .Type = *type,
       .Reserved = 0, .OrgID = 0, .Timestamp = 0},
      body);
  BytesOut()->Add(encoded ? static_cast<double>(encoded->size()) : 0, {tag});
  return encoded;
}

}  // namespace kelvane::process::api
