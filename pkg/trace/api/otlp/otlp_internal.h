// The OTLP trace receiver's conversion, for its tests. Includes the
// generated OTLP classes: include only from otlp.cpp and tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "otlppb/trace_service.pb.h"
#include "pkg/trace/api/otlp.h"
#include "pkg/trace/api/otlp/otlp_spans.h"
#include "pkg/trace/pb/span.h"

namespace kelvane::trace::api {

// The last 8 bytes of an OTLP identifier, big-endian; 0 when shorter.
uint64_t OTLPIDToUint64(std::string_view b);

std::string OTLPAnyValueString(const OTLPValue& v);
// The last value of each resource attribute's key, as text, in the order
// the keys first come.
std::vector<std::pair<std::string, std::string>> OTLPResourceAttributes(const OTLPList<OTLPKeyValue>& attrs);
pb::SpanPtr OTLPConvertSpan(const std::vector<std::pair<std::string, std::string>>& resourceAttrs,
                            const OTLPLibrary& lib, const OTLPSpan& in);
// A resource's spans as chunks, one per trace key in the order the keys
// first come, the card-number filter run over them.
std::vector<std::unique_ptr<pb::TraceChunk>> OTLPConvertResource(
    const std::vector<std::pair<std::string, std::string>>& resourceAttrs, const OTLPResourceSpans& rs);
// Views of libprotobuf's messages (which must outlive them), the records'
// lists taking memory from their own arena (`out.mr`, that of `s`'s lists).
void OTLPViewOf(const otlppb::ExportTraceServiceRequest& req, OTLPTraces& out);
void OTLPViewOf(const otlppb::Span& in, OTLPSpan& s);
std::vector<std::string> OTLPTagsFromHeaders(const HeaderMap& h, const std::string& protocol);

}  // namespace kelvane::trace::api
