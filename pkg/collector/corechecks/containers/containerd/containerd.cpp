/*
 * Runs one collection pass over containerd: it asks the daemon for its version to report health,
 * hands over stored events, turns each container's task payload into gauges and rates, and last
 * builds the topology. The payload's type name picks the decoder (cgroup v1, cgroup v2 or Windows
 * statistics), and the compute functions send equivalent figures under shared metric names.
 * Configure comes before Run, as it fills the settings and filters that Run reads. Two members
 * carry state: the device table is dropped at the start of a metrics pass and read on demand,
 * while the set of containers with unconvertible payloads lasts until the next pass to keep the
 * log quiet.
 */
#include "pkg/collector/corechecks/containers/containerd/containerd.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include "containerd/cgroups_v1.pb.h"
#include "containerd/cgroups_v2.pb.h"
#include "containerd/runhcs_stats.pb.h"
#include "pkg/collector/corechecks/containers/containerd/containerd_impl.h"
#include "pkg/collector/corechecks/containers/topology/fields.h"
#include "pkg/config/container_roots.h"
#include "pkg/config/keys.h"
#include "pkg/tagger/tagger.h"
#include "pkg/util/containerd/metrics.h"
#include "pkg/util/containers/model.h"
#include "pkg/util/containers/providers/cgroups/cgroups.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/yaml.h"

namespace kelvane::collector::corechecks::containers::containerd {

namespace {

using metrics::ServiceCheckStatus;
namespace cg = ::io::containerd::cgroups::v1;
namespace cg2 = ::io::containerd::cgroups::v2;
namespace hcs = ::containerd::runhcs::stats::v1;

constexpr const char* kHealth = "containerd.health";

// The sender takes doubles, which hold whole numbers exactly up to 2^53 (about 9.0e15); a larger
// counter is rounded, so 2^53 + 1 arrives as 2^53.
double D(uint64_t v) { return static_cast<double>(v); }

// Adapts ContainerdUtil to the Client interface by plain forwarding, which lets the check run
// against a substitute. The pointer is borrowed: nothing here deletes it, so the util has to
// outlive the adapter.
class UtilClientImpl final : public Client {
 public:
  explicit UtilClientImpl(cd::ContainerdUtil* cu) : cu_(cu) {}
  util::Error Version() override {
    // Only success or failure matters here; the metadata itself is dropped. Run uses this call as
    // its connectivity probe.
    auto v = cu_->Metadata();
    if (!v) return v.error();
    return {};
  }
  std::expected<std::vector<cd::Container>, util::Error> Containers() override { return cu_->Containers(); }
  std::expected<cd::Metric, util::Error> TaskMetrics(const cd::Container& c) override { return cu_->TaskMetrics(c); }
  std::expected<cd::Spec, util::Error> GetSpec(const cd::Container& c) override { return cu_->GetSpec(c); }
  std::expected<int64_t, util::Error> ImageSize(const cd::Container& c) override { return cu_->ImageSize(c); }
  std::expected<std::vector<cd::ProcessInfo>, util::Error> TaskPids(const cd::Container& c) override {
    return cu_->TaskPids(c);
  }
  std::expected<std::string, util::Error> Status(const cd::Container& c) override { return cu_->Status(c); }
  std::unique_ptr<cd::Subscription> Subscribe(const std::vector<std::string>& filters) override {
    return cu_->Subscribe(filters);
  }
  std::expected<int, util::Error> NumFileDescriptors(int pid) override {
    // The count comes from the container provider, not from containerd. Its presence is tested
    // before ContainerImpl() is used; without one the caller gets an error for each pid and adds
    // nothing to its sum.
    if (!::kelvane::containers::HasContainerImpl()) return std::unexpected(util::Error("no container provider"));
    return ::kelvane::containers::ContainerImpl().GetNumFileDescriptors(pid);
  }
  std::expected<std::vector<topology::Container>, util::Error> GetContainers(const util::Context& ctx) override {
    return cu_->GetContainers(ctx);
  }

 private:
  cd::ContainerdUtil* cu_;
};

void SubmitMemEntry(aggregator::Sender& s, const std::string& base, const cg::MemoryEntry& e,
                    const std::vector<std::string>& tags) {
  // An entry with all four fields at zero counts as not reported and sends nothing. One nonzero
  // field is enough to send all four: usage 2000 with limit 33554432 also sends failcnt 0 and max
  // 0.
  if (e.usage() == 0 && e.failcnt() == 0 && e.limit() == 0 && e.max() == 0) return;
  s.Gauge(util::Sprintf("%s.usage", base), D(e.usage()), "", tags);
  s.Gauge(util::Sprintf("%s.failcnt", base), D(e.failcnt()), "", tags);
  s.Gauge(util::Sprintf("%s.limit", base), D(e.limit()), "", tags);
  s.Gauge(util::Sprintf("%s.max", base), D(e.max()), "", tags);
}

void computeMemLinux(aggregator::Sender& s, const cg::MemoryStat& m, const std::vector<std::string>& tags) {
  if (m.has_usage()) SubmitMemEntry(s, "containerd.mem.current", m.usage(), tags);
  if (m.has_kernel_tcp()) SubmitMemEntry(s, "containerd.mem.kernel_tcp", m.kernel_tcp(), tags);
  if (m.has_kernel()) SubmitMemEntry(s, "containerd.mem.kernel", m.kernel(), tags);
  if (m.has_swap()) SubmitMemEntry(s, "containerd.mem.swap", m.swap(), tags);
  // Unlike the nested entries above, these plain counters have no presence test, so they go out
  // even when they are zero.
  s.Gauge("containerd.mem.cache", D(m.cache()), "", tags);
  s.Gauge("containerd.mem.rss", D(m.rss()), "", tags);
  s.Gauge("containerd.mem.rsshuge", D(m.rss_huge()), "", tags);
  s.Gauge("containerd.mem.dirty", D(m.dirty()), "", tags);
}

void computeCPULinux(aggregator::Sender& s, const cg::CPUStat& cpu, const std::optional<cd::Spec>& spec,
                     int64_t elapsedNs, const std::vector<std::string>& tags) {
  // Without usage figures nothing is sent, neither the throttling counters nor the limit, which
  // would have nothing to be compared with.
  if (!cpu.has_usage()) return;
  s.Rate("containerd.cpu.system", D(cpu.usage().kernel()), "", tags);
  s.Rate("containerd.cpu.total", D(cpu.usage().total()), "", tags);
  s.Rate("containerd.cpu.user", D(cpu.usage().user()), "", tags);
  if (cpu.has_throttling()) {
    s.Rate("containerd.cpu.throttled.periods", D(cpu.throttling().throttled_periods()), "", tags);
    s.Rate("containerd.cpu.throttled.time", D(cpu.throttling().throttled_time()), "", tags);
  }
  // A creation time ahead of the clock gives a negative elapsed time, from which no meaningful
  // limit can be made.
  if (elapsedNs <= 0) return;
  // Without a quota the ceiling is the host's CPU count. hardware_concurrency() may return 0 when
  // the count is unknown, hence the floor of 1.
  double cpus = static_cast<double>(std::max(1u, std::thread::hardware_concurrency()));
  // A quota of zero or below means that no cap applies, and a zero period would divide by zero;
  // both keep the host count. Quota 50000 over period 100000 gives 0.5 CPU.
  if (spec && spec->CPUQuota > 0 && spec->CPUPeriod != 0) {
    cpus = static_cast<double>(spec->CPUQuota) / static_cast<double>(spec->CPUPeriod);
  }
  // The limit is sent as a growing counter in nanoseconds, like the usage above, so that their
  // rates compare directly. Half a CPU over 100 s gives 0.5 * 1e11 = 5e10, which grows by 5e8 each
  // second.
  s.Rate("containerd.cpu.limit", cpus * static_cast<double>(elapsedNs), "", tags);
}

void computeBlkio(aggregator::Sender& s, const cg::BlkIOStat& b, const std::vector<std::string>& tags) {
  // Pairs each list with its metric name so that one loop serves them all. The pointers refer into
  // b, which outlives the table, and no list is copied.
  const std::pair<const google::protobuf::RepeatedPtrField<cg::BlkIOEntry>*, const char*> lists[] = {
      {&b.io_service_bytes_recursive(), "containerd.blkio.service_recursive_bytes"},
      {&b.io_serviced_recursive(), "containerd.blkio.serviced_recursive"},
      {&b.io_queued_recursive(), "containerd.blkio.queued_recursive"},
      {&b.io_service_time_recursive(), "containerd.blkio.service_time_recursive"},
      {&b.io_wait_time_recursive(), "containerd.blkio.wait_time_recursive"},
      {&b.io_merged_recursive(), "containerd.blkio.merged_recursive"},
      {&b.io_time_recursive(), "containerd.blkio.time_recursive"},
      {&b.sectors_recursive(), "containerd.blkio.sectors_recursive"},
  };
  for (const auto& [list, name] : lists) {
    for (const auto& e : *list) {
      // Only a wholly empty entry is skipped. One that names a device or an operation is sent even
      // with value 0, so its series has no gaps.
      if (e.op().empty() && e.device().empty() && e.major() == 0 && e.minor() == 0 && e.value() == 0) continue;
      // Copied per entry; appending to a shared list would leave one device's tags on the next.
      std::vector<std::string> t = tags;
      t.push_back("device:" + e.device());
      t.push_back("device_name:" + e.device());
      // An entry without an operation gets no operation tag at all, rather than one with an empty
      // value.
      if (!e.op().empty()) t.push_back("operation:" + e.op());
      s.Rate(name, D(e.value()), "", t);
    }
  }
}

void computeHugetlb(aggregator::Sender& s, const cg::Metrics& m, const std::vector<std::string>& tags) {
  for (const auto& h : m.hugetlb()) {
    s.Gauge("containerd.hugetlb.max", D(h.max()), "", tags);
    s.Gauge("containerd.hugetlb.failcount", D(h.failcnt()), "", tags);
    s.Gauge("containerd.hugetlb.usage", D(h.usage()), "", tags);
  }
}

void computeLinuxSpecificMetrics(aggregator::Sender& s, const cg::Metrics& m, Client& client, const cd::Container& c,
                                 int64_t elapsedNs, const std::vector<std::string>& tags) {
  if (m.has_memory()) computeMemLinux(s, m.memory(), tags);
  std::optional<cd::Spec> spec;
  // A missing spec costs only the quota: spec stays empty and computeCPULinux falls back to the
  // host's CPU count.
  if (auto sp = client.GetSpec(c)) {
    spec = std::move(*sp);
  } else {
    log::Warnf("Could not retrieve OCI Spec from: %s: %v", c.ID, sp.error());
  }
  if (m.has_cpu()) computeCPULinux(s, m.cpu(), spec, elapsedNs, tags);
  if (m.has_blkio()) computeBlkio(s, m.blkio(), tags);
  if (m.hugetlb_size() > 0) computeHugetlb(s, m, tags);
}

// A v2 node's payload under the v1 names: the unified hierarchy's CPU
// times are microseconds, its memory entries a usage and a limit (the
// number of times the usage reached the limit stands for the failure
// count); a figure the hierarchy has no source for is not sent.
void computeMemLinuxV2(aggregator::Sender& s, const cg2::Metrics& m, const std::vector<std::string>& tags) {
  const cg2::MemoryStat& mem = m.memory();
  s.Gauge("containerd.mem.current.usage", D(mem.usage()), "", tags);
  s.Gauge("containerd.mem.current.limit", D(mem.usage_limit()), "", tags);
  // The event counters are a message of their own beside the memory one, which is why this
  // function takes the whole payload. When they are absent nothing is sent, so an unknown count
  // does not read as 0.
  if (m.has_memory_events()) s.Gauge("containerd.mem.current.failcnt", D(m.memory_events().max()), "", tags);
  // Usage and limit both at zero are taken as no swap to report. Either one nonzero sends both, so
  // a limit with no usage still shows usage 0.
  if (mem.swap_usage() != 0 || mem.swap_limit() != 0) {
    s.Gauge("containerd.mem.swap.usage", D(mem.swap_usage()), "", tags);
    s.Gauge("containerd.mem.swap.limit", D(mem.swap_limit()), "", tags);
  }
  // The hierarchy names these differently: file is the page cache and anon the anonymous memory,
  // the counterparts of v1's cache and rss.
  s.Gauge("containerd.mem.cache", D(mem.file()), "", tags);
  s.Gauge("containerd.mem.rss", D(mem.anon()), "", tags);
  s.Gauge("containerd.mem.rsshuge", D(mem.anon_thp()), "", tags);
  s.Gauge("containerd.mem.dirty", D(mem.file_dirty()), "", tags);
}

void computeCPULinuxV2(aggregator::Sender& s, const cg2::CPUStat& cpu, const std::optional<cd::Spec>& spec,
                       int64_t elapsedNs, const std::vector<std::string>& tags) {
  // Microseconds times 1000 give the nanoseconds that the v1 series carry: 3123456 becomes
  // 3123456000. The conversion to double comes first, so the product cannot wrap a 64-bit integer.
  s.Rate("containerd.cpu.system", D(cpu.system_usec()) * 1000, "", tags);
  s.Rate("containerd.cpu.total", D(cpu.usage_usec()) * 1000, "", tags);
  s.Rate("containerd.cpu.user", D(cpu.user_usec()) * 1000, "", tags);
  // This is a count of periods, not a time, so it is not scaled.
  s.Rate("containerd.cpu.throttled.periods", D(cpu.nr_throttled()), "", tags);
  s.Rate("containerd.cpu.throttled.time", D(cpu.throttled_usec()) * 1000, "", tags);
  if (elapsedNs <= 0) return;
  double cpus = static_cast<double>(std::max(1u, std::thread::hardware_concurrency()));
  if (spec && spec->CPUQuota > 0 && spec->CPUPeriod != 0) {
    cpus = static_cast<double>(spec->CPUQuota) / static_cast<double>(spec->CPUPeriod);
  }
  // elapsedNs is already in nanoseconds and so matches the scaled times above; multiplying it by
  // 1000 as well would put the limit out of proportion.
  s.Rate("containerd.cpu.limit", cpus * static_cast<double>(elapsedNs), "", tags);
}

// The device of an I/O entry: its block device's path where the host's
// partition table names it, else "major:minor".
void computeIOV2(aggregator::Sender& s, const cg2::IOStat& io, const std::map<std::string, std::string>& devices,
                 const std::vector<std::string>& tags) {
  for (const auto& e : io.usage()) {
    // Has to match the key format of the device map. Major 8 and minor 0 give "8:0", which becomes
    // "/dev/sda" if the map calls it sda and stays "8:0" if it has no such key.
    const std::string key = std::to_string(e.major()) + ":" + std::to_string(e.minor());
    auto it = devices.find(key);
    const std::string device = it == devices.end() ? key : "/dev/" + it->second;
    // One v2 entry holds reads and writes side by side where v1 has an entry per operation, so it
    // is split into four rates: rbytes 100, wbytes 50, rios 4 and wios 2 give Read 100 and Write
    // 50 for bytes, Read 4 and Write 2 for operations.
    const std::pair<const char*, std::pair<uint64_t, uint64_t>> rates[] = {
        {"containerd.blkio.service_recursive_bytes", {e.rbytes(), e.wbytes()}},
        {"containerd.blkio.serviced_recursive", {e.rios(), e.wios()}},
    };
    for (const auto& [name, rw] : rates) {
      for (const auto& [op, value] : {std::pair{"Read", rw.first}, std::pair{"Write", rw.second}}) {
        std::vector<std::string> t = tags;
        t.push_back("device:" + device);
        t.push_back("device_name:" + device);
        t.push_back(std::string("operation:") + op);
        s.Rate(name, D(value), "", t);
      }
    }
  }
}

// The usage is called current here. No failure count is sent, whereas computeHugetlb sends one.
void computeHugetlbV2(aggregator::Sender& s, const cg2::Metrics& m, const std::vector<std::string>& tags) {
  for (const auto& h : m.hugetlb()) {
    s.Gauge("containerd.hugetlb.max", D(h.max()), "", tags);
    s.Gauge("containerd.hugetlb.usage", D(h.current()), "", tags);
  }
}

void computeLinuxV2Metrics(aggregator::Sender& s, const cg2::Metrics& m, Client& client, const cd::Container& c,
                           int64_t elapsedNs, const std::map<std::string, std::string>& devices,
                           const std::vector<std::string>& tags) {
  if (m.has_memory()) computeMemLinuxV2(s, m, tags);
  std::optional<cd::Spec> spec;
  if (auto sp = client.GetSpec(c)) {
    spec = std::move(*sp);
  } else {
    log::Warnf("Could not retrieve OCI Spec from: %s: %v", c.ID, sp.error());
  }
  if (m.has_cpu()) computeCPULinuxV2(s, m.cpu(), spec, elapsedNs, tags);
  if (m.has_io() && m.io().usage_size() > 0) {
    computeIOV2(s, m.io(), devices, tags);
  }
  if (m.hugetlb_size() > 0) computeHugetlbV2(s, m, tags);
}

// The runtimes are already in nanoseconds, so they share the Linux CPU names without scaling. Each
// section is optional and sent independently of the others, and no CPU limit is derived.
void computeWindowsSpecificMetrics(aggregator::Sender& s, const hcs::WindowsContainerStatistics& w,
                                   const std::vector<std::string>& tags) {
  if (w.has_processor()) {
    s.Rate("containerd.cpu.total", D(w.processor().total_runtime_ns()), "", tags);
    s.Rate("containerd.cpu.system", D(w.processor().runtime_kernel_ns()), "", tags);
    s.Rate("containerd.cpu.user", D(w.processor().runtime_user_ns()), "", tags);
  }
  if (w.has_memory()) {
    s.Gauge("containerd.mem.commit", D(w.memory().memory_usage_commit_bytes()), "", tags);
    s.Gauge("containerd.mem.commit_peak", D(w.memory().memory_usage_commit_peak_bytes()), "", tags);
    s.Gauge("containerd.mem.private_working_set", D(w.memory().memory_usage_private_working_set_bytes()), "", tags);
  }
  if (w.has_storage()) {
    s.Rate("containerd.storage.read", D(w.storage().read_size_bytes()), "", tags);
    s.Rate("containerd.storage.write", D(w.storage().write_size_bytes()), "", tags);
  }
}

}  // namespace

// Builds a new adapter on each call, which is cheap because it holds just a pointer. A failure to
// get the util is passed on, and Run reports it as a critical health check.
std::expected<std::shared_ptr<Client>, util::Error> UtilClient() {
  auto cu = cd::GetContainerdUtil();
  if (!cu) return std::unexpected(cu.error());
  return std::make_shared<UtilClientImpl>(*cu);
}

util::Error ContainerdConfig::Parse(const std::string& yaml) {
  // Set before parsing so that an empty document, which returns early, leaves topology collection
  // on.
  CollectContainerTopology = true;
  auto doc = util::ParseYaml(yaml);
  if (!doc) return doc.error();
  if (doc->IsNull()) return {};
  namespace f = topology::fields;
  // The first key that fails to read ends the parse; the keys before it have already been stored
  // by then.
  if (auto err = f::ReadTexts(*doc, "filters", &ContainerdFilters)) return err;
  if (auto err = f::ReadBool(*doc, "collect_events", &CollectEvents)) return err;
  return f::ReadBool(*doc, "collect_container_topology", &CollectContainerTopology);
}

// Stores the getter without calling it, so constructing a check does not contact the daemon. The
// subscriber starts with no filters until Configure supplies them.
ContainerdCheck::ContainerdCheck(ClientGetter client)
    : CheckBase("containerd"),
      client_(std::move(client)),
      sub_("", "", {}, 0),
      topologyCollector_(topology::MakeContainerTopologyCollector("containerd")) {}

util::Error ContainerdCheck::Configure(const integration::Data& instance, const integration::Data& /*initConfig*/,
                                       const std::string& source) {
  if (util::Error err = CommonConfigure(instance, source)) return err;
  if (util::Error err = instance_.Parse(instance.str())) return err;
  // Has to happen before the first Run, which may start the event task, and that task subscribes
  // with these filters.
  sub_.SetFilters(instance_.ContainerdFilters);
  auto f = ::kelvane::containers::GetSharedMetricFilter();
  if (!f) return f.error();
  // The check shares ownership, so the filter stays alive for as long as the check uses it.
  filters_ = *f;
  return {};
}

// Once there is a sender, each way out commits; otherwise the health check sent on a failing path
// would not be delivered. Trouble while collecting metrics is logged but does not fail the run,
// whereas a connectivity or topology error is returned.
util::Error ContainerdCheck::Run() {
  auto sender = aggregator::GetSender(ID());
  if (!sender) return sender.error();
  aggregator::Sender& s = **sender;
  auto client = client_();
  // The daemon is asked every run: a client made once stays, a daemon
  // that went away must not read as healthy.
  util::Error err = client ? (*client)->Version() : client.error();
  if (err) {
    s.ServiceCheck(kHealth, ServiceCheckStatus::Critical, "", {}, util::Sprintf("Connectivity error %v", err));
    log::Infof("Error ensuring connectivity with Containerd daemon %v", err);
    s.Commit();
    return err;
  }
  // Reached only without an error, so client surely holds a value: a failed getter would have put
  // its own error into err above.
  Client& c = **client;
  s.ServiceCheck(kHealth, ServiceCheckStatus::OK, "", {}, "");
  if (instance_.CollectEvents) {
    // This is also the restart path: a task whose stream ended is no longer running, and the next
    // run starts another. Events stored before the break are still returned by Flush.
    if (!sub_.IsRunning()) sub_.CheckEvents(c);
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(util::Now().time_since_epoch()).count();
    computeEvents(sub_.Flush(now), s, filters_.get());
  }
  computeMetrics(s, c);
  if (instance_.CollectContainerTopology) {
    // An OK was already sent in this run, so a failure here adds a second, critical health check
    // after it. The commit still delivers the metrics gathered before.
    if (util::Error terr = topologyCollector_.BuildContainerTopology(c)) {
      s.ServiceCheck(kHealth, ServiceCheckStatus::Critical, "", {}, terr.message());
      (void)log::Errorf("Could not collect container topology: %s", terr);
      s.Commit();
      return terr;
    }
  }
  s.Commit();
  return {};
}

bool ContainerdCheck::isExcluded(const cd::Container& c) const {
  if (config::Global().GetBool("exclude_pause_container")) {
    // Two label patterns mark a pause container: a container name of "POD", or a pod name with no
    // container name at all. A pod name together with the container name "app" matches neither and
    // goes on to the filter.
    auto name = c.Labels.find("io.kubernetes.container.name");
    if (name != c.Labels.end() && name->second == "POD") return true;
    if (c.Labels.contains("io.kubernetes.pod.name") && name == c.Labels.end()) return true;
  }
  if (!filters_) return false;
  auto ns = c.Labels.find("io.kubernetes.pod.namespace");
  // The view points into the label's string inside c, which outlives the call. A container without
  // the namespace label passes an empty view instead of dereferencing end().
  return filters_->IsExcluded("", c.Image, ns == c.Labels.end() ? std::string_view() : std::string_view(ns->second));
}

// Sends the figures container by container. A failing step skips the rest of that container only,
// and what was sent before stays sent: if the image size fails, uptime and payload figures are out
// but open descriptors are not. Failing to list the containers ends the pass before the log memory
// is replaced.
void ContainerdCheck::computeMetrics(aggregator::Sender& s, Client& client) {
  auto list = client.Containers();
  if (!list) {
    (void)log::Error(list.error().message());
    return;
  }
  // Containers of one image share its size: asked once per image and run.
  std::map<std::string, std::expected<int64_t, util::Error>> imageSizes;
  // A payload that cannot be converted now will not be next run either: it
  // is logged when it first fails, not every run.
  std::set<std::string> undecodable;
  // Forces the first v2 task of this pass to read the table again, so devices added since the last
  // run get their names.
  devices_.reset();
  for (const auto& c : *list) {
    const std::string sid = topology::ShortID(c.ID);
    // Tested before the task is queried, so an excluded container costs no further calls to the
    // daemon.
    if (isExcluded(c)) continue;
    auto metric = client.TaskMetrics(c);
    if (!metric) {
      log::Tracef("Could not retrieve metrics from task %s: %s", sid, metric.error().message());
      continue;
    }
    std::vector<std::string> tags{"image:" + c.Image};
    for (const auto& [k, v] : c.Labels) tags.push_back(k + ":" + v);
    tags.push_back("runtime:" + c.Runtime);
    auto tt = tagger::Tag("container_id://" + c.ID, ::kelvane::tagger::collectors::HighCardinality);
    // A tagger error drops the container for this run, uptime included, rather than sending series
    // that lack the tagger's tags.
    if (!tt) {
      (void)log::Error(tt.error().message());
      continue;
    }
    for (auto& t : *tt) tags.push_back(std::move(t));
    const util::Time now = util::Now();
    // Feeds both uptime and the CPU limit. An age of 100 s gives 1e11 here and an uptime of 100; a
    // creation time in the future gives a negative value, and then both are left out.
    const int64_t elapsedNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now - c.CreatedAt).count();
    const double uptime = static_cast<double>(elapsedNs) / 1e9;
    if (uptime > 0) s.Gauge("containerd.uptime", uptime, "", tags);

    if (!computePayload(s, client, c, *metric, elapsedNs, tags)) {
      // The insert has to come first. Were the old set tested first, a known container would not
      // be put into the new set, and its line would come back every second run. The result of
      // insert also covers an ID listed twice in one pass.
      if (undecodable.insert(c.ID).second && !undecodable_.contains(c.ID)) {
        (void)log::Errorf("Can't convert the metrics data from %s", c.ID);
      }
      continue;
    }
    auto known = imageSizes.find(c.Image);
    // A failure is stored as well, so a broken image is asked about once per run even though each
    // of its containers logs the error.
    if (known == imageSizes.end()) known = imageSizes.emplace(c.Image, client.ImageSize(c)).first;
    const auto& size = known->second;
    if (!size) {
      (void)log::Errorf("Could not retrieve the size of the image of %s: %v", c.ID, size.error());
      continue;
    }
    s.Gauge("containerd.image.size", static_cast<double>(*size), "", tags);
    auto pids = client.TaskPids(c);
    if (!pids) {
      log::Tracef("Could not retrieve pids from task %s: %s", sid, pids.error().message());
      continue;
    }
    // A process may exit between the listing and the count; it then adds nothing and the others
    // still do. With one process at 5 and one failing, the sum sent is 5.
    double fds = 0;
    for (const auto& p : *pids) {
      auto n = client.NumFileDescriptors(static_cast<int>(p.Pid));
      if (!n) {
        log::Debugf("Failed to get file desc length for pid %d, container %s: %s", p.Pid, sid, n.error());
        continue;
      }
      fds += *n;
    }
    s.Gauge("containerd.proc.open_fds", fds, "", tags);
  }
  // Replaced, not merged, so containers that are gone do not pile up. One that converts again is
  // forgotten too, and a later failure is logged anew.
  undecodable_ = std::move(undecodable);
}

bool ContainerdCheck::computePayload(aggregator::Sender& s, Client& client, const cd::Container& c,
                                     const cd::Metric& metric, int64_t elapsedNs,
                                     const std::vector<std::string>& tags) {
  // The type URL may carry a prefix: "types.containerd.io/io.containerd.cgroups.v2.Metrics" has to
  // match the same branch as the bare name.
  const std::string_view type = cd::TypeName(metric.TypeURL);
  const auto* data = metric.Data.data();
  // ParseFromArray takes an int; without the clamp a size above its maximum could turn negative in
  // the cast.
  const int size = static_cast<int>(std::min<size_t>(metric.Data.size(), std::numeric_limits<int>::max()));
  if (type == cd::kCgroupV1MetricsType) {
    cg::Metrics m;
    if (!m.ParseFromArray(data, size)) return false;
    computeLinuxSpecificMetrics(s, m, client, c, elapsedNs, tags);
    return true;
  }
  if (type == cd::kCgroupV2MetricsType) {
    cg2::Metrics m;
    if (!m.ParseFromArray(data, size)) return false;
    // The host's partition table, read once a run, for the first v2 task.
    if (!devices_) {
      devices_ = ::kelvane::containers::cgroups::ReadDeviceNames(config::ContainerRoots(config::Global()));
    }
    computeLinuxV2Metrics(s, m, client, c, elapsedNs, *devices_, tags);
    return true;
  }
  if (type == "containerd.runhcs.stats.v1.Statistics") {
    hcs::Statistics st;
    if (!st.ParseFromArray(data, size)) return false;
    // The message may hold a Linux part instead. No figures are sent then, but the payload did
    // decode, so true lets image size and descriptors follow.
    if (st.has_windows()) computeWindowsSpecificMetrics(s, st.windows(), tags);
    return true;
  }
  return false;
}

check::CheckPtr ContainerdFactory() { return std::make_shared<ContainerdCheck>(); }

}  // namespace kelvane::collector::corechecks::containers::containerd

// The gRPC module's entry behind the catalog's "containerd".
extern "C" kelvane::collector::check::CheckPtr kelvane_grpcmod_new_containerd_check() {
  // C linkage keeps the symbol's name unmangled, so that whoever loads the module can look it up
  // by that name.
  return kelvane::collector::corechecks::containers::containerd::ContainerdFactory();
}
