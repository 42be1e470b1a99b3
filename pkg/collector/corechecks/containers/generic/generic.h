// The built-in check "container": resource figures of every running
// container of the workload store, whatever its runtime, through the
// metrics provider's collector of that runtime, as container.* metrics in
// the provider's units (nanoseconds, bytes), each tagged with the tagger's
// tags and "runtime:<runtime>".
//
//   generic::Register();   // the catalog entry "container"
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/aggregator/sender.h"
#include "pkg/collector/check/check.h"
#include "pkg/util/containers/filter.h"
#include "pkg/util/containers/v2/metrics/provider/provider.h"
#include "pkg/workloadmeta/types.h"

namespace kelvane::collector::corechecks::containers::generic {

namespace wm = ::kelvane::workloadmeta;
namespace prov = ::kelvane::containers::provider;

class ContainerLister {
 public:
  virtual ~ContainerLister() = default;
  virtual std::expected<std::vector<std::shared_ptr<wm::Container>>, util::Error> List() = 0;
};
// The process-wide workload store's containers.
std::shared_ptr<ContainerLister> MetadataContainerLister();

class MetricsAdapter {
 public:
  virtual ~MetricsAdapter() = default;
  virtual std::pair<std::string, double> AdaptMetrics(const std::string& name, double value) { return {name, value}; }
  // Adds "runtime:<runtime>".
  virtual std::vector<std::string> AdaptTags(std::vector<std::string> tags, const wm::Container& c);
};

// Which collector serves a runtime.
using CollectorGetter = std::function<std::shared_ptr<prov::Collector>(const std::string& runtime)>;

class Processor {
 public:
  Processor(CollectorGetter collectors, std::shared_ptr<ContainerLister> lister,
            std::shared_ptr<MetricsAdapter> adapter, std::shared_ptr<const ::kelvane::containers::Filter> filter)
      : metricsProvider_(std::move(collectors)),
        ctrLister_(std::move(lister)),
        metricsAdapter_(std::move(adapter)),
        ctrFilter_(std::move(filter)) {}

  util::Error Run(aggregator::Sender& sender, util::Duration cacheValidity);

 private:
  void processContainer(aggregator::Sender& sender, const std::vector<std::string>& tags, const wm::Container& c,
                        const prov::ContainerStats& stats);
  void sendMetric(aggregator::Sender& sender, bool rate, const std::string& name, std::optional<double> value,
                  const std::vector<std::string>& tags);

  CollectorGetter metricsProvider_;
  std::shared_ptr<ContainerLister> ctrLister_;
  std::shared_ptr<MetricsAdapter> metricsAdapter_;
  std::shared_ptr<const ::kelvane::containers::Filter> ctrFilter_;
};

check::CheckPtr ContainerCheckFactory();
void Register();

}  // namespace kelvane::collector::corechecks::containers::generic
