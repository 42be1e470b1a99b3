#include "pkg/collector/corechecks/containers/docker/docker.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <set>

#include "pkg/aggregator/sender.h"
#include "pkg/collector/corechecks/containers/docker/docker_impl.h"
#include "pkg/collector/corechecks/containers/topology/fields.h"
#include "pkg/tagger/tagger.h"
#include "pkg/util/containers/containers.h"
#include "pkg/util/docker/images.h"
#include "pkg/util/docker/listing.h"
#include "pkg/util/hostname/hostname.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/yaml.h"

namespace kelvane::collector::corechecks::containers::docker {

namespace {

using metrics::ServiceCheckStatus;
constexpr const char* kServiceUp = "docker.service_up";
constexpr uint64_t kTwoPow60 = 1152921504606846976ull;

double D(uint64_t v) { return static_cast<double>(v); }

int64_t UnixSeconds(util::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The Docker utility as the check's engine for one run: its listing is kept
// for the topology of the same run.
class UtilEngineImpl final : public Engine {
 public:
  explicit UtilEngineImpl(du::DockerUtil* util) : du_(util) {}

  std::expected<std::vector<std::shared_ptr<ctr::Container>>, util::Error> ListContainers() override {
    auto list = du::ListContainers(*du_, util::Background(),
                                   du::ContainerListConfig{.IncludeExited = true, .FlagExcluded = true});
    listed_ = list.has_value();
    if (list) listing_ = *list;
    return list;
  }
  std::expected<std::vector<du::ImageSummary>, util::Error> Images(bool all) override {
    return du::Images(*du_, util::Background(), all);
  }
  std::expected<du::ContainerJSON, util::Error> InspectWithSize(const std::string& id) override {
    auto [ctx, cancel] = util::WithTimeout(util::Background(), du_->QueryTimeout());
    auto r = du_->Inspect(ctx, id, true);
    cancel();
    return r;
  }
  std::expected<std::vector<du::StorageStats>, util::Error> GetStorageStats() override {
    return du_->GetStorageStats(util::Background());
  }
  std::expected<std::pair<size_t, size_t>, util::Error> CountVolumes() override {
    return du::CountVolumes(*du_, util::Background());
  }
  du::DockerUtil::LatestEvents LatestContainerEvents(util::Time since,
                                                     std::shared_ptr<const ctr::Filter> filter) override {
    return du_->LatestContainerEvents(util::Background(), since, std::move(filter));
  }
  // The containers of this run's listing; without one, the utility's own.
  std::expected<std::vector<topology::Container>, util::Error> GetContainers(const util::Context& ctx) override {
    if (!listed_) return du_->GetContainers(ctx);
    return ToTopologyContainers(listing_);
  }

 private:
  du::DockerUtil* du_;
  std::vector<std::shared_ptr<ctr::Container>> listing_;
  bool listed_ = false;
};

std::vector<std::string> ContainerTags(const std::string& entity, ::kelvane::tagger::collectors::TagCardinality card,
                                       const std::string& id) {
  auto t = tagger::Tag(entity, card);
  if (!t) {
    (void)log::Errorf("Could not collect tags for container %s: %s", topology::ShortID(id), t.error());
    return {};
  }
  return std::move(*t);
}

std::vector<std::string> EventTags(const std::string& id) {
  auto t =
      tagger::Tag(id.empty() ? std::string() : "container_id://" + id, ::kelvane::tagger::collectors::HighCardinality);
  if (!t) {
    log::Debugf("no tags for %s: %s", id, t.error());
    return {};
  }
  return std::move(*t);
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::expected<std::shared_ptr<Engine>, util::Error> UtilEngine() {
  auto util = du::GetDockerUtil();
  if (!util) return std::unexpected(util.error());
  // One per run: the run's listing lives in it until the run's topology.
  return std::make_shared<UtilEngineImpl>(*util);
}

std::vector<topology::Container> ToTopologyContainers(const std::vector<std::shared_ptr<ctr::Container>>& listing) {
  std::vector<topology::Container> out;
  out.reserve(listing.size());
  for (const auto& e : listing) {
    if (!e) continue;
    topology::Container c;
    c.Name = e->Name;
    c.Runtime = "docker";
    c.ID = e->ID;
    c.Image = e->Image;
    c.State = e->State;
    for (const auto& m : e->Mounts) c.Mounts.push_back(topology::Mount{m.Destination, m.Type, m.Source, {}});
    out.push_back(std::move(c));
  }
  return out;
}

util::Error DockerConfig::Parse(const std::string& yaml) {
  CollectEvent = true;
  CollectContainerSizeFreq = 5;
  CollectContainerTopology = true;
  auto doc = util::ParseYaml(yaml);
  if (!doc) return doc.error();
  if (doc->IsNull()) return {};
  namespace f = topology::fields;
  util::Error first;
  auto keep = [&](util::Error e) {
    if (e && !first) first = std::move(e);
  };
  keep(f::ReadBool(*doc, "collect_container_size", &CollectContainerSize));
  keep(f::ReadUint(*doc, "collect_container_size_frequency", &CollectContainerSizeFreq));
  keep(f::ReadBool(*doc, "collect_exit_codes", &CollectExitCodes));
  keep(f::ReadInts(*doc, "ok_exit_codes", &OkExitCodes));
  keep(f::ReadBool(*doc, "collect_images_stats", &CollectImagesStats));
  keep(f::ReadBool(*doc, "collect_image_size", &CollectImageSize));
  keep(f::ReadBool(*doc, "collect_disk_stats", &CollectDiskStats));
  keep(f::ReadBool(*doc, "collect_volume_count", &CollectVolumeCount));
  keep(f::ReadTexts(*doc, "tags", &Tags));
  keep(f::ReadBool(*doc, "collect_events", &CollectEvent));
  keep(f::ReadTexts(*doc, "filtered_event_types", &FilteredEventType));
  keep(f::ReadFloatMap(*doc, "capped_metrics", &CappedMetrics));
  keep(f::ReadBool(*doc, "collect_container_topology", &CollectContainerTopology));
  return first;
}

DockerCheck::DockerCheck(EngineGetter engine)
    : CheckBase("docker"),
      engine_(std::move(engine)),
      topologyCollector_(topology::MakeContainerTopologyCollector("docker")) {}

util::Error DockerCheck::Configure(const integration::Data& instance, const integration::Data& /*initConfig*/,
                                   const std::string& source) {
  if (util::Error err = CommonConfigure(instance, source)) return err;
  if (util::Error err = instance_.Parse(instance.str())) log::Debugf("docker instance configuration: %s", err);
  if (instance_.FilteredEventType.empty())
    instance_.FilteredEventType = {"top", "exec_create", "exec_start", "exec_die"};
  if (instance_.CollectContainerSize && instance_.CollectContainerSizeFreq == 0) {
    Warnf("collect_container_size_frequency must be at least 1, using 1");
    instance_.CollectContainerSizeFreq = 1;
  }
  if (auto hn = hostname::GetHostnameData(util::Background())) {
    dockerHostname_ = hn->Hostname;
  } else {
    log::Warnf("Can't get hostname from docker, events will not have it: %w", hn.error());
  }
  if (auto f = ctr::GetSharedMetricFilter()) {
    containerFilter_ = *f;
  } else {
    log::Warnf("Can't get container include/exclude filter, no filtering will be applied: %w", f.error());
  }
  setOkExitCodes();
  return {};
}

void DockerCheck::setOkExitCodes() {
  okExitCodes_.clear();
  if (instance_.OkExitCodes.empty()) {
    okExitCodes_ = {0, 143};
    return;
  }
  okExitCodes_.insert(instance_.OkExitCodes.begin(), instance_.OkExitCodes.end());
}

std::expected<std::shared_ptr<aggregator::Sender>, util::Error> DockerCheck::GetSender() {
  auto s = aggregator::GetSender(ID());
  if (!s) return std::unexpected(s.error());
  if (instance_.CappedMetrics.empty()) return *s;
  if (!cappedSender_) {
    cappedSender_ = std::make_shared<cappedSender>(*s, instance_.CappedMetrics, util::Now());
  } else {
    cappedSender_->Refresh(*s, util::Now());
  }
  return cappedSender_;
}

void updateContainerRunningCount(std::map<std::string, containerPerImage>& counts, const ctr::Container& c) {
  std::vector<std::string> tags;
  if (!c.Excluded && c.State == "running") {
    auto t = tagger::Tag(c.EntityID, ::kelvane::tagger::collectors::LowCardinality);
    if (!t) {
      (void)log::Errorf("Could not collect tags for container %s: %s", topology::ShortID(c.ID), t.error());
      return;
    }
    tags = std::move(*t);
    std::sort(tags.begin(), tags.end());
  } else {
    auto parts = ctr::SplitImageName(c.Image);
    if (!parts) {
      (void)log::Errorf("Cannot split the image name %s: %v", c.Image, parts.error());
      return;
    }
    tags = {"docker_image:" + c.Image, "image_name:" + parts->longName, "image_tag:" + parts->tag,
            "short_image:" + parts->shortName};
  }
  std::string key;
  for (size_t i = 0; i < tags.size(); ++i) key += (i ? "|" : "") + tags[i];
  auto [it, fresh] = counts.try_emplace(key);
  if (fresh) it->second.tags = tags;
  if (c.State == "running") it->second.running++;
  if (c.State == "exited") it->second.stopped++;
}

void DockerCheck::reportCPUMetrics(const ctr::ContainerCPUStats& cpu, const ctr::ContainerLimits& limits,
                                   int64_t startTime, const std::vector<std::string>& tags, aggregator::Sender& s) {
  if (cpu.System != -1) s.Rate("docker.cpu.system", cpu.System, "", tags);
  if (cpu.User != -1) s.Rate("docker.cpu.user", cpu.User, "", tags);
  if (cpu.UsageTotal != -1) s.Rate("docker.cpu.usage", cpu.UsageTotal, "", tags);
  if (cpu.Shares != 0) s.Gauge("docker.cpu.shares", cpu.Shares, "", tags);
  s.Rate("docker.cpu.throttled", D(cpu.NrThrottled), "", tags);
  s.Rate("docker.cpu.throttled.time", cpu.ThrottledTime, "", tags);
  if (cpu.ThreadCount != 0) s.Gauge("docker.thread.count", D(cpu.ThreadCount), "", tags);
  // The sample's time with its fraction: whole seconds would make the rate
  // of a 5 s interval step between 40, 50 and 60 for a limit of 50.
  const double elapsed =
      std::chrono::duration<double>(cpu.Timestsamp.time_since_epoch()).count() - static_cast<double>(startTime);
  if (limits.CPULimit > 0 && elapsed > 0 && cpu.Timestsamp != util::Time{}) {
    s.Rate("docker.cpu.limit", (limits.CPULimit / 100) * (elapsed * 100), "", tags);
  }
}

void DockerCheck::reportMemoryMetrics(const ctr::ContainerMemStats& m, const ctr::ContainerLimits& limits,
                                      const std::vector<std::string>& tags, aggregator::Sender& s) {
  s.Gauge("docker.mem.cache", D(m.Cache), "", tags);
  s.Gauge("docker.mem.rss", D(m.RSS), "", tags);
  if (m.SwapPresent) s.Gauge("docker.mem.swap", D(m.Swap), "", tags);
  if (m.HierarchicalMemoryLimit > 0 && m.HierarchicalMemoryLimit < kTwoPow60) {
    s.Gauge("docker.mem.limit", D(m.HierarchicalMemoryLimit), "", tags);
    s.Gauge("docker.mem.in_use", D(m.RSS) / D(m.HierarchicalMemoryLimit), "", tags);
  } else if (limits.MemLimit != 0 && m.CommitBytes != 0) {
    s.Gauge("docker.mem.limit", D(limits.MemLimit), "", tags);
    s.Gauge("docker.mem.in_use", D(m.CommitBytes) / D(limits.MemLimit), "", tags);
  }
  s.Gauge("docker.mem.failed_count", D(m.MemFailCnt), "", tags);
  if (m.HierarchicalMemSWLimit > 0 && m.HierarchicalMemSWLimit < kTwoPow60) {
    s.Gauge("docker.mem.sw_limit", D(m.HierarchicalMemSWLimit), "", tags);
    s.Gauge("docker.mem.sw_in_use", (D(m.Swap) + D(m.RSS)) / D(m.HierarchicalMemSWLimit), "", tags);
  }
  s.Gauge("docker.kmem.usage", D(m.KernMemUsage), "", tags);
  if (m.SoftMemLimit > 0 && m.SoftMemLimit < kTwoPow60) s.Gauge("docker.mem.soft_limit", D(m.SoftMemLimit), "", tags);
  if (m.PrivateWorkingSet != 0) s.Gauge("docker.mem.private_working_set", D(m.PrivateWorkingSet), "", tags);
  if (m.CommitBytes != 0) s.Gauge("docker.mem.commit_bytes", D(m.CommitBytes), "", tags);
  if (m.CommitPeakBytes != 0) s.Gauge("docker.mem.commit_peak_bytes", D(m.CommitPeakBytes), "", tags);
}

void DockerCheck::reportIOMetrics(const ctr::ContainerIOStats& io, const std::vector<std::string>& tags,
                                  aggregator::Sender& s) {
  auto one = [&](const char* name, const std::map<std::string, uint64_t>& perDevice, uint64_t total) {
    if (perDevice.empty()) {
      s.Rate(name, D(total), "", tags);
      return;
    }
    for (const auto& [dev, v] : perDevice) {
      std::vector<std::string> t = tags;
      t.push_back("device:" + dev);
      t.push_back("device_name:" + dev);
      s.Rate(name, D(v), "", t);
    }
  };
  one("docker.io.read_bytes", io.DeviceReadBytes, io.ReadBytes);
  one("docker.io.write_bytes", io.DeviceWriteBytes, io.WriteBytes);
  one("docker.io.read_operations", io.DeviceReadOperations, io.ReadOperations);
  one("docker.io.write_operations", io.DeviceWriteOperations, io.WriteOperations);
  // A count that could not be taken is no figure, not a 0.
  if (io.OpenFilesCounted) s.Gauge("docker.container.open_fds", D(io.OpenFiles), "", tags);
}

void DockerCheck::reportContainer(Engine& engine, const ctr::Container& c, bool sizeRun,
                                  std::map<std::string, std::vector<std::string>>& imageTags, aggregator::Sender& s) {
  const std::string sid = topology::ShortID(c.ID);
  std::vector<std::string> tags = ContainerTags(c.EntityID, ::kelvane::tagger::collectors::HighCardinality, c.ID);
  for (const auto& t : tags) {
    if (t.starts_with("image_name:") || t.starts_with("image_tag:")) imageTags[c.ImageID].push_back(t);
  }
  if (c.StartedAt != 0) {
    const int64_t uptime = UnixSeconds(util::Now()) - c.StartedAt;
    if (uptime > 0) s.Gauge("docker.uptime", static_cast<double>(uptime), "", tags);
  }
  if (c.CPU) {
    reportCPUMetrics(*c.CPU, c.Limits, c.StartedAt, tags, s);
  } else {
    log::Debugf("Empty CPU metrics for container %s", sid);
  }
  if (c.Memory) {
    reportMemoryMetrics(*c.Memory, c.Limits, tags, s);
  } else {
    log::Debugf("Empty memory metrics for container %s", sid);
  }
  if (c.IO) {
    reportIOMetrics(*c.IO, tags, s);
  } else {
    log::Debugf("Empty IO metrics for container %s", sid);
  }
  if (c.Limits.ThreadLimit != 0) s.Gauge("docker.thread.limit", D(c.Limits.ThreadLimit), "", tags);
  if (!c.Network.Interfaces.empty()) {
    for (const auto& i : c.Network.Interfaces) {
      if (!i || i->NetworkName.empty()) {
        log::Debugf("Ignore network stat with empty name for container %s", sid);
        continue;
      }
      std::vector<std::string> t = tags;
      t.push_back("docker_network:" + i->NetworkName);
      s.Rate("docker.net.bytes_sent", D(i->BytesSent), "", t);
      s.Rate("docker.net.bytes_rcvd", D(i->BytesRcvd), "", t);
    }
  } else {
    log::Debugf("Empty network metrics for container %s", sid);
  }
  if (sizeRun) {
    auto info = engine.InspectWithSize(c.ID);
    if (!info) {
      (void)log::Errorf("Failed to inspect container %s - %s", sid, info.error());
    } else if (info->SizeRootFs == 0) {
      log::Warnf("Docker inspect did not return the container size: %s", sid);
    } else {
      s.Gauge("docker.container.size_rw", static_cast<double>(info->SizeRw), "", tags);
      s.Gauge("docker.container.size_rootfs", static_cast<double>(info->SizeRootFs), "", tags);
    }
  }
}

util::Error DockerCheck::countAndWeightImages(aggregator::Sender& s,
                                              const std::map<std::string, std::vector<std::string>>& imageTags,
                                              Engine& engine) {
  if (!instance_.CollectImagesStats) return {};
  auto active = engine.Images(false);
  if (!active) return active.error();
  auto all = engine.Images(true);
  if (!all) return all.error();
  if (instance_.CollectImageSize) {
    for (const auto& img : *active) {
      auto it = imageTags.find(img.ID);
      if (it == imageTags.end()) {
        log::Tracef("Skipping image %s, no repo tags", img.ID);
        continue;
      }
      s.Gauge("docker.image.virtual_size", static_cast<double>(img.VirtualSize), "", it->second);
      s.Gauge("docker.image.size", static_cast<double>(img.Size), "", it->second);
    }
  }
  s.Gauge("docker.images.available", static_cast<double>(active->size()), "", {});
  s.Gauge("docker.images.intermediate", static_cast<double>(all->size()) - static_cast<double>(active->size()), "", {});
  return {};
}

void DockerCheck::reportDiskStats(Engine& engine, aggregator::Sender& s) {
  auto stats = engine.GetStorageStats();
  if (!stats) {
    Warnf("Error collecting disk stats: %s", stats.error());
    return;
  }
  for (const auto& st : *stats) {
    if (st.Name != "data" && st.Name != "metadata") {
      log::Debugf("Ignoring unknown disk stats: %s", st.Name);
      continue;
    }
    if (st.Free) s.Gauge(util::Sprintf("docker.%s.free", st.Name), D(*st.Free), "", {});
    if (st.Used) s.Gauge(util::Sprintf("docker.%s.used", st.Name), D(*st.Used), "", {});
    if (st.Total) s.Gauge(util::Sprintf("docker.%s.total", st.Name), D(*st.Total), "", {});
    const double pct = st.GetPercentUsed();
    if (!std::isnan(pct)) s.Gauge(util::Sprintf("docker.%s.percent", st.Name), pct, "", {});
  }
}

void DockerCheck::reportVolumes(Engine& engine, aggregator::Sender& s) {
  auto counts = engine.CountVolumes();
  if (!counts) {
    Warnf("Error collecting volume stats: %s", counts.error());
    return;
  }
  s.Gauge("docker.volume.count", static_cast<double>(counts->first), "", {"volume_state:attached"});
  s.Gauge("docker.volume.count", static_cast<double>(counts->second), "", {"volume_state:dangling"});
}

util::Error DockerCheck::Run() {
  auto sender = GetSender();
  if (!sender) return sender.error();
  aggregator::Sender& s = **sender;
  auto engine = engine_();
  if (!engine) {
    s.ServiceCheck(kServiceUp, ServiceCheckStatus::Critical, "", {}, engine.error().message());
    Warnf("Error initialising check: %s", engine.error());
    return engine.error();
  }
  Engine& eng = **engine;
  auto list = eng.ListContainers();
  if (!list) {
    s.ServiceCheck(kServiceUp, ServiceCheckStatus::Critical, "", {}, list.error().message());
    Warnf("Error collecting containers: %s", list.error());
    return list.error();
  }
  const bool sizeRun = instance_.CollectContainerSize && collectContainerSizeCounter_ == 0;
  std::map<std::string, containerPerImage> counts;
  std::map<std::string, std::vector<std::string>> imageTags;
  for (const auto& c : *list) {
    if (!c) continue;
    updateContainerRunningCount(counts, *c);
    if (c->State != "running" || c->Excluded) continue;
    reportContainer(eng, *c, sizeRun, imageTags, s);
  }
  if (instance_.CollectContainerSize) {
    collectContainerSizeCounter_ =
        (collectContainerSizeCounter_ + 1) % std::max<uint64_t>(1, instance_.CollectContainerSizeFreq);
  }
  int64_t running = 0, stopped = 0;
  for (const auto& [key, e] : counts) {
    s.Gauge("docker.containers.running", static_cast<double>(e.running), "", e.tags);
    s.Gauge("docker.containers.stopped", static_cast<double>(e.stopped), "", e.tags);
    running += e.running;
    stopped += e.stopped;
  }
  s.Gauge("docker.containers.running.total", static_cast<double>(running), "", {});
  s.Gauge("docker.containers.stopped.total", static_cast<double>(stopped), "", {});

  if (util::Error err = countAndWeightImages(s, imageTags, eng)) {
    (void)log::Error(err.message());
    s.ServiceCheck(kServiceUp, ServiceCheckStatus::Critical, "", {}, err.message());
    Warnf("Error collecting images: %s", err);
    // The run ends without a commit: what it submitted is not sent.
    return err;
  }
  s.ServiceCheck(kServiceUp, ServiceCheckStatus::OK, "", {}, "");
  if (instance_.CollectEvent || instance_.CollectExitCodes) collectEvents(eng, s);
  if (instance_.CollectDiskStats) reportDiskStats(eng, s);
  if (instance_.CollectVolumeCount) reportVolumes(eng, s);
  if (instance_.CollectContainerTopology) {
    if (util::Error err = topologyCollector_.BuildContainerTopology(eng)) {
      s.ServiceCheck(kServiceUp, ServiceCheckStatus::Critical, "", {}, err.message());
      (void)log::Errorf("Could not collect container topology: %s", err);
      return err;
    }
  }
  s.Commit();
  return {};
}

// ---- Events and exit codes -------------------------------------------------

bool matchFilter(const std::string& action, const std::vector<std::string>& list) {
  return std::find(list.begin(), list.end(), action) != list.end();
}

std::string formatStringIntMap(const std::map<std::string, int>& m) {
  std::string out;
  for (const auto& [k, v] : m) {
    if (!out.empty()) out += ' ';
    out += util::Sprintf("%d %s", v, k);
  }
  return out;
}

util::Error dockerEventBundle::addEvent(const du::ContainerEventPtr& ev) {
  if (ev->ImageName != imageName) {
    return util::Errorf("mismatching image name: %s != %s", ev->ImageName, imageName);
  }
  events.push_back(ev);
  if (ev->Timestamp > maxTimestamp) maxTimestamp = ev->Timestamp;
  countByAction[ev->Action]++;
  return {};
}

std::expected<metrics::Event, util::Error> dockerEventBundle::toZephrelEvent(const std::string& hostname) const {
  if (events.empty()) return std::unexpected(util::Error("no event to export"));
  metrics::Event e;
  e.Title = util::Sprintf("%s %s on %s", imageName, formatStringIntMap(countByAction), hostname);
  std::vector<std::string> lines{"%%% ", e.Title, "```"};
  for (const auto& ev : events) lines.push_back(util::Sprintf("%s\t%s", Upper(ev->Action), ev->ContainerName));
  lines.push_back("```");
  lines.push_back(" %%%");
  for (size_t i = 0; i < lines.size(); ++i) e.Text += (i ? "\n" : "") + lines[i];
  e.Ts = UnixSeconds(maxTimestamp);
  e.Priority = std::string(metrics::kEventPriorityNormal);
  e.Host = hostname;
  std::set<std::string> ids;
  for (const auto& ev : events) ids.insert(ev->ContainerID);
  for (const auto& id : ids) {
    for (auto& t : EventTags(id)) e.Tags.push_back(std::move(t));
  }
  auto count = [&](const char* a) {
    auto it = countByAction.find(a);
    return it == countByAction.end() ? 0 : it->second;
  };
  if (count("oom") + count("kill") > 0) e.AlertType = std::string(metrics::kEventAlertTypeError);
  e.AggregationKey = util::Sprintf("docker:%s", imageName);
  e.SourceTypeName = "docker";
  e.EventType = "docker";
  return e;
}

std::map<std::string, dockerEventBundle> aggregateEvents(const std::vector<du::ContainerEventPtr>& events,
                                                         const std::vector<std::string>& filteredActions) {
  std::map<std::string, dockerEventBundle> bundles;
  std::map<std::string, int> filtered;
  for (const auto& ev : events) {
    if (!ev) continue;
    if (matchFilter(ev->Action, filteredActions)) {
      filtered[ev->Action]++;
      continue;
    }
    auto [it, fresh] = bundles.try_emplace(ev->ImageName);
    if (fresh) it->second.imageName = ev->ImageName;
    (void)it->second.addEvent(ev);  // same image by construction
  }
  if (!filtered.empty()) log::Debugf("filtered out the following events: %s", formatStringIntMap(filtered));
  return bundles;
}

void reportContainerRestart(const std::vector<du::ContainerEventPtr>& events, aggregator::Sender& s) {
  for (const auto& ev : events) {
    if (!ev || ev->Action != "restart") continue;
    std::vector<std::string> tags = EventTags(ev->ContainerID);
    tags.push_back("event_name:docker.restart");
    s.ServiceCheck("docker.restart", ServiceCheckStatus::Warning, "", tags,
                   util::Sprintf("Container %s restarted", ev->ContainerName));
  }
}

std::expected<std::vector<du::ContainerEventPtr>, util::Error> DockerCheck::retrieveEvents(Engine& engine) {
  if (lastEventTime_ == util::Time{}) lastEventTime_ = util::Now() - std::chrono::seconds(60);
  auto r = engine.LatestContainerEvents(lastEventTime_, containerFilter_);
  if (r.err) return std::unexpected(r.err);
  if (r.latest != util::Time{}) lastEventTime_ = r.latest + std::chrono::nanoseconds(1);
  return std::move(r.events);
}

void DockerCheck::reportEvents(const std::vector<du::ContainerEventPtr>& events, aggregator::Sender& s) {
  reportContainerRestart(events, s);
  for (const auto& [image, bundle] : aggregateEvents(events, instance_.FilteredEventType)) {
    auto e = bundle.toZephrelEvent(dockerHostname_);
    if (!e) {
      log::Warnf("can't submit event: %s", e.error());
      continue;
    }
    s.Event(std::move(*e));
  }
}

void DockerCheck::reportExitCodes(const std::vector<du::ContainerEventPtr>& events, aggregator::Sender& s) {
  for (const auto& ev : events) {
    if (!ev || ev->Action != "die") continue;
    auto it = ev->Attributes.find("exitCode");
    if (it == ev->Attributes.end()) {
      log::Warnf("skipping event with no exit code: %s",
                 util::Sprintf("{%s %s %s %s}", ev->ContainerID, ev->ContainerName, ev->ImageName, ev->Action));
      continue;
    }
    const std::string& text = it->second;
    int64_t code = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), code);
    if (ec == std::errc::result_out_of_range ||
        (ec == std::errc() && p == text.data() + text.size() && (code > INT32_MAX || code < INT32_MIN))) {
      log::Warnf("skipping event with invalid exit code: %s",
                 util::Sprintf("parsing %q: value out of range", text));
      continue;
    }
    if (ec != std::errc() || p != text.data() + text.size() || text.empty()) {
      log::Warnf("skipping event with invalid exit code: %s",
                 util::Sprintf("parsing %q: invalid syntax", text));
      continue;
    }
    const auto status = okExitCodes_.contains(code) ? ServiceCheckStatus::OK : ServiceCheckStatus::Critical;
    std::vector<std::string> tags = EventTags(ev->ContainerID);
    tags.push_back("exit_code:" + text);
    s.ServiceCheck("docker.exit", status, "", tags,
                   util::Sprintf("Container %s exited with %d", ev->ContainerName, code));
  }
}

void DockerCheck::collectEvents(Engine& engine, aggregator::Sender& s) {
  auto events = retrieveEvents(engine);
  if (!events) {
    Warnf("Error collecting events: %s", events.error());
    return;
  }
  if (instance_.CollectEvent) reportEvents(*events, s);
  if (instance_.CollectExitCodes) reportExitCodes(*events, s);
}

check::CheckPtr DockerFactory() { return std::make_shared<DockerCheck>(); }

void Register() { RegisterCheck("docker", DockerFactory); }

}  // namespace kelvane::collector::corechecks::containers::docker
