// Decoding of trace and stats requests, apart from the network: the body
// is in memory (read up to the body limit by the server).
//
//   auto tp = api::decodeTracerPayload("v0.4", "application/msgpack", body, ts->Tags, containerID);
//   if (!tp) return api::decodingErrorReply(tp.error(), ...);
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/trace/info/stats.h"
#include "pkg/trace/pb/stats.h"
#include "pkg/trace/pb/trace.h"
#include "pkg/trace/pb/tracer_payload.h"
#include "pkg/util/error.h"
#include "pkg/util/unexpected_eof.h"

namespace kelvane::trace::api {

// "read limit reached": the body passed the configured limit.
const util::Error& ErrLimitedReaderLimitReached();
// The body ended too early (the connection closed mid-body), the shared
// "unexpected EOF".
using util::ErrUnexpectedEOF;
// Reading the body took longer than the server's read time.
const util::Error& ErrTimeout();

// The lower-case media type of a Content-Type header without parameters;
// "application/json" when missing or unparsable.
std::string getMediaType(std::string_view contentType);

// The X-Kelvane-Trace-Count header: the count, or why there is none.
std::expected<int64_t, util::Error> traceCount(const std::string* header);

struct Decoded {
  std::unique_ptr<pb::TracerPayload> payload;
  bool metaHookRan = false;
  // The body was only checked: the payload has no chunks yet, and the
  // worker decodes the body into them (Payload::Decode).
  bool deferred = false;
  bool dictionary = false;  // a deferred body of the dictionary form
  // What the payload holds, or will once decoded: chunks, span entries, and
  // its estimated memory (EstimatedMemory).
  int64_t traces = 0;
  int64_t spans = 0;
  int64_t memory = 0;
};

// One request body of `version` as a tracer payload. With `defer`, a
// msgpack list of traces (the map or the dictionary form) is checked and
// counted (with the same errors as decoding) but not decoded: the caller
// hands the body on with the payload.
std::expected<Decoded, util::Error> decodeTracerPayload(std::string_view version, std::string_view mediaType,
                                                        std::string_view body, const info::Tags& tags,
                                                        const std::string& containerID, bool defer = false);

// A JSON list of traces ("[[span, ...], ...]") or of spans ("[span, ...]").
std::expected<pb::Traces, util::Error> decodeJSONTraces(std::string_view body);
std::expected<pb::Trace, util::Error> decodeJSONSpans(std::string_view body);

// Chunks with priority -128, one per trace / one per trace ID.
std::vector<std::unique_ptr<pb::TraceChunk>> traceChunksFromTraces(pb::Traces traces);
std::vector<std::unique_ptr<pb::TraceChunk>> traceChunksFromSpans(pb::Trace spans);

// Applies the installed meta hook to every meta value.
void runMetaHook(std::vector<std::unique_ptr<pb::TraceChunk>>& chunks);

// The answer to a decoding error: status, the name of the error for the
// "error:" tag, and the body text.
struct ErrorReply {
  int status;
  std::string name;
  std::string body;
};
ErrorReply httpDecodingError(const util::Error& err);

// Which drop counter a decoding error belongs to.
info::Counter& droppedCounter(info::TracesDropped& d, const util::Error& err);

// The heap a decoded payload holds, estimated from its records, strings and
// maps (allocator overhead included): what the receiver counts against its
// budget of payloads between the intake and the end of processing.
int64_t EstimatedMemory(const pb::TracerPayload& p);

// {"rate_by_service":{...}} and a line end.
std::string rateByServiceBody(const std::map<std::string, double>& rates);

}  // namespace kelvane::trace::api
