// The payload forms of a list of flushed distribution sketches: the
// relaypack SketchPayload protobuf body in one piece (Marshal) or
// compressed into as many payloads as the limits need
// (MarshalSplitCompress), the JSON text of the check command
// (MarshalJSON, full bins when cmd.check.fullsketches is set), and
// cutting into smaller lists (SplitPayload).
//
//   auto m = metrics::NewSketchSeriesMarshaler(std::move(sketches));
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "pkg/metrics/series.h"
#include "pkg/serializer/marshaler/marshaler.h"

namespace kelvane::relaypack {
namespace metrics {
class SketchPayload;
}
using metrics::SketchPayload;
}  // namespace kelvane::relaypack

namespace kelvane::metrics {

class SketchSeriesMarshaler final : public marshaler::Marshaler {
 public:
  explicit SketchSeriesMarshaler(SketchSeriesList list) : list_(std::move(list)) {}

  [[nodiscard]] std::expected<std::string, util::Error> Marshal() const override;
  [[nodiscard]] std::expected<std::string, util::Error> MarshalJSON() const override;
  [[nodiscard]] std::expected<marshaler::Payloads, util::Error> MarshalSplitCompress(
      marshaler::BufferContext& ctx) const override;
  [[nodiscard]] std::expected<std::vector<std::unique_ptr<marshaler::AbstractMarshaler>>, util::Error> SplitPayload(
      int times) const override;

  // The message Marshal encodes.
  relaypack::SketchPayload ToPayload() const;
  const SketchSeriesList& list() const { return list_; }

 private:
  SketchSeriesList list_;
};

std::unique_ptr<SketchSeriesMarshaler> NewSketchSeriesMarshaler(SketchSeriesList list);

}  // namespace kelvane::metrics
