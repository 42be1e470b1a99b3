// A serializer that takes every payload and drops it: the end of the road
// for benchmarks and tests that measure or exercise what comes before the
// serializer (the aggregator, the statsd server).
//
//   serializer::testutil::DiscardSerializer ser;
//   opts.serializer = &ser;
#pragma once

#include <string>
#include <vector>

#include "pkg/serializer/metric_serializer.h"

namespace kelvane::serializer::testutil {

class DiscardSerializer final : public MetricSerializer {
 public:
  util::Error SendEvents(metrics::Events) override { return {}; }
  util::Error SendHostMetadata(const marshaler::JSONMarshaler&) override { return {}; }
  util::Error SendJSONToV1Intake(std::string) override { return {}; }
  util::Error SendMetadata(const marshaler::JSONMarshaler&) override { return {}; }
  util::Error SendOrchestratorMetadata(std::vector<schema::MessageBody>, std::string, std::string, int) override {
    return {};
  }
  util::Error SendProcessesMetadata(std::string) override { return {}; }
  util::Error SendSeries(metrics::Series) override { return {}; }
  util::Error SendServiceChecks(metrics::ServiceChecks) override { return {}; }
  util::Error SendSketch(metrics::SketchSeriesList) override { return {}; }
};

}  // namespace kelvane::serializer::testutil
