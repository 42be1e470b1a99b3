// The Kubernetes resource messages of the process schema against
// libprotobuf's generated code for the same schema file, on the same bytes:
// a CollectorPod of the 100 fixture pods (test/testdata/orchestrator: 8
// labels, 4 annotations, one owner, 3 container statuses, requests and
// limits, the pod's 4 KB JSON as yaml) and a CollectorNode of 50 nodes
// (capacity, allocatable and address maps, 20 images each). The envelope's
// encodings 1 and 2 are measured on 6,000 pods: the fixture's, 60 times
// over with each copy's names, uids, IPs and container IDs of its own.
#include <benchmark/benchmark.h>

#include "pkg/util/nlohmann/json.h"

#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "bench/schema/schema_peer.h"
#include "proto/process/agent.kv.h"
#include "relaypack/process/envelope.h"

namespace {

namespace proc = kelvane::relaypack::process;
namespace peer = kelvane::bench::schema_peer;

// Builds process-schema messages from a file of fixture pods and from nodes generated in code,
// then times encoding and decoding them here and through libprotobuf. The messages are
// function-local statics, built on first use before a timing loop starts and only read afterwards.
// The peer side is fed the bytes that Marshal produced, so both sides handle the same content.
// Milli brings CPU quantities to thousandths: "250m" gives 250 and "2" gives 2000.
int64_t Milli(const std::string& v) { return v.ends_with('m') ? std::stoll(v) : std::stoll(v) * 1000; }
// Parsing stops at the first non-digit, so "128Mi" gives 128 shifted by 20, or 134217728 bytes.
// The suffix is not looked at, so values have to be in Mi.
int64_t Mebi(const std::string& v) { return std::stoll(v) << 20; }

// Uses the low four bits of one draw per digit. The generator is passed by reference, so
// successive calls continue its sequence and give different digits.
std::string HexDigits(std::mt19937_64& rng, int n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < n; ++i) s += kDigits[rng() & 15];
  return s;
}

// Copy k > 0 of a fixture pod: another replica, with its own name, uid,
// resource version, IP and container IDs.
nlohmann::json Replica(nlohmann::json k, int copy, int i) {
  // Copy 0 stays as the fixture has it, so MakePods(1) holds the original pods.
  if (copy == 0) return k;
  // The seed depends only on copy and index, which makes the data the same in every run. Pod 7 of
  // copy 3 is seeded with 3007; seeds stay distinct while a copy has at most 1,000 pods.
  std::mt19937_64 rng(static_cast<uint64_t>(copy) * 1000 + i);
  auto& md = k["metadata"];
  md["name"] = md["name"].get<std::string>() + "-" + HexDigits(rng, 5);
  // Follows the 8-4-4-4-12 layout of a UUID, with the fixed 4 and 8 in the version and variant
  // positions.
  md["uid"] = HexDigits(rng, 8) + "-" + HexDigits(rng, 4) + "-4" + HexDigits(rng, 3) + "-8" + HexDigits(rng, 3) + "-" +
              HexDigits(rng, 12);
  md["resourceVersion"] = std::to_string(200000 + copy * 100 + i);
  k["status"]["podIP"] =
      "10." + std::to_string(2 + copy / 250) + "." + std::to_string(copy % 250) + "." + std::to_string(i);
  for (auto& cs : k["status"]["containerStatuses"]) cs["containerID"] = "containerd://" + HexDigits(rng, 64);
  return k;
}

// The fixture's pods, `copies` times over.
proc::CollectorPod MakePods(int copies) {
  proc::CollectorPod c;
  std::ifstream f(KELVANE_ORCHESTRATOR_PODS);
  const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  // A missing file reads as empty text, which fails to parse just like damaged JSON. Since
  // exceptions are turned off for the parse, either case returns a message without pods, which the
  // benchmarks detect by their pod count.
  if (doc.is_discarded()) return c;
  c.ClusterName = "cluster-a";
  c.ClusterId = "6f1c2b3a-0000-4000-8000-000000000001";
  c.GroupId = 12345;
  c.GroupSize = 1;
  c.Tags = {"kube_cluster_name:cluster-a"};
  for (int copy = 0; copy < copies; ++copy) {
    // Restarts for each copy, so Replica receives the pod's position within its copy.
    int i = 0;
    for (const auto& item : doc["items"]) {
      // On a const object operator[] does not insert missing keys, so every field read through k
      // below has to exist in the fixture.
      const nlohmann::json k = Replica(item, copy, i++);
      auto& p = c.Pods.emplace_back();
      const auto& md = k["metadata"];
      auto& m = p.Metadata.emplace();
      m.Name = md["name"];
      m.Namespace = md["namespace"];
      m.Uid = md["uid"];
      m.CreationTimestamp = 1709294400;
      for (const auto& [key, v] : md["labels"].items()) m.Labels.push_back(key + ":" + v.get<std::string>());
      for (const auto& [key, v] : md["annotations"].items()) {
        m.Annotations.push_back(key + ":" + v.get<std::string>());
      }
      for (const auto& o : md["ownerReferences"]) {
        auto& r = m.OwnerReferences.emplace_back();
        r.Name = o["name"];
        r.Uid = o["uid"];
        r.Kind = o["kind"];
      }
      m.ResourceVersion = md["resourceVersion"];
      const auto& st = k["status"];
      p.IP = st["podIP"];
      p.NodeName = k["spec"]["nodeName"];
      p.Phase = st["phase"];
      for (const auto& s : st["containerStatuses"]) {
        auto& cs = p.ContainerStatuses.emplace_back();
        cs.Name = s["name"];
        cs.ContainerID = s["containerID"];
        cs.Ready = s["ready"];
        cs.RestartCount = s["restartCount"];
        // The pod's count is the sum over its containers: 1, 0 and 2 restarts give 3.
        p.RestartCount += cs.RestartCount;
        // Any state other than running, a terminated one included, is recorded as Waiting.
        cs.State = s["state"].contains("running") ? "Running" : "Waiting";
      }
      p.ConditionMessage = st["conditions"][0]["message"];
      p.Status = "Running";
      // Dumped after Replica has changed the pod, so the text carries the copy's own name, uid and
      // IDs. Repeated copies are thus not identical input for the compressor.
      p.Yaml = k.dump();
      for (const auto& ctr : k["spec"]["containers"]) {
        auto& r = p.ResourceRequirements.emplace_back();
        r.Name = ctr["name"];
        r.Type = proc::ResourceRequirementsType_container;
        const auto& res = ctr["resources"];
        // CPU goes in as thousandths and memory as bytes, both as integers in the same map.
        r.Limits["cpu"] = Milli(res["limits"]["cpu"]);
        r.Limits["memory"] = Mebi(res["limits"]["memory"]);
        r.Requests["cpu"] = Milli(res["requests"]["cpu"]);
        r.Requests["memory"] = Mebi(res["requests"]["memory"]);
      }
      p.QOSClass = st["qosClass"];
      p.PriorityClass = k["spec"]["priorityClassName"];
    }
  }
  return c;
}

const proc::CollectorPod& Pods() {
  static const proc::CollectorPod c = MakePods(1);
  return c;
}

// 6,000 pods: the fixture's 100, 60 times over.
const proc::CollectorPod& Pods6000() {
  static const proc::CollectorPod c = MakePods(60);
  return c;
}

const proc::CollectorNode& Nodes() {
  static const proc::CollectorNode c = [] {
    proc::CollectorNode c;
    c.ClusterName = "cluster-a";
    c.GroupId = 12346;
    c.GroupSize = 1;
    for (int i = 0; i < 50; ++i) {
      auto& n = c.Nodes.emplace_back();
      auto& m = n.Metadata.emplace();
      m.Name = "node-" + std::to_string(i);
      // Adding to a twelve-digit base keeps the last UUID group at twelve digits without padding.
      m.Uid = "2a3b4c5d-0000-4000-8000-" + std::to_string(100000000000 + i);
      m.CreationTimestamp = 1700000000 + i;
      for (int l = 0; l < 8; ++l) m.Labels.push_back("label-" + std::to_string(l) + ":value-" + std::to_string(i));
      m.ResourceVersion = std::to_string(500000 + i);
      n.PodCIDR = "10.244." + std::to_string(i) + ".0/24";
      n.PodCIDRs = {n.PodCIDR};
      n.ProviderID = "aws:///us-east-1a/i-0" + std::to_string(1000000 + i);
      n.Roles = {"worker"};
      n.Tags = {"node_schedulable:true", "node_status:ready"};
      n.Yaml = std::string(2048, 'n');
      auto& s = n.Status.emplace();
      // The int64_t operands matter: 32 shifted left by 30 does not fit in a 32-bit int.
      s.Capacity = {{"cpu", 8000}, {"memory", int64_t{32} << 30}, {"pods", 110}, {"ephemeral-storage", int64_t{100} << 30}};
      s.Allocatable = {{"cpu", 7800}, {"memory", int64_t{30} << 30}, {"pods", 110}, {"ephemeral-storage", int64_t{90} << 30}};
      s.NodeAddresses = {{"InternalIP", "192.168.1." + std::to_string(i)}, {"Hostname", m.Name},
                         {"ExternalIP", "52.0.0." + std::to_string(i)}};
      s.Status = "Ready";
      s.KubeletVersion = "v1.29.1";
      s.KubeProxyVersion = "v1.29.1";
      s.OperatingSystem = "linux";
      s.Architecture = "amd64";
      s.KernelVersion = "6.1.0-18-amd64";
      s.OsImage = "Debian GNU/Linux 12 (bookworm)";
      s.ContainerRuntimeVersion = "containerd://1.6.20";
      for (auto type : {"Ready", "MemoryPressure", "DiskPressure", "PIDPressure", "NetworkUnavailable"}) {
        auto& cond = s.Conditions.emplace_back();
        cond.Type = type;
        cond.Status = "False";
        cond.LastTransitionTime = 1700000000;
        cond.Reason = std::string("Kubelet") + type;
        cond.Message = "kubelet reports " + cond.Reason;
      }
      for (int k = 0; k < 20; ++k) {
        auto& img = s.Images.emplace_back();
        // k % 6 keeps the repeated letter within 'a' to 'f', so the 64 characters are valid hex
        // digits for a sha256 digest.
        img.Names = {"registry.example.com/team/image-" + std::to_string(k) + "@sha256:" + std::string(64, 'a' + k % 6),
                     "registry.example.com/team/image-" + std::to_string(k) + ":1." + std::to_string(k)};
        img.SizeBytes = 100000000 + k;
      }
    }
    return c;
  }();
  return c;
}

template <class T>
void Encode(benchmark::State& state, const T& m) {
  size_t n = 0;
  for (auto _ : state) {
    std::string out = m.Marshal();
    // The message does not change between rounds, so the size of the last output holds for all of
    // them.
    n = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void EncodePeer(benchmark::State& state, peer::Orchestrator kind, const std::string& bytes) {
  // Parsed once ahead of the loop, so only serialization is timed.
  auto p = peer::ParseOrchestrator(kind, bytes);
  if (!p) {
    state.SkipWithError("the peer does not parse the message");
    return;
  }
  for (auto _ : state) {
    std::string out = peer::SerializeOrchestrator(*p);
    benchmark::DoNotOptimize(out.data());
  }
  // Throughput is counted in the bytes handed in, the same basis that Encode uses for its own
  // output.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

template <class T>
void Decode(benchmark::State& state, const std::string& bytes) {
  for (auto _ : state) {
    // Declared inside the loop, so each round decodes into an empty message, and its construction
    // and destruction count towards the time.
    T m;
    if (m.Unmarshal(bytes)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(&m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void DecodePeer(benchmark::State& state, peer::Orchestrator kind, const std::string& bytes) {
  for (auto _ : state) {
    // The parsed message is released at the end of each round, so its cleanup is timed, as in
    // Decode.
    auto p = peer::ParseOrchestrator(kind, bytes);
    if (!p) state.SkipWithError("the peer does not parse the message");
    benchmark::DoNotOptimize(p.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_Orchestrator_Encode_Pods(benchmark::State& state) {
  // Without the fixture file the message would be empty, and the benchmark would report figures
  // for encoding next to nothing.
  if (Pods().Pods.size() != 100) return state.SkipWithError("fixture pods not found");
  Encode(state, Pods());
}
BENCHMARK(BM_Orchestrator_Encode_Pods);

void BM_Orchestrator_Encode_Pods_Peer(benchmark::State& state) {
  EncodePeer(state, peer::Orchestrator::kPod, Pods().Marshal());
}
BENCHMARK(BM_Orchestrator_Encode_Pods_Peer);

void BM_Orchestrator_Decode_Pods(benchmark::State& state) {
  if (Pods().Pods.size() != 100) return state.SkipWithError("fixture pods not found");
  Decode<proc::CollectorPod>(state, Pods().Marshal());
}
BENCHMARK(BM_Orchestrator_Decode_Pods);

void BM_Orchestrator_Decode_Pods_Peer(benchmark::State& state) {
  DecodePeer(state, peer::Orchestrator::kPod, Pods().Marshal());
}
BENCHMARK(BM_Orchestrator_Decode_Pods_Peer);

void BM_Orchestrator_Encode_Nodes(benchmark::State& state) { Encode(state, Nodes()); }
BENCHMARK(BM_Orchestrator_Encode_Nodes);

void BM_Orchestrator_Encode_Nodes_Peer(benchmark::State& state) {
  EncodePeer(state, peer::Orchestrator::kNode, Nodes().Marshal());
}
BENCHMARK(BM_Orchestrator_Encode_Nodes_Peer);

void BM_Orchestrator_Decode_Nodes(benchmark::State& state) {
  Decode<proc::CollectorNode>(state, Nodes().Marshal());
}
BENCHMARK(BM_Orchestrator_Decode_Nodes);

void BM_Orchestrator_Decode_Nodes_Peer(benchmark::State& state) {
  DecodePeer(state, peer::Orchestrator::kNode, Nodes().Marshal());
}
BENCHMARK(BM_Orchestrator_Decode_Nodes_Peer);

// A 6,000-pod payload in encoding 1 (JSON) and 2 (protobuf in a compressed
// 0.5 frame): the envelope's bytes, and the CPU per MB of the message's
// protobuf form.
void BM_Orchestrator_Envelope_Pods6000(benchmark::State& state) {
  const auto& m = Pods6000();
  if (m.Pods.size() != 6000) return state.SkipWithError("fixture pods not found");
  const auto encoding = static_cast<uint8_t>(state.range(0));
  // The protobuf size is the common measure for both encodings, so cpu_per_MB can be compared
  // between them even though the envelopes differ in size.
  const double protobuf = static_cast<double>(m.Size());
  size_t n = 0;
  for (auto _ : state) {
    auto env = proc::EncodeMessage({.Version = 3, .Encoding = encoding, .Type = 41}, m);
    n = env->size();
    benchmark::DoNotOptimize(env->data());
  }
  state.counters["protobuf_bytes"] = protobuf;
  state.counters["envelope_bytes"] = static_cast<double>(n);
  // The rate flag divides by elapsed CPU time and the invert flag flips the result into seconds
  // per MB. Ten rounds of 30 MB in 6 seconds make 50 MB per second, reported as 0.02. A MB here is
  // 1,000,000 bytes.
  state.counters["cpu_per_MB"] = benchmark::Counter(static_cast<double>(state.iterations()) * protobuf / 1e6,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Orchestrator_Envelope_Pods6000)->ArgName("encoding")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
