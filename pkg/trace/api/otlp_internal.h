// The OTLP trace receiver's conversion, for its tests. Includes the
// generated OTLP classes: include only from otlp.cpp and tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "otlppb/trace_service.pb.h"
#include "pkg/trace/api/otlp.h"
#include "pkg/trace/pb/span.h"

namespace kelvane::trace::api {

std::string OTLPAnyValueString(const otlppb::AnyValue& v);
pb::SpanPtr OTLPConvertSpan(const std::vector<std::pair<std::string, std::string>>& resourceAttrs,
                            const otlppb::InstrumentationLibrary& lib, const otlppb::Span& in);
std::vector<std::string> OTLPTagsFromHeaders(const HeaderMap& h, const std::string& protocol);

}  // namespace kelvane::trace::api
