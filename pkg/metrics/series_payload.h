// The payload forms of a list of flushed series:
//   - the streamed JSON body of the v1 series intake (WriteHeader,
//     WriteItem, WriteFooter): {"series":[{"metric":..,"points":[[ts,v]],
//     "tags":[..],"host":..,"device":..,"type":..,"interval":..}]};
//   - the same body in one piece (MarshalJSON);
//   - compressed relaypack MetricPayload bodies for the v2 intake
//     (MarshalSplitCompress);
//   - the console table of the check command (MarshalStrings);
//   - cutting into smaller lists (SplitPayload), pieces being
//     SeriesMarshaler again.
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

// A console table: header and rows.
using Table = std::pair<std::vector<std::string>, std::vector<std::vector<std::string>>>;

class SeriesMarshaler final : public marshaler::StreamJSONMarshaler {
 public:
  explicit SeriesMarshaler(Series series) : series_(std::move(series)) {}

  std::string DescribeItem(int i) const override;
  int Len() const override { return static_cast<int>(series_.size()); }
  [[nodiscard]] std::expected<std::string, util::Error> MarshalJSON() const override;
  [[nodiscard]] std::expected<marshaler::Payloads, util::Error> MarshalSplitCompress(
      marshaler::BufferContext& ctx) const override;
  [[nodiscard]] std::expected<std::vector<std::unique_ptr<marshaler::AbstractMarshaler>>, util::Error> SplitPayload(
      int times) const override;
  util::Error WriteFooter(marshaler::JsonStream& stream) override;
  util::Error WriteHeader(marshaler::JsonStream& stream) override;
  util::Error WriteItem(marshaler::JsonStream& stream, int i) override;

  Table MarshalStrings() const;

  const Series& series() const { return series_; }

 private:
  Series series_;
};

std::unique_ptr<SeriesMarshaler> NewSeriesMarshaler(Series series);

}  // namespace kelvane::metrics
