// The orchestrator check's run over in-memory listers of a mid-sized
// cluster (1,000 pods of which 40 unscheduled, 100 nodes, 150 deployments,
// 300 replica sets, 150 services, 30 jobs, 10 cron jobs, 5 daemon sets, 10
// stateful sets), through the serializer (envelope, zstd 0.5 frame) to a
// forwarder that drops the payloads. "first": every object is new (the
// resource-version cache emptied before each run); "unchanged": every
// object was sent by the run before.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "pkg/aggregator/sender.h"
#include "pkg/collector/check/sender_testutil.h"
#include "pkg/collector/corechecks/cluster/orchestrator/orchestrator_impl.h"
#include "pkg/config/keys.h"
#include "pkg/forwarder/forwarder.h"
#include "pkg/orchestrator/orchestrator.h"
#include "pkg/serializer/serializer.h"

namespace {

namespace orch = kelvane::collector::corechecks::cluster::orchestrator;
using kelvane::orchestrator::Json;
namespace fwd = kelvane::forwarder;
namespace util = kelvane::util;

class NullForwarder final : public fwd::Forwarder {
 public:
  util::Error Start() override { return {}; }
  void Stop() override {}
  util::Error SubmitV1Series(fwd::Payloads, fwd::Headers) override { return {}; }
  util::Error SubmitSeries(fwd::Payloads, fwd::Headers) override { return {}; }
  util::Error SubmitServiceChecks(fwd::Payloads, fwd::Headers) override { return {}; }
  util::Error SubmitV1CheckRuns(fwd::Payloads, fwd::Headers) override { return {}; }
  util::Error SubmitEvents(fwd::Payloads, fwd::Headers) override { return {}; }
  util::Error SubmitSketchSeries(fwd::Payloads, fwd::Headers) override { return {}; }
  util::Error SubmitMetadata(fwd::Payloads, fwd::Headers) override { return {}; }
  util::Error SubmitV1Intake(fwd::Payloads, fwd::Headers) override { return {}; }
  util::Error SubmitHostMetadata(fwd::Payloads, fwd::Headers) override { return {}; }
  util::Error SubmitAgentChecksMetadata(fwd::Payloads, fwd::Headers) override { return {}; }
  std::expected<std::shared_ptr<util::Chan<fwd::Response>>, util::Error> SubmitOrchestratorChecks(fwd::Payloads p,
                                                                                                  fwd::Headers,
                                                                                                  int) override {
    bytes += p.at(0)->size();
    auto ch = std::make_shared<util::Chan<fwd::Response>>(1);
    ch->Close();
    return ch;
  }
  size_t bytes = 0;
};

// The sender hands the messages straight to the serializer, as the
// aggregator's task would.
class SerializingSender final : public kelvane::aggregator::Sender {
 public:
  explicit SerializingSender(kelvane::serializer::Serializer* s) : s_(s) {}
  void OrchestratorMetadata(std::vector<kelvane::schema::MessageBody> msgs, std::string clusterID,
                            int payloadType) override {
    (void)s_->SendOrchestratorMetadata(std::move(msgs), "bench-host", std::move(clusterID), payloadType);
  }
  void Commit() override {}
  void Count(const std::string&, double, const std::string&, const std::vector<std::string>&) override {}
  void Counter(const std::string&, double, const std::string&, const std::vector<std::string>&) override {}
  void DisableDefaultHostname(bool) override {}
  void Event(kelvane::metrics::Event) override {}
  void EventPlatformEvent(std::string, std::string) override {}
  void FinalizeCheckServiceTag() override {}
  void Gauge(std::string, double, std::string, std::vector<std::string>) override {}
  kelvane::collector::check::SenderStats GetSenderStats() override { return {}; }
  void Histogram(const std::string&, double, const std::string&, const std::vector<std::string>&) override {}
  void HistogramBucket(const std::string&, int64_t, double, double, bool, const std::string&,
                       const std::vector<std::string>&, bool) override {}
  void Historate(const std::string&, double, const std::string&, const std::vector<std::string>&) override {}
  void MonotonicCount(const std::string&, double, const std::string&, const std::vector<std::string>&) override {}
  void MonotonicCountWithFlushFirstValue(const std::string&, double, const std::string&,
                                         const std::vector<std::string>&, bool) override {}
  void Rate(const std::string&, double, const std::string&, const std::vector<std::string>&) override {}
  void ServiceCheck(const std::string&, kelvane::metrics::ServiceCheckStatus, const std::string&,
                    const std::vector<std::string>&, const std::string&) override {}
  void SetCheckCustomTags(std::vector<std::string>) override {}
  void SetCheckService(std::string) override {}

 private:
  kelvane::serializer::Serializer* s_;
};

Json Meta(const std::string& kind, int i, const std::string& ns = "shop") {
  const std::string name = kind + "-" + std::to_string(i);
  return {{"name", name},
          {"namespace", ns},
          {"uid", "bench-" + name},
          {"resourceVersion", std::to_string(1000 + i)},
          {"creationTimestamp", "2024-03-01T10:00:00Z"},
          {"labels", {{"app", name}, {"team", "payments"}, {"tier", "backend"}, {"env", "prod"}}},
          {"annotations",
           {{"kubectl.kubernetes.io/last-applied-configuration", std::string(600, 'x')},
            {"deployment.kubernetes.io/revision", "3"}}}};
}

Json PodSpec() {
  return {{"containers",
           {{{"name", "app"},
             {"image", "registry.example/app:1.2.3"},
             {"args", {"--port=8080", "--password", "hunter2", "--log-level=info"}},
             {"env",
              {{{"name", "DB_PASSWORD"}, {"value", "hunter2"}},
               {{"name", "HOME"}, {"value", "/home/app"}},
               {{"name", "API_KEY"}, {"valueFrom", {{"secretKeyRef", {{"name", "s"}, {"key", "k"}}}}}}}},
             {"resources", {{"requests", {{"cpu", "250m"}, {"memory", "256Mi"}}}, {"limits", {{"memory", "512Mi"}}}}},
             {"ports", {{{"containerPort", 8080}, {"protocol", "TCP"}}}}},
            {{"name", "sidecar"}, {"image", "registry.example/proxy:2"}, {"args", {"--upstream=127.0.0.1:8080"}}}}}};
}

Json Workload(const std::string& kind, int i) {
  return {
      {"metadata", Meta(kind, i)},
      {"spec",
       {{"replicas", 3},
        {"selector", {{"matchLabels", {{"app", kind + std::to_string(i)}}}}},
        {"strategy", {{"type", "RollingUpdate"}, {"rollingUpdate", {{"maxUnavailable", "25%"}, {"maxSurge", "25%"}}}}},
        {"template", {{"metadata", {{"labels", {{"app", kind}}}}}, {"spec", PodSpec()}}}}},
      {"status",
       {{"replicas", 3},
        {"readyReplicas", 3},
        {"availableReplicas", 3},
        {"conditions", {{{"type", "Available"}, {"status", "True"}, {"message", "ok"}}}}}}};
}

orch::ListerMap Cluster() {
  auto lister = [](const std::function<Json(int)>& make, int n) {
    auto store = std::make_shared<kelvane::apiserver::Store>();
    for (int i = 0; i < n; ++i) {
      Json o = make(i);
      const std::string key = o["metadata"]["uid"].get<std::string>();
      store->Put(key, std::make_shared<const Json>(std::move(o)));
    }
    return kelvane::apiserver::Lister(store, kelvane::apiserver::kPods);
  };
  orch::ListerMap m;
  m.emplace("deployments", lister([](int i) { return Workload("deploy", i); }, 150));
  m.emplace("replicasets", lister([](int i) { return Workload("rs", i); }, 300));
  m.emplace("daemonsets", lister([](int i) { return Workload("ds", i); }, 5));
  m.emplace("statefulsets", lister([](int i) { return Workload("sts", i); }, 10));
  m.emplace("jobs", lister([](int i) { return Workload("job", i); }, 30));
  m.emplace(
      "cronjobs",
      lister(
          [](int i) {
            Json o = Workload("cron", i);
            o["spec"] = {{"schedule", "0 * * * *"}, {"jobTemplate", {{"spec", {{"template", {{"spec", PodSpec()}}}}}}}};
            return o;
          },
          10));
  // The unassigned-pod lister holds the 40 pods not yet scheduled of the 1,000.
  m.emplace(
      "pods",
      lister(
          [](int i) {
            return Json{
                {"metadata", Meta("pod", i)},
                {"spec", PodSpec()},
                {"status",
                 {{"phase", "Pending"},
                  {"conditions", {{{"type", "PodScheduled"}, {"status", "False"}, {"message", "0/100 nodes"}}}}}}};
          },
          40));
  m.emplace("services", lister(
                            [](int i) {
                              return Json{{"metadata", Meta("svc", i)},
                                          {"spec",
                                           {{"type", "ClusterIP"},
                                            {"clusterIP", "10.96.0." + std::to_string(i % 250)},
                                            {"selector", {{"app", "svc"}}},
                                            {"ports", {{{"port", 80}, {"targetPort", 8080}, {"protocol", "TCP"}}}}}}};
                            },
                            150));
  m.emplace("nodes", lister(
                         [](int i) {
                           Json md = Meta("node", i, "");
                           md["labels"]["node-role.kubernetes.io/worker"] = "";
                           Json images = Json::array();
                           for (int k = 0; k < 20; ++k) {
                             images.push_back({{"names", {"registry.example/img-" + std::to_string(k) + ":1"}},
                                               {"sizeBytes", 123456789}});
                           }
                           return Json{{"metadata", md},
                                       {"spec", {{"podCIDR", "10.4.0.0/24"}, {"providerID", "aws:///i-0abc"}}},
                                       {"status",
                                        {{"capacity", {{"cpu", "8"}, {"memory", "32Gi"}, {"pods", "110"}}},
                                         {"allocatable", {{"cpu", "7500m"}, {"memory", "30Gi"}, {"pods", "110"}}},
                                         {"conditions", {{{"type", "Ready"}, {"status", "True"}}}},
                                         {"addresses", {{{"type", "InternalIP"}, {"address", "10.0.0.1"}}}},
                                         {"nodeInfo", {{"kubeletVersion", "v1.28.3"}}},
                                         {"images", images}}}};
                         },
                         100));
  return m;
}

struct Fixture {
  Fixture() {
    kelvane::config::Global().Set("hostname", std::string("bench-host"));
    serializer = kelvane::serializer::NewSerializer(&dropped, &orchestratorFwd);
    sender = std::make_unique<SerializingSender>(serializer.get());
    orch::ClusterSource src;
    src.kubeSystemNamespace = [] {
      return std::expected<Json, util::Error>(Json{{"metadata", {{"creationTimestamp", "2024-01-01T00:00:00Z"}}}});
    };
    src.serverGitVersion = [] { return std::expected<std::string, util::Error>("v1.28.3"); };
    check.SetForTest(Cluster(), src,
                     [](std::string_view) {
                       return std::expected<std::vector<std::string>, util::Error>(std::vector<std::string>{});
                     },
                     "6f1c2b3a-0000-4000-8000-000000000001", true, {.LeaderSkip = true});
    check.ConfigForTest().KubeClusterName = "bench-cluster";
    check.ConfigForTest().IsScrubbingEnabled = true;
  }
  NullForwarder dropped, orchestratorFwd;
  std::unique_ptr<kelvane::serializer::Serializer> serializer;
  std::unique_ptr<SerializingSender> sender;
  orch::OrchestratorCheck check;
};

Fixture& F() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_Orchestrator_Run_First(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) {
    state.PauseTiming();
    kelvane::orchestrator::ResourceVersionCache().Flush();
    state.ResumeTiming();
    f.check.RunKinds(*f.sender);
  }
  state.counters["objects"] = 150 + 300 + 5 + 10 + 30 + 10 + 40 + 150 + 100;
}
BENCHMARK(BM_Orchestrator_Run_First)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

void BM_Orchestrator_Run_Unchanged(benchmark::State& state) {
  auto& f = F();
  f.check.RunKinds(*f.sender);  // everything sent once
  for (auto _ : state) f.check.RunKinds(*f.sender);
}
BENCHMARK(BM_Orchestrator_Run_Unchanged)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace
