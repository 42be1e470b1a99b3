/*
 * Reads the histogram aggregates and percentiles from the configuration, brings the percentiles to
 * a list of texts, and hands both over in one SetHistogramConfig call, even when the percentiles
 * can't be read.
 */
#include "pkg/aggregator/histogram_config.h"

#include <expected>
#include <string>
#include <vector>

#include "pkg/config/config.h"
#include "pkg/metrics/samplers.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::aggregator {

namespace {

std::expected<std::vector<std::string>, util::Error> Texts(const cascara::Value& v) {
  auto scalar = [](const cascara::Value& e) -> std::expected<std::string, util::Error> {
    switch (e.kind()) {
      case cascara::Value::Kind::String:
      case cascara::Value::Kind::Int:
      case cascara::Value::Kind::Uint:
      case cascara::Value::Kind::Float:
        return e.String();
      default:
        return std::unexpected(util::Errorf("'percentiles[]' expected type 'string', got %s", e.TypeName()));
    }
  };
  // Only an unset value gets the default; an empty list stays empty.
  if (v.IsNone()) return std::vector<std::string>{"0.95"};
  if (const auto* list = v.strings()) return *list;
  std::vector<std::string> out;
  if (const auto* list = v.list()) {
    for (const auto& e : *list) {
      auto t = scalar(e);
      // One bad element fails the whole list, the good ones before it included.
      if (!t) return std::unexpected(t.error());
      out.push_back(std::move(*t));
    }
    return out;
  }
  // A lone scalar counts as a list of one: the string 0.9 gives {"0.9"}.
  auto t = scalar(v);
  // The scalar's error is worded for an element, so one about the whole setting replaces it.
  if (!t) return std::unexpected(util::Errorf("'percentiles' expected a list, got %s", v.TypeName()));
  out.push_back(std::move(*t));
  return out;
}

}  // namespace

void InitHistogramConfig(const config::Config& cfg) {
  std::vector<std::string> aggregates = cfg.Get("histogram_aggregates").IsNone()
                                            ? metrics::DefaultHistogramAggregates()
                                            : cfg.GetStringSlice("histogram_aggregates");
  auto percentiles = Texts(cfg.Get("histogram_percentiles"));
  if (!percentiles) {
    log::Errorf("Could not Unmarshal histogram configuration: %s", percentiles.error());
    // The aggregates still take effect; the percentiles become empty, not the 0.95 of an unset
    // value.
    metrics::SetHistogramConfig(std::move(aggregates), {});
    return;
  }
  metrics::SetHistogramConfig(std::move(aggregates), *percentiles);
}

}  // namespace kelvane::aggregator
