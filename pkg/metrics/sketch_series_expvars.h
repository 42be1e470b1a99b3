// The counters of the sketch payload writer, published in the map
// "sketch_series" of the published variables: "ItemTooBig", "PayloadFull"
// and "UnexpectedItemDrops".
#pragma once

#include <memory>

#include "pkg/expvar/expvar.h"

namespace kelvane::metrics {

struct SketchSeriesExpvars {
  std::shared_ptr<expvar::Map> map;
  std::shared_ptr<expvar::Int> ItemTooBig;
  std::shared_ptr<expvar::Int> PayloadFull;
  std::shared_ptr<expvar::Int> UnexpectedItemDrops;
};

// The counters, published in the process-wide registry on first use.
const SketchSeriesExpvars& SketchSeriesVars();

}  // namespace kelvane::metrics
