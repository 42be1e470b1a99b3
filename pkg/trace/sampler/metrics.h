// Where the samplers send their internal metrics: the program's internal
// metrics client, or nothing. A null pointer means no client is configured:
// nothing is sent, and counters are reset all the same.
//
//   class MyClient : public sampler::MetricsClient { ... };
//   sampler::Options opts; opts.metrics = &client;
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::trace::sampler {

class MetricsClient {
 public:
  virtual ~MetricsClient() = default;
  virtual void Count(std::string_view name, int64_t value, const std::vector<std::string>& tags, double rate) = 0;
  virtual void Gauge(std::string_view name, double value, const std::vector<std::string>& tags, double rate) = 0;
};

}  // namespace kelvane::trace::sampler
