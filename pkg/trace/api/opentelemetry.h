// The "/open-telemetry" route's mapping: an OTLP trace export (protobuf)
// into traces of spans as the span interpreter reads OpenTelemetry spans
// ("source" openTelemetry, the library under "instrumentation_library"):
// one trace per library group, HTTP-library spans folded into the spans
// they belong to, the Lambda library's account on every span.
#pragma once

#include <expected>
#include <string_view>

#include "pkg/trace/pb/trace.h"
#include "pkg/util/error.h"

namespace kelvane::trace::api {

// Decodes `body` (the decoder's error on failure) and maps its spans: in
// spanhub's gRPC module (pkg/trace/api/otlp), loaded at the first call.
std::expected<pb::Traces, util::Error> DecodeOpenTelemetry(std::string_view body);

// Loads the decoder's module if it is not yet: the load's error, which is
// the server's fault and not the payload's, or none.
util::Error LoadOpenTelemetryDecoder();

}  // namespace kelvane::trace::api
