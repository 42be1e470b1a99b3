// Reads the histogram aggregates and percentiles every new histogram
// sampler gets from the configuration (`histogram_aggregates`,
// `histogram_percentiles`). The aggregator calls it once at start; until
// then histograms use the registered defaults ("max", "median", "avg",
// "count" and 0.95).
#pragma once

namespace kelvane::config {
class Config;
}

namespace kelvane::aggregator {

// A `histogram_percentiles` value that is no list of texts or numbers logs
// "Could not Unmarshal histogram configuration: %s" and leaves histograms
// without percentiles; bad entries are skipped with their own message.
void InitHistogramConfig(const config::Config& cfg);

}  // namespace kelvane::aggregator
