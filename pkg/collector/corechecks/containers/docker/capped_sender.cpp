/*
 * Decides whether a capped rate is forwarded by comparing it with the last sample of the same
 * series. Rate finds that sample through RateKey and getPoint, and stores the new one whether it
 * forwards or drops. Samples live outside the object, so they carry over between instances.
 */
#include "pkg/collector/corechecks/containers/docker/capped_sender.h"

#include <algorithm>
#include <cmath>

#include "pkg/util/cache/cache.h"
#include "pkg/util/log/log.h"

namespace kelvane::collector::corechecks::containers::docker {

namespace {
constexpr util::Duration kPointLifetime = std::chrono::seconds(60);
}  // namespace

std::string RateKey(const std::string& metric, const std::string& host, const std::vector<std::string>& tags) {
  std::vector<std::string> sorted = tags;
  // Sorting a copy makes tag order irrelevant: {b, a} and {a, b} share one key.
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string_view> parts{"docker_rate_prev_value", metric, host};
  for (const auto& t : sorted) parts.push_back(t);
  return cache::BuildAgentKeyFromParts(parts);
}

std::optional<ratePoint> cappedSender::getPoint(const std::string& key) const {
  auto v = cache::SharedCache().Get(key);
  if (!v) return std::nullopt;
  // An entry of another type counts as no previous sample.
  if (const auto* p = std::any_cast<ratePoint>(&*v)) return *p;
  return std::nullopt;
}

void cappedSender::Rate(const std::string& metric, double value, const std::string& hostname,
                        const std::vector<std::string>& tags) {
  auto cap = rateCaps_.find(metric);
  if (cap == rateCaps_.end()) {
    sender_->Rate(metric, value, hostname, tags);
    return;
  }
  const std::string key = RateKey(metric, hostname, tags);
  if (auto prev = getPoint(key)) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timestamp_ - prev->time).count();
    const double delta = static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
    // With no time elapsed there is no rate to judge, so the value is forwarded.
    if (delta != 0) {
      const double rate = (value - prev->value) / delta;
      // With a cap of 1000, going from 500 to 20500 in 10 s gives 2000 and is dropped. A falling
      // value gives a negative rate, which passes a positive cap.
      if (rate >= cap->second || std::isnan(rate)) {
        log::Debugf(
            "Dropped latest value %.0f (raw sample: %.0f) of metric %s as it was above the cap for this metric.", rate,
            value, metric);
        cache::SharedCache().Set(key, ratePoint{value, timestamp_}, kPointLifetime);
        return;
      }
    }
  }
  cache::SharedCache().Set(key, ratePoint{value, timestamp_}, kPointLifetime);
  sender_->Rate(metric, value, hostname, tags);
}

}  // namespace kelvane::collector::corechecks::containers::docker
