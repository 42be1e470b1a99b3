// The kubelet pod list: decoding and filtering a node's "/pods" answer
// (110 pods, the per-node default, about 540 KB), a DOM parse of the same
// text for comparison, a pull of the pod watcher over an unchanged list,
// a container lookup answered from the cached list, and the heap the
// cached list holds.
//
// KELVANE_BENCH_PODLIST=<file> decodes that file instead of the generated
// list (bench/kubelet_decode_peer.sh passes the one its peer reads).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "pkg/util/nlohmann/json.h"

#include "bench/bench_util.h"
#include "pkg/config/keys.h"
#include "pkg/util/cache/cache.h"
#include "pkg/util/kubernetes/kubelet/kubeutil_impl.h"
#include "pkg/util/kubernetes/kubelet/pod.h"
#include "pkg/util/kubernetes/kubelet/podwatcher.h"
#include "pkg/util/strfmt.h"

namespace kelvane {
namespace {

namespace kl = kubelet;
using namespace std::chrono_literals;

// Pads with zeros to 32 digits. PodJSON joins two of these, pod then container, into a 64-digit
// container ID that is different for each container in the list.
std::string Hex32(int v) { return util::Sprintf("%032x", v); }

// A pod as the kubelet lists it, with the members no reader needs
// (managed fields, volumes, tolerations) that make up much of a real list.
std::string PodJSON(int i) {
  // Starts with one entry already in place, so each entry added below can begin with a comma.
  std::string annotations = R"("kubernetes.io/config.source":"api")";
  for (int j = 0; j < 12; ++j)
    annotations += util::Sprintf(R"(,"example.com/annotation-%d":"%s")", j, std::string(60, 'x'));
  std::string specs, statuses, managed;
  // The container's spec, status and managed-field entry are built together because they must
  // agree on the name, and the first two on the image.
  for (int j = 0; j < 2; ++j) {
    const std::string name = util::Sprintf("c%d", j);
    const std::string image = util::Sprintf("registry.local/team/app%d:1.%d", i, j);
    specs +=
        util::Sprintf(R"(%s{"name":"%s","image":"%s","ports":[{"containerPort":8080,"name":"http","protocol":"TCP"}],)"
                      R"("env":[{"name":"APP","value":"1"},{"name":"URL","value":"$(APP)-x"}],"resources":{},)"
                      R"("terminationMessagePath":"/dev/termination-log","imagePullPolicy":"IfNotPresent"})",
                      j ? "," : "", name, image);
    statuses += util::Sprintf(
        R"(%s{"name":"%s","state":{"running":{"startedAt":"2026-12-19T10:00:00Z"}},"lastState":{},"ready":true,)"
        R"("restartCount":0,"image":"%s","imageID":"docker-pullable://registry.local/team/app%d@sha256:%s",)"
        R"("containerID":"containerd://%s%s","started":true})",
        j ? "," : "", name, image, i, std::string(64, 'a'), Hex32(i), Hex32(j));
    // In a raw string the backslashes reach the JSON as written, where they escape the quotes
    // inside the key.
    managed += util::Sprintf(
        R"(%s"k:{\"name\":\"%s\"}":{".":{},"f:image":{},"f:imagePullPolicy":{},"f:name":{},"f:resources":{}})",
        j ? "," : "", name);
  }
  std::string fields;
  // Both managers repeat the managed fields of all containers, which adds bulk that a decoder has
  // to skip.
  for (const char* m : {"kube-controller-manager", "kubelet"}) {
    fields += util::Sprintf(
        R"(%s{"manager":"%s","operation":"Update","apiVersion":"v1","time":"2026-12-19T10:00:00Z",)"
        R"("fieldsType":"FieldsV1","fieldsV1":{"f:metadata":{"f:labels":{".":{},"f:app":{}},"f:ownerReferences":{".":{}}},)"
        R"("f:spec":{"f:containers":{%s}},"f:status":{"f:conditions":{"k:{\"type\":\"Ready\"}":{".":{},"f:status":{}}}}}})",
        fields.empty() ? "" : ",", m, managed);
  }
  // The arguments are matched by position alone, so a placeholder added to the text needs its
  // argument at the same place in the list. Pod 8 becomes app8-5d6f7-x0008 in ns1, since
  // namespaces repeat after 7.
  return util::Sprintf(
      R"({"metadata":{"name":"app%d-5d6f7-x%04d","namespace":"ns%d","uid":"uid-%08d-0000-0000-0000-000000000000",)"
      R"("resourceVersion":"1234","creationTimestamp":"2026-12-19T09:59:00Z","labels":{"app":"app%d"},)"
      R"("annotations":{%s},"ownerReferences":[{"apiVersion":"apps/v1","kind":"ReplicaSet","name":"app%d-5d6f7",)"
      R"("uid":"owner-%d","controller":true,"blockOwnerDeletion":true}],"managedFields":[%s]},)"
      R"("spec":{"volumes":[{"name":"kube-api-access","projected":{"sources":[],"defaultMode":420}}],)"
      R"("containers":[%s],"restartPolicy":"Always","nodeName":"node-a","serviceAccountName":"default",)"
      R"("tolerations":[{"key":"node.kubernetes.io/not-ready","operator":"Exists","effect":"NoExecute","tolerationSeconds":300}]},)"
      R"("status":{"phase":"Running","conditions":[{"type":"Initialized","status":"True","lastProbeTime":null,)"
      R"("lastTransitionTime":"2026-12-19T09:59:00Z"},{"type":"Ready","status":"True","lastProbeTime":null,)"
      R"("lastTransitionTime":"2026-12-19T10:00:00Z"}],"hostIP":"10.0.0.1","podIP":"10.4.0.5",)"
      R"("podIPs":[{"ip":"10.4.0.5"}],"startTime":"2026-12-19T09:59:00Z","qosClass":"BestEffort",)"
      R"("initContainerStatuses":[],"containerStatuses":[%s]}})",
      i, i, i % 7, i, i, annotations, i, i, fields, specs, statuses);
}

std::string PodListJSON(int n) {
  // When the variable is set, the file's text is used as it is and n is ignored, so the 110 in a
  // benchmark's name then says nothing about the list's length.
  if (const char* file = std::getenv("KELVANE_BENCH_PODLIST")) {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string body = R"({"kind":"PodList","apiVersion":"v1","metadata":{},"items":[)";
  // The comma goes in front of each pod but the first, which keeps the array valid for any n, zero
  // included.
  for (int i = 0; i < n; ++i) body += (i ? "," : "") + PodJSON(i);
  return body + "]}";
}

// One instant for all decodes, so the result of the filtering cannot shift between iterations as
// the clock moves.
const util::Time kNow = util::Now();

void BM_Kubelet_PodListDecode(benchmark::State& state) {
  const std::string body = PodListJSON(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto pods = kl::DecodePodList(body, 900s, kNow);
    // An empty list counts as a failure too: if the filter dropped every pod, the time would look
    // good and mean nothing.
    if (!pods || pods->empty()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(pods);
  }
  // The text size times the iterations lets the library report bytes per second, which can be
  // compared with the DOM parse even for a list read from a file.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["body_KB"] = static_cast<double>(body.size()) / 1024;
}
BENCHMARK(BM_Kubelet_PodListDecode)->Arg(110)->Unit(benchmark::kMillisecond);

// The same text into a DOM (what a decoder that builds everything costs).
void BM_Kubelet_PodListDecodeDOM(benchmark::State& state) {
  const std::string body = PodListJSON(static_cast<int>(state.range(0)));
  // The parsed document is a temporary, so freeing it is timed as well, just as the decoded pods
  // are freed inside the loop above. No pod is filtered here.
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Kubelet_PodListDecodeDOM)->Arg(110)->Unit(benchmark::kMillisecond);

// Takes the place of the kubelet for the watcher. A pull copies the list of pointers, not the
// pods, so repeated pulls see the same pod objects until the benchmark assigns another list.
class ListKubelet final : public kl::KubeUtilInterface {
 public:
  std::vector<kl::PodPtr> pods;
  std::expected<std::vector<kl::PodPtr>, util::Error> GetLocalPodList(const util::Context&) override { return pods; }
  std::expected<std::string, util::Error> GetNodename(const util::Context&) override { return ""; }
  std::expected<bool, util::Error> IsAgentHostNetwork(const util::Context&) override { return false; }
};

void BM_Kubelet_PodWatcherPull(benchmark::State& state) {
  bench::QuietLogger();
  auto ku = std::make_shared<ListKubelet>();
  ku->pods = *kl::DecodePodList(PodListJSON(static_cast<int>(state.range(0))), 900s, kNow);
  // The watcher remembers what it has seen, so it is made once outside the loop. With a new one
  // for each iteration, every pod would count as changed.
  kl::PodWatcher w(ku, 15s);
  (void)w.PullChanges(util::Background());  // the first pull sees every pod
  for (auto _ : state) {
    auto changed = w.PullChanges(util::Background());
    // Guards the premise of the benchmark: a pull that reports any pod has done more work than the
    // unchanged case.
    if (!changed || !changed->empty()) state.SkipWithError("an unchanged list changed");
  }
}
BENCHMARK(BM_Kubelet_PodWatcherPull)->Arg(110)->Unit(benchmark::kMicrosecond);

// The same content in new objects at each pull (a list fetched again from
// the kubelet): every pod's labels and annotations are digested again.
void BM_Kubelet_PodWatcherPullRefetched(benchmark::State& state) {
  bench::QuietLogger();
  const std::string body = PodListJSON(static_cast<int>(state.range(0)));
  auto ku = std::make_shared<ListKubelet>();
  // The same text decoded twice gives equal pods in separate objects, so nothing can be recognised
  // as unchanged by its address.
  const std::vector<kl::PodPtr> lists[2] = {*kl::DecodePodList(body, 900s, kNow), *kl::DecodePodList(body, 900s, kNow)};
  kl::PodWatcher w(ku, 15s);
  // The pull before the loop takes lists[1] because the first timed pull takes lists[0]. Starting
  // with lists[0] would let that first pull see the very objects it saw before.
  ku->pods = lists[1];
  (void)w.PullChanges(util::Background());
  size_t i = 0;
  for (auto _ : state) {
    // Alternates 0, 1, 0, 1, so each pull gets other objects than the one before it. Copying the
    // pointers is part of the measured time, but small next to the digests.
    ku->pods = lists[i++ % 2];
    auto changed = w.PullChanges(util::Background());
    if (!changed || !changed->empty()) state.SkipWithError("an unchanged list changed");
  }
}
BENCHMARK(BM_Kubelet_PodWatcherPullRefetched)->Arg(110)->Unit(benchmark::kMicrosecond);

// The pod of the last container of the list, answered from the cache.
void BM_Kubelet_CachedContainerLookup(benchmark::State& state) {
  bench::QuietLogger();
  const int n = static_cast<int>(state.range(0));
  auto pods = *kl::DecodePodList(PodListJSON(n), 900s, kNow);
  // The last container of the last pod is the longest way for a search that goes through the list
  // from the front.
  const std::string id = pods.back()->Status.AllContainers.back().ID;
  // Must be in place before the first lookup, since the list comes from the cache here and not
  // from a kubelet. One hour is long enough that the entry does not expire during the run.
  cache::SharedCache().Set(kl::kPodListCacheKey, std::make_shared<const std::vector<kl::PodPtr>>(pods), 1h);
  kl::KubeUtil ku(config::Global());
  for (auto _ : state) {
    auto pod = ku.GetPodForContainerID(util::Background(), id);
    if (!pod) state.SkipWithError("not found");
    benchmark::DoNotOptimize(pod);
  }
  // The cache is shared by the whole process, so an entry left behind would answer pod list
  // requests of benchmarks that run later.
  cache::SharedCache().Delete(kl::kPodListCacheKey);
}
BENCHMARK(BM_Kubelet_CachedContainerLookup)->Arg(110)->Unit(benchmark::kMicrosecond);

// Directly mapped blocks are counted apart from the rest, and a list of this size may use both
// kinds, hence the sum.
size_t HeapInUse() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// The heap a decoded, cached list holds (the body itself freed).
void BM_Kubelet_CachedPodListHeap(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  double held = 0;
  for (auto _ : state) {
    std::shared_ptr<const std::vector<kl::PodPtr>> list;
    // The list is declared inside the loop, so the one from the previous iteration is already
    // freed when this baseline is read.
    const size_t before = HeapInUse();
    {
      const std::string body = PodListJSON(n);
      // The vector is moved out of the temporary result, so no second copy of it is left. The
      // inner scope then frees the JSON text, and the difference taken below covers the decoded
      // list alone.
      list = std::make_shared<const std::vector<kl::PodPtr>>(*kl::DecodePodList(body, 900s, kNow));
    }
    // Overwritten by each iteration, so the counter reports the last one and not an average.
    held = static_cast<double>(HeapInUse() - before);
    // Keeps the list in use until after the heap has been read.
    benchmark::DoNotOptimize(list);
  }
  state.counters["held_MB"] = held / (1024 * 1024);
}
// The heap figure is the result here, so three iterations are enough. The time shown beside it
// includes generating the JSON and is not a decoding time.
BENCHMARK(BM_Kubelet_CachedPodListHeap)->Arg(110)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelvane
