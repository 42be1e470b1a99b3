/*
 * Sends CPU, memory, IO and process figures for the running containers of the metadata store,
 * whatever their runtime. Configure builds a Processor from a lister, a metrics adapter, the
 * shared filter and a function that finds a statistics collector by runtime, so it has to succeed
 * before Run. The Processor lists, filters and tags the containers, fetches their statistics and
 * turns them into rates and gauges, which pass through one helper that drops missing values. A
 * problem with one container is logged and skips that container; a failed listing ends the run
 * before anything is sent.
 */
#include "pkg/collector/corechecks/containers/generic/generic.h"

#include <map>

#include "pkg/collector/corechecks/checkbase.h"
#include "pkg/collector/corechecks/containers/topology/topology.h"
#include "pkg/tagger/tagger.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/yaml.h"
#include "pkg/workloadmeta/store.h"

namespace kelvane::collector::corechecks::containers::generic {

namespace {

class StoreLister final : public ContainerLister {
 public:
  std::expected<std::vector<std::shared_ptr<wm::Container>>, util::Error> List() override {
    return wm::GetGlobalStore().ListContainers();
  }
};

std::string ContainerText(const wm::Container& c) {
  return util::Sprintf("{%s %s %s %s}", c.ID, c.Name, c.Image.Name, c.Runtime);
}

class ContainerCheck final : public CheckBase {
 public:
  ContainerCheck() : CheckBase("container") {}

  // If the common settings or the filter fail, processor_ stays null on a new check and Run
  // reports that it is not configured.
  util::Error Configure(const integration::Data& instance, const integration::Data& /*initConfig*/,
                        const std::string& source) override {
    if (util::Error err = CommonConfigure(instance, source)) return err;
    auto filter = ::kelvane::containers::GetSharedMetricFilter();
    if (!filter) return filter.error();
    // The lambda asks the provider at lookup time, during a run, and not while the check is being
    // configured.
    processor_ = std::make_unique<Processor>(
        [](const std::string& runtime) { return prov::GetProvider().GetCollector(runtime); }, MetadataContainerLister(),
        std::make_shared<MetricsAdapter>(), *filter);
    auto doc = util::ParseYaml(instance.str());
    if (!doc) return doc.error();
    return {};
  }

  util::Error Run() override {
    auto s = aggregator::GetSender(ID());
    if (!s) return s.error();
    if (!processor_) return util::Error("the check is not configured");
    // Half the interval is the accepted age of cached statistics: with 15 seconds between runs it
    // is 7.5, so figures cached by the previous run are too old to be sent again.
    return processor_->Run(**s, Interval() / 2);
  }

 private:
  std::unique_ptr<Processor> processor_;
};

}  // namespace

std::shared_ptr<ContainerLister> MetadataContainerLister() { return std::make_shared<StoreLister>(); }

// Takes the list by value, so the runtime tag is added to a copy or to a list the caller has moved
// in.
std::vector<std::string> MetricsAdapter::AdaptTags(std::vector<std::string> tags, const wm::Container& c) {
  tags.push_back("runtime:" + c.Runtime);
  return tags;
}

util::Error Processor::Run(aggregator::Sender& sender, util::Duration cacheValidity) {
  auto list = ctrLister_->List();
  if (!list) {
    return util::Errorf("cannot list containers from metadata store, container metrics will be missing, err: %w",
                        list.error());
  }
  // Remembers the collector of each runtime for this run only. A failed lookup is not stored, so
  // it is repeated, with its warning, for each container of that runtime.
  std::map<std::string, std::shared_ptr<prov::Collector>> collectors;
  for (const auto& c : *list) {
    if (!c || !c->State.Running) continue;
    // A container without the label is filtered with an empty namespace. A null filter excludes
    // nothing.
    auto ns = c->Labels.find("io.kubernetes.pod.namespace");
    const std::string podNs = ns == c->Labels.end() ? std::string() : ns->second;
    if (ctrFilter_ && ctrFilter_->IsExcluded(c->Name, c->Image.Name, podNs)) {
      log::Tracef("Container excluded due to filter, name: %s - image: %s - namespace: %s", c->Name, c->Image.Name,
                  podNs);
      continue;
    }
    auto tags = tagger::Tag(c->ID.empty() ? std::string() : "container_id://" + c->ID,
                            ::kelvane::tagger::collectors::HighCardinality);
    if (!tags) {
      (void)log::Errorf("Could not collect tags for container %q, err: %w", topology::ShortID(c->ID), tags.error());
      continue;
    }
    std::vector<std::string> adapted = metricsAdapter_->AdaptTags(std::move(*tags), *c);
    std::shared_ptr<prov::Collector> collector;
    if (auto it = collectors.find(c->Runtime); it != collectors.end()) {
      collector = it->second;
    } else if ((collector = metricsProvider_(c->Runtime))) {
      collectors[c->Runtime] = collector;
    }
    if (!collector) {
      log::Warnf("Collector not found for container: %v, metrics will ne missing", ContainerText(*c));
      continue;
    }
    auto stats = collector->GetContainerStats(c->ID, cacheValidity);
    // Statistics can be absent in two ways, as an error or as a null pointer without one. Both
    // skip the container, and the log line needs a text for the second.
    if (!stats || !*stats) {
      log::Debugf("Container stats for: %v not available through collector %q, err: %w", ContainerText(*c),
                  collector->ID(), stats ? util::Error("no statistics") : stats.error());
      continue;
    }
    processContainer(sender, adapted, *c, **stats);
  }
  // One commit for the whole run. It is also reached when containers were skipped or there were
  // none.
  sender.Commit();
  return {};
}

// An empty value means "not measured" and sends nothing, which keeps it apart from a real 0. The
// adapter sees each name and value before they are sent and may change both.
void Processor::sendMetric(aggregator::Sender& sender, bool rate, const std::string& name, std::optional<double> value,
                           const std::vector<std::string>& tags) {
  if (!value) return;
  auto [n, v] = metricsAdapter_->AdaptMetrics(name, *value);
  if (rate) {
    sender.Rate(n, v, "", tags);
  } else {
    sender.Gauge(n, v, "", tags);
  }
}

void Processor::processContainer(aggregator::Sender& s, const std::vector<std::string>& tags, const wm::Container& c,
                                 const prov::ContainerStats& st) {
  constexpr bool kRate = true, kGauge = false;
  // An unset start time would count from the clock's epoch and give a huge uptime. A start that
  // lies in the future gives a negative one and is not sent.
  if (c.State.StartedAt != util::Time{}) {
    const double up = std::chrono::duration<double>(util::Now() - c.State.StartedAt).count();
    if (up > 0) sendMetric(s, kGauge, "container.uptime", up, tags);
  }
  if (st.CPU) {
    const auto& cpu = *st.CPU;
    sendMetric(s, kRate, "container.cpu.usage", cpu.Total, tags);
    sendMetric(s, kRate, "container.cpu.user", cpu.User, tags);
    sendMetric(s, kRate, "container.cpu.system", cpu.System, tags);
    sendMetric(s, kRate, "container.cpu.throttled", cpu.ThrottledTime, tags);
    sendMetric(s, kRate, "container.cpu.throttled.periods", cpu.ThrottledPeriods, tags);
    // The collectors' Limit is the CPU time usable since the container
    // started, which only grows: the gauge is the CPUs usable in the unit
    // of container.cpu.usage (nanoseconds per second). A limit given as a
    // percentage of one CPU and multiplied by 10^7 is the same figure.
    if (cpu.Limit && c.State.StartedAt != util::Time{}) {
      // Limit grew up to the moment the statistics were taken, so the elapsed time must end there
      // too. Measuring cached statistics against the present would make the limit too low.
      const util::Time at = st.Timestamp != util::Time{} ? st.Timestamp : util::Now();
      const double elapsed =
          static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(at - c.State.StartedAt).count());
      // Half a CPU over 100 seconds: 5e10 / 1e11 x 1e9 = 5e8, the same as 50 percent times 10^7.
      // The test for a positive time also prevents a division by zero.
      if (elapsed > 0) sendMetric(s, kGauge, "container.cpu.limit", *cpu.Limit / elapsed * 1e9, tags);
    }
  }
  if (st.Memory) {
    const auto& m = *st.Memory;
    sendMetric(s, kGauge, "container.memory.usage", m.UsageTotal, tags);
    sendMetric(s, kGauge, "container.memory.kernel", m.KernelMemory, tags);
    sendMetric(s, kGauge, "container.memory.limit", m.Limit, tags);
    sendMetric(s, kGauge, "container.memory.soft_limit", m.Softlimit, tags);
    sendMetric(s, kGauge, "container.memory.rss", m.RSS, tags);
    sendMetric(s, kGauge, "container.memory.cache", m.Cache, tags);
    sendMetric(s, kGauge, "container.memory.swap", m.Swap, tags);
    sendMetric(s, kGauge, "container.memory.oom_events", m.OOMEvents, tags);
    sendMetric(s, kGauge, "container.memory.working_set", m.PrivateWorkingSet, tags);
    sendMetric(s, kGauge, "container.memory.commit", m.CommitBytes, tags);
    sendMetric(s, kGauge, "container.memory.commit.peak", m.CommitPeakBytes, tags);
  }
  if (st.IO) {
    const auto& io = *st.IO;
    // Device figures replace the totals: sending both under one name would count the same bytes
    // twice in a sum.
    if (!io.Devices.empty()) {
      for (const auto& [dev, d] : io.Devices) {
        // A fresh copy per device, so device_name tags do not pile up from one device to the next.
        std::vector<std::string> t = tags;
        t.push_back("device_name:" + dev);
        sendMetric(s, kRate, "container.io.read", d.ReadBytes, t);
        sendMetric(s, kRate, "container.io.read.operations", d.ReadOperations, t);
        sendMetric(s, kRate, "container.io.write", d.WriteBytes, t);
        sendMetric(s, kRate, "container.io.write.operations", d.WriteOperations, t);
      }
    } else {
      sendMetric(s, kRate, "container.io.read", io.ReadBytes, tags);
      sendMetric(s, kRate, "container.io.read.operations", io.ReadOperations, tags);
      sendMetric(s, kRate, "container.io.write", io.WriteBytes, tags);
      sendMetric(s, kRate, "container.io.write.operations", io.WriteOperations, tags);
    }
  }
  if (st.PID) {
    sendMetric(s, kGauge, "container.pid.thread_count", st.PID->ThreadCount, tags);
    sendMetric(s, kGauge, "container.pid.thread_limit", st.PID->ThreadLimit, tags);
  }
}

check::CheckPtr ContainerCheckFactory() { return std::make_shared<ContainerCheck>(); }

// The check becomes available under its name only once this has been called.
void Register() { RegisterCheck("container", ContainerCheckFactory); }

}  // namespace kelvane::collector::corechecks::containers::generic
