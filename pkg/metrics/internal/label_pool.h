// Test hook of the series labels' pool (pkg/metrics/serie_texts.h:
// SerieLabel): how many texts it keeps, those no label holds any more
// included until they are purged.
//
//   EXPECT_LE(metrics::internal::LabelPoolSizeForTest(), 1024u);
#pragma once

#include <cstddef>

namespace kelvane::metrics::internal {

size_t LabelPoolSizeForTest();

}  // namespace kelvane::metrics::internal
