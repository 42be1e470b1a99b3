// Test hook of the spare series lists (pkg/metrics/series.h: RecycleSeries,
// SeriesWithRoom): a test starts from none, whatever other tests gave back.
//
//   metrics::internal::ForgetSpareSeriesForTest();
#pragma once

namespace kelvane::metrics::internal {

void ForgetSpareSeriesForTest();

}  // namespace kelvane::metrics::internal
