// The kube-state metrics path and the Kubernetes event bundling:
//   BM_KSM_Generate   families of a cluster of 1,000 pods (2 containers
//                     each), 100 nodes, 150 deployments and 300 replica
//                     sets generated into the metrics stores, in metrics
//                     per CPU-second, and the heap the filled stores hold
//                     (store_bytes);
//   BM_KSM_RunWarm    one check run over those stores (default joins) to a
//                     counting sender after earlier runs over them (the
//                     tag texts kept from run to run are found again), in
//                     metrics sent per CPU-second;
//   BM_KSM_RunCold    the first run of a new check over newly generated
//                     stores: nothing kept from an earlier run;
//   BM_KubeEvents_Bundle  300 events of 50 objects bundled and formatted.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include "pkg/util/nlohmann/json.h"

#include "bench/bench_util.h"
#include "pkg/collector/corechecks/cluster/ksm/ksm_impl.h"
#include "pkg/collector/corechecks/cluster/kubernetesapiserver/kubernetesapiserver_impl.h"
#include "pkg/config/keys.h"
#include "pkg/kubestatemetrics/ksm.h"
#include "pkg/kubestatemetrics/store/store.h"
#include "pkg/util/strfmt.h"

namespace kelvane {
namespace {

using nlohmann::json;
namespace ksmlib = kubestatemetrics;

// Bytes the C library's heap has handed out and not had back.
size_t HeapInUse() {
  // Large blocks that the C library maps directly are counted in hblkhd and not in uordblks, so
  // only the sum covers both.
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// The remainders tie a pod to the other objects. Pod 301 is web1-5d8f7c9b4-x0301 in ns-1 on
// node-1, owned by replica set web1-5d8f7c9b4. As 300 is a multiple of 20, a pod and its replica
// set land in the same namespace.
json Pod(int i) {
  // Must give the same text as the name in ReplicaSet(), or the owner reference points at nothing.
  const std::string rs = util::Sprintf("web%d-5d8f7c9b4", i % 300);
  auto container = [](const std::string& name) {
    return json{
        {"name", name},
        {"resources",
         {{"requests", {{"cpu", "250m"}, {"memory", "64Mi"}}}, {"limits", {{"cpu", "1"}, {"memory", "256Mi"}}}}}};
  };
  // The restart count is a parameter so that the two containers of a pod differ: web gets 0 and
  // proxy gets 2.
  auto status = [](const std::string& name, int restarts) {
    return json{{"name", name},
                {"ready", true},
                {"restartCount", restarts},
                {"image", "registry.local/web:1.2"},
                {"containerID", "containerd://0123456789abcdef"},
                {"state", {{"running", {{"startedAt", "2024-01-01T00:00:00Z"}}}}}};
  };
  // In these brace lists, a list of pairs that each start with a string becomes a JSON object. The
  // extra pair of braces around ownerReferences and conditions is what makes them arrays of
  // objects.
  return json{
      {"metadata",
       {{"name", util::Sprintf("%s-x%04d", rs, i)},
        {"namespace", util::Sprintf("ns-%d", i % 20)},
        {"uid", util::Sprintf("pod-uid-%06d", i)},
        {"creationTimestamp", "2024-01-01T00:00:00Z"},
        {"labels", {{"app", "web"}, {"tags.kelvane.io/env", "prod"}, {"pod-template-hash", "5d8f7c9b4"}}},
        {"ownerReferences", {{{"kind", "ReplicaSet"}, {"name", rs}, {"controller", true}}}}}},
      {"spec",
       {{"nodeName", util::Sprintf("node-%d", i % 100)}, {"containers", {container("web"), container("proxy")}}}},
      {"status",
       {{"phase", "Running"},
        {"hostIP", "10.0.0.1"},
        {"podIP", "10.4.0.5"},
        {"startTime", "2024-01-01T00:00:10Z"},
        {"conditions", {{{"type", "Ready"}, {"status", "True"}}, {{"type", "PodScheduled"}, {"status", "True"}}}},
        {"containerStatuses", {status("web", 0), status("proxy", 2)}}}}};
}

// The name must match the nodeName that Pod() writes, node-0 to node-99. The quantities come in
// several notations ("4", "3800m", "16Gi"), so more than one form has to be parsed.
json Node(int i) {
  return json{{"metadata",
               {{"name", util::Sprintf("node-%d", i)},
                {"uid", util::Sprintf("node-uid-%d", i)},
                {"creationTimestamp", "2024-01-01T00:00:00Z"},
                {"labels", {{"topology.kubernetes.io/zone", "eu-west-1a"}, {"kubernetes.io/os", "linux"}}}}},
              {"spec", {{"providerID", "aws:///eu-west-1a/i-0abc12"}}},
              {"status",
               {{"conditions",
                 {{{"type", "Ready"}, {"status", "True"}},
                  {{"type", "MemoryPressure"}, {"status", "False"}},
                  {{"type", "DiskPressure"}, {"status", "False"}},
                  {{"type", "PIDPressure"}, {"status", "False"}}}},
                {"capacity", {{"cpu", "4"}, {"memory", "16Gi"}, {"pods", "110"}, {"ephemeral-storage", "100Gi"}}},
                {"allocatable", {{"cpu", "3800m"}, {"memory", "15Gi"}, {"pods", "110"}}},
                {"nodeInfo",
                 {{"kubeletVersion", "v1.28.3"},
                  {"kernelVersion", "6.1"},
                  {"osImage", "Debian"},
                  {"containerRuntimeVersion", "containerd://1.6"}}}}}};
}

// The name web<i> is what ReplicaSet() gives as its owner.
json Deployment(int i) {
  return json{
      {"metadata",
       {{"name", util::Sprintf("web%d", i)},
        {"namespace", util::Sprintf("ns-%d", i % 20)},
        {"uid", util::Sprintf("dep-uid-%d", i)},
        {"labels", {{"app", "web"}}}}},
      {"spec", {{"replicas", 3}, {"strategy", {{"rollingUpdate", {{"maxUnavailable", "25%"}, {"maxSurge", "25%"}}}}}}},
      {"status",
       {{"replicas", 3},
        {"availableReplicas", 3},
        {"updatedReplicas", 3},
        {"conditions", {{{"type", "Available"}, {"status", "True"}}}}}}};
}

// With 300 replica sets over 150 deployment names, each name is used twice: replica sets 50 and
// 200 both give web50 as their owner.
json ReplicaSet(int i) {
  return json{{"metadata",
               {{"name", util::Sprintf("web%d-5d8f7c9b4", i)},
                {"namespace", util::Sprintf("ns-%d", i % 20)},
                {"uid", util::Sprintf("rs-uid-%d", i)},
                {"labels", {{"app", "web"}}},
                {"ownerReferences",
                 {{{"kind", "Deployment"}, {"name", util::Sprintf("web%d", i % 150)}, {"controller", true}}}}}},
              {"spec", {{"replicas", 3}}},
              {"status", {{"replicas", 3}, {"readyReplicas", 3}, {"fullyLabeledReplicas", 3}}}};
}

struct Cluster {
  // The order matters: MakeStores creates its stores in this order, and Fill and BM_KSM_Generate
  // pair stores[i] with kinds[i] by index alone.
  std::vector<std::pair<std::string, std::vector<json>>> kinds;
  Cluster() {
    std::vector<json> pods, nodes, deps, rss;
    // The counts cover the remainders used in the builders: 300 replica sets for i % 300, 100
    // nodes for i % 100, 150 deployments for i % 150. Lowering one without its remainder leaves
    // references to objects that do not exist.
    for (int i = 0; i < 1000; i++) pods.push_back(Pod(i));
    for (int i = 0; i < 100; i++) nodes.push_back(Node(i));
    for (int i = 0; i < 150; i++) deps.push_back(Deployment(i));
    for (int i = 0; i < 300; i++) rss.push_back(ReplicaSet(i));
    kinds = {{"pods", pods}, {"nodes", nodes}, {"deployments", deps}, {"replicasets", rss}};
  }
};

const Cluster& TheCluster() {
  // Built on the first call and kept, so the benchmarks share the same objects and pay for them
  // once.
  static const Cluster c;
  return c;
}

std::shared_ptr<ksmlib::AllowDenyList> DenyList() {
  // The allow set is empty and the denied set comes from the check's own function, for the same
  // four kinds that Cluster holds. Parse is called before the list is handed out, so callers can
  // filter with it directly.
  auto l = std::make_shared<ksmlib::AllowDenyList>(
      std::set<std::string>{},
      collector::corechecks::cluster::ksm::buildDeniedMetricsSet({"pods", "nodes", "deployments", "replicasets"}));
  (void)l->Parse();
  return l;
}

// Returns empty stores, one for each kind and in the order of Cluster::kinds; Fill puts the
// objects in.
std::vector<std::shared_ptr<ksmlib::store::MetricsStore>> MakeStores() {
  auto deny = DenyList();
  std::vector<std::shared_ptr<ksmlib::store::MetricsStore>> out;
  for (const auto& [kind, objs] : TheCluster().kinds) {
    // The result is used without a test for null, so a kind added to Cluster must be one that
    // FindKind knows.
    const ksmlib::Kind* k = ksmlib::FindKind(kind);
    // The deny list is applied to the generators before they are composed, so a denied family
    // costs nothing when objects are stored, instead of being dropped on output.
    auto gens = ksmlib::FilterFamilyGenerators(*deny, k->Generators({{"*"}}));
    out.push_back(
        std::make_shared<ksmlib::store::MetricsStore>(ksmlib::ComposeMetricGenFuncs(k->ident, gens), k->typeName));
  }
  return out;
}

// Expects the stores of MakeStores in their original order. It replaces the contents of each store
// with the cluster's objects, then reads everything back to count the metrics. That second step is
// extra work, so the callers keep Fill out of the measured time.
size_t Fill(std::vector<std::shared_ptr<ksmlib::store::MetricsStore>>& stores) {
  size_t n = 0;
  for (size_t i = 0; i < stores.size(); i++) {
    (void)stores[i]->Replace(TheCluster().kinds[i].second, "1");
    // Both filters let everything through, so the count covers all that the store generated.
    for (const auto& [name, fams] : stores[i]->Push(ksmlib::store::AllowAllFamilies, ksmlib::store::AllowAllMetrics))
      for (const auto& f : fams) n += f.ListMetrics.size();
  }
  return n;
}

void BM_KSM_Generate(benchmark::State& state) {
  bench::QuietLogger();
  (void)TheCluster();
  // Read after the call to TheCluster above, so the JSON objects themselves are already in the
  // baseline and do not count as store memory.
  const size_t heldBefore = HeapInUse();
  auto stores = MakeStores();
  const size_t metrics = Fill(stores);
  // What the stores hold, all objects in.
  state.counters["store_bytes"] = static_cast<double>(HeapInUse() - heldBefore);
  for (auto _ : state) {
    // The stores are full already, so an iteration generates all the families anew and also lets
    // go of the previous ones.
    for (size_t i = 0; i < stores.size(); i++) (void)stores[i]->Replace(TheCluster().kinds[i].second, "1");
  }
  state.counters["metrics"] = static_cast<double>(metrics);
  // A rate counter is divided by the elapsed time of the whole run, so it needs the total over all
  // iterations: 5,000 metrics over 10 iterations in 0.5 CPU-seconds is 100,000 per second.
  state.counters["metrics_per_s"] = benchmark::Counter(
      static_cast<double>(metrics) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_KSM_Generate)->Unit(benchmark::kMillisecond);

// Drops what it is given and counts the calls, so the time measured is the check's and not that of
// an aggregator. Metric calls, events and service checks count as one each; histogram buckets,
// platform events and orchestrator metadata do not count.
class CountingSender final : public aggregator::Sender {
 public:
  // Not reset between iterations, so it holds the total of a whole run. A plain integer, which is
  // enough because each benchmark here uses its sender from one thread.
  uint64_t n = 0;
  void Commit() override {}
  void Count(const std::string&, double, const std::string&, const std::vector<std::string>&) override { n++; }
  void Counter(const std::string&, double, const std::string&, const std::vector<std::string>&) override { n++; }
  void DisableDefaultHostname(bool) override {}
  void Event(metrics::Event) override { n++; }
  void EventPlatformEvent(std::string, std::string) override {}
  void FinalizeCheckServiceTag() override {}
  // Name, host name and tags arrive by value, unlike in the other metric calls, so making and
  // destroying these arguments is part of what a run costs.
  void Gauge(std::string, double, std::string, std::vector<std::string>) override { n++; }
  aggregator::SenderStats GetSenderStats() override { return {}; }
  void Histogram(const std::string&, double, const std::string&, const std::vector<std::string>&) override { n++; }
  void HistogramBucket(const std::string&, int64_t, double, double, bool, const std::string&,
                       const std::vector<std::string>&, bool) override {}
  void Historate(const std::string&, double, const std::string&, const std::vector<std::string>&) override { n++; }
  void MonotonicCount(const std::string&, double, const std::string&, const std::vector<std::string>&) override { n++; }
  void MonotonicCountWithFlushFirstValue(const std::string&, double, const std::string&,
                                         const std::vector<std::string>&, bool) override {
    n++;
  }
  void OrchestratorMetadata(std::vector<kelvane::schema::MessageBody>, std::string, int) override {}
  void Rate(const std::string&, double, const std::string&, const std::vector<std::string>&) override { n++; }
  void ServiceCheck(const std::string&, metrics::ServiceCheckStatus, const std::string&,
                    const std::vector<std::string>&, const std::string&) override {
    n++;
  }
  void SetCheckCustomTags(std::vector<std::string>) override {}
  void SetCheckService(std::string) override {}
};

// A check over `stores` with the default joins and labels mapper.
std::unique_ptr<collector::corechecks::cluster::ksm::KSMCheck> NewCheck(
    const std::vector<std::shared_ptr<ksmlib::store::MetricsStore>>& stores) {
  // The members are filled directly and not through Configure, so the check works on the given
  // stores alone.
  auto check = std::make_unique<collector::corechecks::cluster::ksm::KSMCheck>();
  check->clusterName = "bench";
  check->instance.Tags = {"kube_cluster_name:bench", "env:bench"};
  // The defaults have to be merged in by hand here; without them the run would skip the label
  // joins that the benchmark is meant to include.
  check->mergeLabelJoins(collector::corechecks::cluster::ksm::defaultLabelJoins());
  check->mergeLabelsMapper(collector::corechecks::cluster::ksm::defaultLabelsMapper());
  // Each store goes in as a group of its own. The check shares ownership of it, which matters when
  // BM_KSM_RunCold tears things down.
  for (const auto& s : stores) check->allStores.push_back({s});
  return check;
}

// Call it after the loop, when the iteration count is final. With 60,000 calls counted over 20
// iterations, sent_per_run is 3,000, while sent_per_s is the 60,000 divided by the elapsed time.
void Report(benchmark::State& state, const CountingSender& sender) {
  const double perRun = static_cast<double>(sender.n) / static_cast<double>(state.iterations());
  state.counters["sent_per_run"] = perRun;
  state.counters["sent_per_s"] = benchmark::Counter(static_cast<double>(sender.n), benchmark::Counter::kIsRate);
}

// One check run after runs over the same objects: the tag texts kept from
// the last run are found again.
void BM_KSM_RunWarm(benchmark::State& state) {
  bench::QuietLogger();
  auto stores = MakeStores();
  Fill(stores);
  // One check serves all iterations, as what it keeps from run to run lives as long as it does. A
  // new check inside the loop would turn this into the cold case.
  auto check = NewCheck(stores);
  CountingSender sender;
  for (auto _ : state) check->processStores(sender);
  Report(state, sender);
}
BENCHMARK(BM_KSM_RunWarm)->Unit(benchmark::kMillisecond);

// The first run of a new check over newly generated stores: nothing kept
// from an earlier run (the stores and the check are made outside the
// timing).
void BM_KSM_RunCold(benchmark::State& state) {
  bench::QuietLogger();
  // Lives outside the loop, so that its count covers all iterations, as Report expects.
  CountingSender sender;
  for (auto _ : state) {
    // Generating the stores is a large amount of work next to one run over them, so it must stay
    // outside the timing.
    state.PauseTiming();
    auto stores = MakeStores();
    Fill(stores);
    auto check = NewCheck(stores);
    state.ResumeTiming();
    check->processStores(sender);
    state.PauseTiming();
    // The check goes first because it shares ownership of the stores: clearing the vector alone
    // would free none of them. Both are done by hand while the clock is stopped; at the end of the
    // scope, after timing has resumed, only empty holders are left to destroy.
    check.reset();
    stores.clear();
    state.ResumeTiming();
  }
  Report(state, sender);
}
BENCHMARK(BM_KSM_RunCold)->Unit(benchmark::kMillisecond);

void BM_KubeEvents_Bundle(benchmark::State& state) {
  bench::QuietLogger();
  // Written to the process-wide configuration and not undone here, so benchmarks that run later in
  // the process see this host name too.
  config::Global().Set("hostname", std::string("bench-host"));
  using collector::corechecks::cluster::kubernetesapiserver::KubeASCheck;
  std::vector<std::shared_ptr<json>> events;
  const char* reasons[] = {"BackOff", "Pulled", "Failed", "Started", "Killing", "Unhealthy"};
  for (int i = 0; i < 300; i++) {
    // Each of the 50 objects gets 6 events. Event 73 belongs to pod-23 on node-3, with reason
    // "Pulled", type "Warning" and count 2. As 50 % 6 is 2, an object sees three reasons twice
    // each: pod-0 gets BackOff, Failed and Killing.
    const int obj = i % 50;
    events.push_back(std::make_shared<json>(
        json{{"metadata",
              {{"name", util::Sprintf("pod-%d.%d", obj, i)},
               {"namespace", "shop"},
               {"resourceVersion", std::to_string(1000 + i)}}},
             {"involvedObject",
              {{"kind", "Pod"},
               {"namespace", "shop"},
               {"name", util::Sprintf("pod-%d", obj)},
               {"uid", util::Sprintf("uid-%d", obj)}}},
             {"reason", reasons[i % 6]},
             {"message", "Back-off restarting failed container main in pod"},
             {"type", i % 3 == 0 ? "Normal" : "Warning"},
             {"count", 1 + i % 4},
             {"source", {{"component", "kubelet"}, {"host", util::Sprintf("node-%d", obj % 10)}}},
             {"firstTimestamp", "2024-01-01T00:00:00Z"},
             {"lastTimestamp", "2024-01-01T00:05:00Z"}}));
  }
  KubeASCheck check;
  // Answers from the node name alone (node-3 gives i-node-3), so no lookup outside the process
  // enters the timing.
  check.providerIDLookup = [](const std::string& node) { return "i-" + node; };
  CountingSender sender;
  for (auto _ : state) check.processEvents(sender, events);
  // Shows how far the 300 events were merged: the lower the figure, the more events share one
  // bundle.
  state.counters["events_sent_per_run"] = static_cast<double>(sender.n) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_KubeEvents_Bundle)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelvane
