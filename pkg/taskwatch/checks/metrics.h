// The metrics of one connection as the connections check sends them: each
// HTTP response-time sketch passed on, sketches merged per status-code
// group ("any", "success", "1xx" to "5xx"), and request rates per code and
// per group.
//
//   auto out = checks::FormatMetrics(conn.Metrics, std::chrono::seconds(30));
#pragma once

#include <string>
#include <vector>

#include "pkg/connprobe/common/common.h"
#include "pkg/util/duration.h"
#include "pkg/util/error.h"

namespace kelvane::trace::stats {
struct ReceivedSketch;
}
namespace kelvane::taskwatch::model {
class ConnectionMetric;
class ZRSketch;
}  // namespace kelvane::taskwatch::model

namespace kelvane::taskwatch::checks {

std::vector<model::ConnectionMetric> FormatMetrics(const std::vector<connprobe::common::ConnectionMetric>& metrics,
                                                   ::kelvane::util::Duration elapsed);

// The sketch operations the grouping uses.
bool SketchEmpty(const trace::stats::ReceivedSketch& s);
double SketchCount(const trace::stats::ReceivedSketch& s);
// Fails for sketches of different index mappings.
::kelvane::util::Error MergeSketch(trace::stats::ReceivedSketch& into, const trace::stats::ReceivedSketch& from);
model::ZRSketch SketchToProto(const trace::stats::ReceivedSketch& s);

}  // namespace kelvane::taskwatch::checks
