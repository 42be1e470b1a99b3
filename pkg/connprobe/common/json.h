// The JSON exchange form of connection lists: keys in the records' field
// order on writing, any order on reading; a sketch travels as the standard
// base64 text of its message encoding.
//
//   std::string text = common::MarshalJSON(conns);  // {"connections":[{"pid":1,"type":0,...}]}
//   auto back = common::UnmarshalConnections(text);  // or the first error met
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "pkg/connprobe/common/common.h"
#include "pkg/util/error.h"

namespace kelvane::connprobe::common {

// `nullList`: "connections" is null rather than an empty array (a list the
// sender never had). A record without metrics writes "metrics": null, a
// metric without tags "tags": null.
std::string MarshalJSON(const Connections& c, bool nullList = false);
std::string MarshalJSON(const ConnectionStats& c);
std::string MarshalJSON(const ConnectionMetric& m);
// The "zrsketch" value: a base64 string, "" for an empty encoding, null
// for no sketch.
std::string MarshalHistogramJSON(const trace::stats::ReceivedSketch* s);

// Unknown keys are skipped; a null value leaves the field as it was.
// Inputs deeper than 32 levels or larger than 64 MiB are refused.
[[nodiscard]] std::expected<Connections, util::Error> UnmarshalConnections(std::string_view json);
[[nodiscard]] std::expected<ConnectionStats, util::Error> UnmarshalConnectionStats(std::string_view json);
[[nodiscard]] std::expected<ConnectionMetric, util::Error> UnmarshalConnectionMetric(std::string_view json);

}  // namespace kelvane::connprobe::common
