// An encoded ExportMetricsServiceRequest read straight into the
// translator's records, in one pass over its bytes and without messages in
// between: what libprotobuf's parse and a walk of its messages would give,
// with its rules (unknown fields and fields of another wire type skipped,
// groups of unknown fields included; packed and unpacked repeated numbers;
// a field given twice merged into the first, the last oneof member winning;
// invalid UTF-8 in a string, a bad length or varint, a field number 0, a
// stray end of group, or nesting deeper than 100 refuse the whole request).
//
//   Metrics md;
//   if (!DecodeMetricsExport(bytes, arena, md)) refuse();
#pragma once

#include <memory_resource>
#include <string_view>

#include "pkg/otlp/translator/model.h"

namespace kelvane::otlp {

// Appends the request's resources to `md`, their records taking memory from
// `mr`; false (md partly filled) when the bytes are not such a request.
bool DecodeMetricsExport(std::string_view bytes, std::pmr::memory_resource* mr, Metrics& md);

}  // namespace kelvane::otlp
