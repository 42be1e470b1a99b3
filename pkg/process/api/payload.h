// One collector message body in the agent's envelope (version 3, zstd 0.5
// body, little-endian organisation 0, timestamp 0), counting the bytes
// before and after under "process" "payloads_bytes_in" / "payloads_bytes_out"
// with the tag value "type:<message type name>".
//
//   auto bytes = api::EncodePayload(schema::View(pod));
#pragma once

#include <expected>
#include <string>

#include "pkg/schema/body.h"
#include "pkg/util/error.h"

namespace kelvane::process::api {

[[nodiscard]] std::expected<std::string, util::Error> EncodePayload(const schema::BodyView& body);

}  // namespace kelvane::process::api
