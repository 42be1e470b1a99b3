// The topology intake payload: one flush of 10,000 components, 1,000
// health states and 1,000 raw metrics, written by the batcher's streaming
// writer and, beside it for comparison, the same document built and dumped
// with nlohmann-json.
#include <benchmark/benchmark.h>

#include <string>
#include <variant>

#include "pkg/util/nlohmann/json.h"

#include "pkg/batcher/batcher_impl.h"

namespace {

using namespace kelvane;  // NOLINT

// These are totals over all checks. Each of the 10 checks gets 1,000 components, 100 health states
// and 100 metrics.
constexpr int kComponents = 10000;
constexpr int kHealthStates = 1000;
constexpr int kRawMetrics = 1000;
constexpr int kChecks = 10;

// What ten checks hold at a flush.
batcher::CheckInstanceBatchStates BenchStates() {
  batcher::CheckInstanceBatchStates states;
  for (int c = 0; c < kChecks; ++c) {
    auto& state = states["kubernetes:cluster-" + std::to_string(c) + ":5f1c2d3e4a5b6c7d"];
    const std::string url = "cluster-" + std::to_string(c);
    state.Topology =
        topology::Topology{.StartSnapshot = true, .StopSnapshot = true, .Instance = {.Type = "kubernetes", .URL = url}};
    // The stride deals the components out without overlap: check 3 takes pod-3, pod-13 and so on
    // up to pod-9993, which is 1,000 of them.
    for (int i = c; i < kComponents; i += kChecks) {
      const std::string name = "pod-" + std::to_string(i);
      topology::Component comp{.ExternalID = "urn:kubernetes:/" + url + ":default:pod/" + name,
                               .Type = {.Name = "pod"}};
      (void)comp.Data.PutNonEmpty("name", name);
      (void)comp.Data.PutNonEmpty("namespace", "default");
      (void)comp.Data.PutNonEmpty("restarts", i % 7);
      (void)comp.Data.PutNonEmpty("cpuLimit", 0.25 + i % 4);
      (void)comp.Data.PutNonEmpty("labels", common::ValueList{"app:web", "tier:frontend", "pod-template-hash:7d9f8b"});
      (void)comp.Data.PutNonEmpty("tags", std::map<std::string, std::string>{
                                              {"cluster-name", url}, {"node", "node-" + std::to_string(i % 50)}});
      state.Topology->Components.push_back(std::move(comp));
    }
    // Ten streams for each check, each with 1000 / 10 / 10 = 10 states. The division is integral,
    // so totals that do not divide evenly would lose the remainder.
    for (int s = 0; s < 10; ++s) {
      const healthdata::Stream stream{.Urn = "urn:health:kubernetes:" + url,
                                      .SubStream = "stream-" + std::to_string(s)};
      // The map key is the stream's string form, and indexing creates the entry. The sub-stream
      // number keeps the ten keys of a check apart.
      auto& health = state.Health[stream.String()];
      health.Stream = stream;
      health.StartSnapshot = healthdata::StartSnapshotMetadata{.RepeatIntervalS = 30, .ExpiryIntervalS = 120};
      health.StopSnapshot = healthdata::StopSnapshotMetadata{};
      for (int h = 0; h < kHealthStates / kChecks / 10; ++h) {
        const std::string id = std::to_string(s) + "-" + std::to_string(h);
        // The values vary so that both forms of the output occur: an even h has an empty message,
        // which the JSON leaves out, and h = 0, 3, 6 and 9 are DEVIATING.
        health.CheckStates.push_back(healthdata::CheckData{
            .CheckState = healthdata::CheckState{.CheckStateID = "check-" + id,
                                                 .Message = h % 2 ? "Pod is running" : "",
                                                 .Health = h % 3 ? "CLEAR" : "DEVIATING",
                                                 .TopologyElementIdentifier = "urn:kubernetes:/" + url + ":pod/" + id,
                                                 .Name = "Pod health"}});
      }
    }
    // The metrics are optional and must be created before the first push_back. NlohmannPayload
    // also dereferences them without testing.
    state.Metrics.emplace();
    for (int m = 0; m < kRawMetrics / kChecks; ++m) {
      // With m = 25 this gives the name kubernetes.cpu.usage.5, the host node-25 and the value
      // 12.3 + 6.25 = 18.55.
      state.Metrics->push_back(telemetry::RawMetrics{.Name = "kubernetes.cpu.usage." + std::to_string(m % 20),
                                                     .Timestamp = 1700000000 + m,
                                                     .HostName = "node-" + std::to_string(m % 50),
                                                     .Value = 12.3 + m * 0.25,
                                                     .Tags = {"cluster:" + url, "pod:pod-" + std::to_string(m)}});
    }
  }
  return states;
}

// ---- The same document with nlohmann-json ------------------------------------------------

using ojson = nlohmann::ordered_json;

// Converts by the type the variant holds, calling itself for the elements of lists and maps, so
// nesting of any depth is followed.
ojson ToJson(const common::Value& v) {
  return std::visit(
      [](const auto& x) -> ojson {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, common::ValueList>) {
          // Starting from an explicit array makes an empty list print as [], where a
          // default-constructed value would print as null. The object below is made explicit for
          // the same reason.
          ojson a = ojson::array();
          for (const auto& e : x) a.push_back(ToJson(e));
          return a;
        } else if constexpr (std::is_same_v<T, common::ValueMap>) {
          ojson o = ojson::object();
          for (const auto& [k, e] : x) o[k] = ToJson(e);
          return o;
        } else {
          // The remaining alternatives are handed to nlohmann's own conversions, so a new type in
          // the variant must either be convertible or get a branch above.
          return ojson(x);
        }
      },
      v.storage());
}

// Data without entries becomes null, not an empty object.
ojson ToJson(const topology::Data& d) { return d.Entries() ? ToJson(common::Value(*d.Entries())) : ojson(nullptr); }

// ordered_json prints keys in the order they were inserted. The assignments here and in the
// functions below therefore have to follow the order of the batcher's writer, or the byte
// comparison fails.
ojson ToJson(const topology::Topology& t) {
  ojson o;
  o["start_snapshot"] = t.StartSnapshot;
  o["stop_snapshot"] = t.StopSnapshot;
  o["instance"] = {{"type", t.Instance.Type}, {"url", t.Instance.URL}};
  ojson comps = ojson::array();
  for (const auto& c : t.Components) {
    ojson j;
    j["externalId"] = c.ExternalID;
    j["type"] = {{"name", c.Type.Name}};
    j["data"] = ToJson(c.Data);
    // BenchStates sets no source properties, but the key is still written for every component.
    j["sourceProperties"] = ToJson(c.SourceProperties);
    comps.push_back(std::move(j));
  }
  o["components"] = std::move(comps);
  // Written as an empty array whatever the topology holds. That suffices for BenchStates, which
  // adds no relations; a state with relations would need them converted here.
  o["relations"] = ojson::array();
  o["delete_ids"] = t.DeleteIDs;
  return o;
}

ojson ToJson(const healthdata::Health& h) {
  ojson o;
  if (h.StartSnapshot) {
    o["start_snapshot"] = {{"repeat_interval_s", h.StartSnapshot->RepeatIntervalS}};
    // An expiry of 0 counts as not set and is left out. The bench streams use 120, so the key
    // appears.
    if (h.StartSnapshot->ExpiryIntervalS != 0)
      o["start_snapshot"]["expiry_interval_s"] = h.StartSnapshot->ExpiryIntervalS;
  }
  // The stop marker has no fields; the presence of an empty object is the whole message.
  if (h.StopSnapshot) o["stop_snapshot"] = ojson::object();
  o["stream"] = {{"urn", h.Stream.Urn}};
  if (!h.Stream.SubStream.empty()) o["stream"]["sub_stream_id"] = h.Stream.SubStream;
  ojson states = ojson::array();
  for (const auto& d : h.CheckStates) {
    // Requires CheckState to be set, as BenchStates does for each entry.
    const auto& s = *d.CheckState;
    ojson j;
    j["checkStateId"] = s.CheckStateID;
    if (!s.Message.empty()) j["message"] = s.Message;
    j["health"] = s.Health;
    j["topologyElementIdentifier"] = s.TopologyElementIdentifier;
    j["name"] = s.Name;
    states.push_back(std::move(j));
  }
  o["check_states"] = std::move(states);
  return o;
}

// The sections are written in the order health, internalHostname, metrics, topologies. Each
// gathers from all checks, hence three passes over the states. Every state must have its metrics
// and its topology set, since both are dereferenced directly.
std::string NlohmannPayload(const batcher::CheckInstanceBatchStates& states, const std::string& hostname) {
  ojson doc;
  ojson health = ojson::array();
  for (const auto& [id, state] : states) {
    for (const auto& [key, h] : state.Health) health.push_back(ToJson(h));
  }
  doc["health"] = std::move(health);
  doc["internalHostname"] = hostname;
  ojson metrics = ojson::array();
  for (const auto& [id, state] : states) {
    for (const auto& m : *state.Metrics) {
      ojson meta;
      if (!m.HostName.empty()) meta["hostname"] = m.HostName;
      if (!m.Tags.empty()) meta["tags"] = m.Tags;
      meta["type"] = "raw";
      // A metric is a positional array of four: name, timestamp, value and an object with the
      // rest. Host name and tags enter that object only when not empty, while the type is present
      // each time.
      metrics.push_back(ojson::array({m.Name, m.Timestamp, m.Value, std::move(meta)}));
    }
  }
  doc["metrics"] = std::move(metrics);
  ojson topologies = ojson::array();
  for (const auto& [id, state] : states) topologies.push_back(ToJson(*state.Topology));
  doc["topologies"] = std::move(topologies);
  // dump() without an indent gives compact JSON with no added whitespace, which the comparison of
  // bytes depends on.
  return doc.dump();
}

void BM_Topology_IntakePayload(benchmark::State& state) {
  // Built once, outside the loop, so that only the writing of the payload is timed.
  const auto states = BenchStates();
  size_t bytes = 0;
  for (auto _ : state) {
    auto payload = batcher::BuildIntakePayload(states, "node-1.example.internal");
    if (!payload) state.SkipWithError("payload failed");
    bytes = payload->size();
    benchmark::DoNotOptimize(payload);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Topology_IntakePayload)->Unit(benchmark::kMillisecond);

void BM_Topology_IntakePayloadNlohmann(benchmark::State& state) {
  const auto states = BenchStates();
  const std::string theirs = NlohmannPayload(states, "node-1.example.internal");
  const std::string ours = batcher::BuildIntakePayload(states, "node-1.example.internal").value();
  // Checked once before timing: the two figures compare like with like only if both writers give
  // the same bytes. A difference ends the benchmark with an error and no timing.
  if (theirs != ours) {
    size_t at = 0;
    while (at < theirs.size() && at < ours.size() && theirs[at] == ours[at]) at++;
    // The excerpt starts 40 bytes before the difference and spans 80: a difference at byte 100
    // shows bytes 60 to 139, one at byte 10 starts at 0. `from` cannot exceed either length, so
    // substr does not throw, even when one payload is a prefix of the other.
    const size_t from = at < 40 ? 0 : at - 40;
    const std::string why = "the two payloads differ at byte " + std::to_string(at) + ": ..." +
                            theirs.substr(from, 80) + " / ..." + ours.substr(from, 80);
    state.SkipWithError(why.c_str());
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    std::string payload = NlohmannPayload(states, "node-1.example.internal");
    bytes = payload.size();
    benchmark::DoNotOptimize(payload);
  }
  // The size of the last payload; the states do not change between rounds.
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Topology_IntakePayloadNlohmann)->Unit(benchmark::kMillisecond);

}  // namespace
