// The three container filters of a container-based listener: global (no
// service at all), metrics and logs (the service's HasFilter answers).
//
//   auto f = listeners::NewContainerFilters();    // a bad pattern fails the listener
//   if (f->IsExcluded("GlobalFilter", name, image, ns)) ...
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "pkg/util/error.h"

namespace kelvane::containers {
class Filter;
}

namespace kelvane::listeners {

struct ContainerFilters {
  std::shared_ptr<const containers::Filter> global, metrics, logs;

  // False for a type other than "GlobalFilter", "MetricsFilter" and
  // "LogsFilter", and for a filter that is not set.
  bool IsExcluded(std::string_view filterType, std::string_view name, std::string_view image,
                  std::string_view ns) const;
};

// Built from the configuration in the order global, metrics, logs; the
// first that does not build fails the whole.
std::expected<ContainerFilters, util::Error> NewContainerFilters();

}  // namespace kelvane::listeners
