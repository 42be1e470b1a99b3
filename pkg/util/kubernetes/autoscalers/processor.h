// The external metrics processor: the values each autoscaler needs, one
// query per distinct metric, sent in chunks (at most 35 queries and less
// than 7000 characters of escaped query text each, all chunks at once),
// and the point chosen from each answer written back, valid or not.
//
//   auto client = autoscalers::NewZephrelClient();         // keys and endpoint from the settings
//   autoscalers::Processor p(*client);
//   auto values = p.ProcessEMList(autoscalers::InspectHPA(hpa));
//   values = p.UpdateExternalMetrics(values);               // value key -> updated value
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/fleetward/custommetrics/types.h"
#include "pkg/util/error.h"
#include "pkg/util/kubernetes/autoscalers/types.h"

namespace kelvane::autoscalers {

using custommetrics::ExternalMetricValue;

struct Point {
  double Value = 0;
  int64_t Timestamp = 0;  // Unix seconds
  bool Valid = false;
  bool operator==(const Point&) const = default;
};

// The last rate-limit headers of the query service for one path.
struct RateLimit {
  std::string Limit, Period, Reset, Remaining;
};

// One series of a query answer.
struct Series {
  std::optional<std::string> Metric;
  std::string Scope;
  std::string Expression;
  std::optional<int64_t> QueryIndex;
  // (timestamp in milliseconds, value); the value may be absent.
  std::vector<std::pair<double, std::optional<double>>> Points;
};

class ZephrelClient {
 public:
  virtual ~ZephrelClient() = default;
  virtual std::map<std::string, RateLimit> GetRateLimitStats() = 0;
  virtual std::expected<std::vector<Series>, util::Error> QueryMetrics(int64_t from, int64_t to,
                                                                       const std::string& query) = 0;
};

// "missing the api/viz key pair to query Zephrel" without keys.
std::expected<std::shared_ptr<ZephrelClient>, util::Error> NewZephrelClient();

using ValueMap = std::map<std::string, ExternalMetricValue>;
using PointMap = std::map<std::string, Point>;

// The points of a query by query text, and the errors met on the way: the
// points hold what was answered even when `err` is set.
struct [[nodiscard]] QueryResult {
  PointMap points;
  util::Error err;
};

class ProcessorInterface {
 public:
  virtual ~ProcessorInterface() = default;
  virtual ValueMap ProcessEMList(const std::vector<ExternalMetricValue>& emList) = 0;
  // The points by query text, and the errors of the chunks combined.
  virtual QueryResult QueryExternalMetric(const std::vector<std::string>& queries) = 0;
  virtual ValueMap UpdateExternalMetrics(const ValueMap& emList) = 0;
};

class Processor final : public ProcessorInterface {
 public:
  // `now` gives Unix seconds (the system clock unless given).
  explicit Processor(std::shared_ptr<ZephrelClient> client, std::function<int64_t()> now = {});

  ValueMap ProcessEMList(const std::vector<ExternalMetricValue>& emList) override;
  QueryResult QueryExternalMetric(const std::vector<std::string>& queries) override;
  ValueMap UpdateExternalMetrics(const ValueMap& emList) override;
  ValueMap ProcessHPAs(const HorizontalPodAutoscaler& hpa);
  ValueMap ProcessBPAs(const BrimlinePodAutoscaler& bpa);

  std::chrono::seconds externalMaxAge() const { return externalMaxAge_; }

  // One chunk's request (exposed for the tests).
  QueryResult queryZephrelExternal(const std::vector<std::string>& chunk, int64_t bucketSize);
  util::Error updateRateLimitingMetrics();

 private:
  ValueMap invalidate(const ValueMap& emList);

  std::chrono::seconds externalMaxAge_;
  std::shared_ptr<ZephrelClient> zephrelClient_;
  std::function<int64_t()> now_;
};

inline std::shared_ptr<Processor> NewProcessor(std::shared_ptr<ZephrelClient> client) {
  return std::make_shared<Processor>(std::move(client));
}

std::vector<ExternalMetricValue> InspectHPA(const HorizontalPodAutoscaler& hpa);
std::vector<ExternalMetricValue> InspectBPA(const BrimlinePodAutoscaler& bpa);
bool IsValidMetricName(std::string_view name);
// The stored values that none of the autoscalers needs any more, in stored order.
std::vector<ExternalMetricValue> DiffExternalMetrics(const std::vector<HorizontalPodAutoscaler>& hpas,
                                                     const std::vector<BrimlinePodAutoscaler>& bpas,
                                                     const std::vector<ExternalMetricValue>& stored);

// avg:m{a:1,b:2}.rollup(30), avg:m{*}.rollup(30) without labels.
std::string getKey(const std::string& name, const custommetrics::LabelMap& labels, const std::string& aggregator,
                   int64_t rollup);
// The text of a URL query component: space as "+", reserved bytes as %XX.
std::string QueryEscape(std::string_view s);
// Whether a chunk of `numQueries` queries and `length` characters is full;
// an error when one query alone is too long.
[[nodiscard]] std::expected<bool, util::Error> isURLBeyondLimits(size_t length, int numQueries);
std::vector<std::vector<std::string>> makeChunks(const std::vector<std::string>& queries);
// Several errors as one (none when the list is empty).
util::Error CombineErrors(const std::vector<util::Error>& errs);

// The package's start-up step: the seven telemetry metrics.
void RegisterTelemetry();

}  // namespace kelvane::autoscalers
