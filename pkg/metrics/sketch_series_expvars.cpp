/*
 * Builds and publishes the counters inside a static initializer, which C++ runs once even when
 * threads race on the first call. A failed publish is only logged, and the counters remain usable.
 */
#include "pkg/metrics/sketch_series_expvars.h"

#include "pkg/util/log/log.h"

namespace kelvane::metrics {

const SketchSeriesExpvars& SketchSeriesVars() {
  static const SketchSeriesExpvars vars = [] {
    SketchSeriesExpvars v{std::make_shared<expvar::Map>(), std::make_shared<expvar::Int>(),
                          std::make_shared<expvar::Int>(), std::make_shared<expvar::Int>()};
    v.map->Set("ItemTooBig", v.ItemTooBig);
    v.map->Set("PayloadFull", v.PayloadFull);
    v.map->Set("UnexpectedItemDrops", v.UnexpectedItemDrops);
    if (auto err = expvar::Publish("sketch_series", v.map)) log::Errorf("%s", err);
    return v;
  }();
  return vars;
}

}  // namespace kelvane::metrics
