// The payload forms of a list of service checks: the streamed JSON array
// (WriteHeader "[", one object per item, WriteFooter "]"), the same body
// in one piece (MarshalJSON), the console table (MarshalStrings) and
// cutting into smaller lists (SplitPayload). MarshalSplitCompress always
// fails: "ServiceChecks MarshalSplitCompress is not implemented".
//
//   auto m = metrics::NewServiceChecksMarshaler(std::move(checks));
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "pkg/metrics/list_payload.h"
#include "pkg/metrics/service_check.h"
#include "pkg/serializer/marshaler/marshaler.h"

namespace kelvane::metrics {

// The service checks payload; its format is in service_check_payload.cpp.
using ServiceChecksMarshaler = ListMarshaler<ServiceChecks>;
extern template class ListMarshaler<ServiceChecks>;

std::unique_ptr<ServiceChecksMarshaler> NewServiceChecksMarshaler(ServiceChecks checks);

// Cuts items into `times` pieces in order (fewer when the list is shorter),
// the last piece taking the rest. Shared by service checks and events.
template <class T>
std::vector<std::vector<T>> CutInOrder(const std::vector<T>& items, int times) {
  std::vector<std::vector<T>> pieces;
  if (items.empty()) return pieces;
  const size_t n = std::min(static_cast<size_t>(std::max(times, 1)), items.size());
  const size_t per = items.size() / n;
  for (size_t p = 0; p < n; ++p) {
    const size_t begin = p * per, end = p + 1 == n ? items.size() : begin + per;
    pieces.emplace_back(items.begin() + static_cast<ptrdiff_t>(begin), items.begin() + static_cast<ptrdiff_t>(end));
  }
  return pieces;
}

}  // namespace kelvane::metrics
