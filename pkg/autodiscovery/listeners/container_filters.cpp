/*
 * Builds the three container filters from the configuration and picks one of them by type name for
 * each query.
 */
#include "pkg/autodiscovery/listeners/container_filters.h"

#include "pkg/util/containers/filter.h"

namespace kelvane::listeners {

bool ContainerFilters::IsExcluded(std::string_view filterType, std::string_view name, std::string_view image,
                                  std::string_view ns) const {
  // Stays null for an unknown type, which the return below turns into "not excluded", just like a
  // filter that was never set.
  const containers::Filter* f = nullptr;
  if (filterType == containers::GlobalFilter) {
    f = global.get();
  } else if (filterType == containers::MetricsFilter) {
    f = metrics.get();
  } else if (filterType == containers::LogsFilter) {
    f = logs.get();
  }
  return f && f->IsExcluded(name, image, ns);
}

std::expected<ContainerFilters, util::Error> NewContainerFilters() {
  ContainerFilters out;
  // Each slot points into out, so a filter lands directly in its field; on an error the partly
  // filled struct is dropped.
  for (auto [type, slot] :
       {std::pair{containers::GlobalFilter, &out.global}, std::pair{containers::MetricsFilter, &out.metrics},
        std::pair{containers::LogsFilter, &out.logs}}) {
    containers::FilterResult r = containers::NewAutodiscoveryFilter(type);
    if (r.err) return std::unexpected(r.err);
    *slot = r.filter;
  }
  return out;
}

}  // namespace kelvane::listeners
