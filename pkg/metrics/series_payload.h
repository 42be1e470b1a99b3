// The payload forms of a list of flushed series:
//   - the streamed JSON body of the v1 series intake (WriteHeader,
//     WriteItem, WriteFooter): {"series":[{"metric":..,"points":[[ts,v]],
//     "tags":[..],"host":..,"device":..,"type":..,"interval":..}]};
//   - the same body in one piece (MarshalJSON);
//   - compressed relaypack MetricPayload bodies for the v2 intake
//     (MarshalSplitCompress);
//   - the console table of the check command (MarshalStrings);
//   - cutting into smaller lists (SplitPayload), pieces being
//     SeriesMarshaler again, series of one name kept together.
//
//   auto m = metrics::NewSeriesMarshaler(std::move(series));
//   auto bodies = builder.Build(*m);                    // streamed JSON
//   auto ctx = marshaler::DefaultBufferContext();
//   auto pb = m->MarshalSplitCompress(ctx);             // protobuf
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/metrics/list_payload.h"
#include "pkg/metrics/series.h"
#include "pkg/serializer/marshaler/marshaler.h"

namespace kelvane::metrics {

// The point as "[ts,value]" (the timestamp cut to whole seconds, the value
// in its shortest %v form: 1e+06, 0.5, 1e-05).
[[nodiscard]] std::expected<std::string, util::Error> MarshalPointJSON(const Point& p);
// Reads "[ts, value]"; another length fails with
// "wrong number of fields in Point: %d != 2".
util::Error UnmarshalPointJSON(std::string_view json, Point& p);

// True when a tag starts with "device:".
bool hasDeviceTag(const Serie& s);
// Moves the "device:" tags out of Tags; the last one sets Device.
void populateDeviceField(Serie& s);

// The series payload; its format is in series_payload.cpp.
using SeriesMarshaler = ListMarshaler<Series>;
extern template class ListMarshaler<Series>;

std::unique_ptr<SeriesMarshaler> NewSeriesMarshaler(Series series);

}  // namespace kelvane::metrics
