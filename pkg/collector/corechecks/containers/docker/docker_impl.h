// The Docker check's record, its configuration and the engine seam the
// tests replace.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pkg/collector/corechecks/checkbase.h"
#include "pkg/collector/corechecks/containers/docker/capped_sender.h"
#include "pkg/collector/corechecks/containers/topology/topology.h"
#include "pkg/util/containers/filter.h"
#include "pkg/util/containers/model.h"
#include "pkg/util/docker/docker.h"
#include "pkg/util/docker/storage.h"
#include "pkg/util/docker/types.h"

namespace kelvane::collector::corechecks::containers::docker {

namespace du = ::kelvane::docker;
namespace ctr = ::kelvane::containers;

struct DockerConfig {
  bool CollectContainerSize = false;
  uint64_t CollectContainerSizeFreq = 5;
  bool CollectExitCodes = false;
  std::vector<int64_t> OkExitCodes;
  bool CollectImagesStats = false;
  bool CollectImageSize = false;
  bool CollectDiskStats = false;
  bool CollectVolumeCount = false;
  std::vector<std::string> Tags;
  bool CollectEvent = true;
  std::vector<std::string> FilteredEventType;
  std::map<std::string, double> CappedMetrics;
  bool CollectContainerTopology = true;

  // Sets the defaults, then decodes the YAML over them.
  util::Error Parse(const std::string& yaml);
};

// What a run asks of the engine. The production one is the Docker utility.
class Engine : public topology::ContainerUtil {
 public:
  // One listing (exited and excluded containers included, excluded flagged),
  // with the provider's figures for running ones; kept for GetContainers.
  virtual std::expected<std::vector<std::shared_ptr<ctr::Container>>, util::Error> ListContainers() = 0;
  virtual std::expected<std::vector<du::ImageSummary>, util::Error> Images(bool all) = 0;
  virtual std::expected<du::ContainerJSON, util::Error> InspectWithSize(const std::string& id) = 0;
  virtual std::expected<std::vector<du::StorageStats>, util::Error> GetStorageStats() = 0;
  virtual std::expected<std::pair<size_t, size_t>, util::Error> CountVolumes() = 0;
  virtual du::DockerUtil::LatestEvents LatestContainerEvents(util::Time since,
                                                             std::shared_ptr<const ctr::Filter> filter) = 0;
};
// The engine of the process-wide Docker utility, or its retrier's error.
using EngineGetter = std::function<std::expected<std::shared_ptr<Engine>, util::Error>()>;
std::expected<std::shared_ptr<Engine>, util::Error> UtilEngine();

// The listed containers as topology records (exited ones included).
std::vector<topology::Container> ToTopologyContainers(const std::vector<std::shared_ptr<ctr::Container>>& listing);

struct containerPerImage {
  std::vector<std::string> tags;
  int64_t running = 0;
  int64_t stopped = 0;
};

struct dockerEventBundle {
  std::string imageName;
  std::vector<du::ContainerEventPtr> events;
  util::Time maxTimestamp{};
  std::map<std::string, int> countByAction;

  util::Error addEvent(const du::ContainerEventPtr& ev);
  std::expected<metrics::Event, util::Error> toZephrelEvent(const std::string& hostname) const;
};

std::map<std::string, dockerEventBundle> aggregateEvents(const std::vector<du::ContainerEventPtr>& events,
                                                         const std::vector<std::string>& filteredActions);
bool matchFilter(const std::string& action, const std::vector<std::string>& list);
std::string formatStringIntMap(const std::map<std::string, int>& m);
void reportContainerRestart(const std::vector<du::ContainerEventPtr>& events, aggregator::Sender& sender);
void updateContainerRunningCount(std::map<std::string, containerPerImage>& counts, const ctr::Container& c);

class DockerCheck final : public CheckBase {
 public:
  explicit DockerCheck(EngineGetter engine = UtilEngine);

  util::Error Configure(const integration::Data& instance, const integration::Data& initConfig,
                        const std::string& source) override;
  util::Error Run() override;

  std::expected<std::shared_ptr<aggregator::Sender>, util::Error> GetSender();

  // Tests.
  const DockerConfig& instance() const { return instance_; }
  util::Time lastEventTime() const { return lastEventTime_; }
  void SetHostnameForTest(std::string h) { dockerHostname_ = std::move(h); }
  void SetTopologyCollectorForTest(topology::ContainerTopologyCollector c) { topologyCollector_ = std::move(c); }
  const std::set<int64_t>& okExitCodes() const { return okExitCodes_; }

 private:
  void reportCPUMetrics(const ctr::ContainerCPUStats& cpu, const ctr::ContainerLimits& limits, int64_t startTime,
                        const std::vector<std::string>& tags, aggregator::Sender& sender);
  void reportMemoryMetrics(const ctr::ContainerMemStats& mem, const ctr::ContainerLimits& limits,
                           const std::vector<std::string>& tags, aggregator::Sender& sender);
  void reportIOMetrics(const ctr::ContainerIOStats& io, const std::vector<std::string>& tags,
                       aggregator::Sender& sender);
  void reportContainer(Engine& engine, const ctr::Container& c, bool sizeRun,
                       std::map<std::string, std::vector<std::string>>& imageTags, aggregator::Sender& sender);
  util::Error countAndWeightImages(aggregator::Sender& sender,
                                   const std::map<std::string, std::vector<std::string>>& imageTags, Engine& engine);
  void collectEvents(Engine& engine, aggregator::Sender& sender);
  std::expected<std::vector<du::ContainerEventPtr>, util::Error> retrieveEvents(Engine& engine);
  void reportEvents(const std::vector<du::ContainerEventPtr>& events, aggregator::Sender& sender);
  void reportExitCodes(const std::vector<du::ContainerEventPtr>& events, aggregator::Sender& sender);
  void reportDiskStats(Engine& engine, aggregator::Sender& sender);
  void reportVolumes(Engine& engine, aggregator::Sender& sender);
  void setOkExitCodes();

  EngineGetter engine_;
  DockerConfig instance_;
  util::Time lastEventTime_{};
  std::string dockerHostname_;
  std::shared_ptr<cappedSender> cappedSender_;
  uint64_t collectContainerSizeCounter_ = 0;
  std::shared_ptr<const ctr::Filter> containerFilter_;
  std::set<int64_t> okExitCodes_;
  topology::ContainerTopologyCollector topologyCollector_;
};

}  // namespace kelvane::collector::corechecks::containers::docker
