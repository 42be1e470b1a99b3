// The stats concentrator: turns processed spans into trace statistics. For
// each time bucket and aggregation key it sums hits, top-level hits, errors
// and duration, each span weighted by 1 / its trace's "_sample_rate", and
// keeps latency sketches of spans with and without error. Every bucket
// interval it puts one StatsPayload on the output queue (also when empty).
//
//   util::Chan<pb::StatsPayload> out(100);
//   Concentrator c(cfg, &out, clock);             // cfg.BucketInterval, DefaultEnv, Hostname
//   c.Start();
//   Input in;
//   in.Traces.push_back({NewWeightedTrace(chunk, root, hostname), env});
//   c.In().Send(std::move(in));
//   c.Stop();                                      // flushes once more
//
// The weighted spans hold copies of the fields the statistics need, so an
// Input stays valid after its chunks have been handed to the trace writer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pkg/trace/pb/stats.h"
#include "pkg/trace/pb/tracer_payload.h"
#include "pkg/trace/stats/sketch.h"
#include "pkg/util/chan.h"
#include "pkg/util/clock.h"
#include "pkg/util/mutex.h"

namespace kelvane::trace::stats {

// The settings the statistics read (filled by the program from its trace
// configuration).
struct StatsConfig {
  util::Duration BucketInterval = std::chrono::seconds(10);  // apm_config.bucket_size_seconds
  std::string DefaultEnv = "none";
  std::string Hostname;
  std::string AgentVersion;
};

// The group of spans whose environment is empty and whose program has no
// default environment either.
inline constexpr std::string_view kFallbackEnv = "none";

struct WeightedSpan {
  double Weight = 1;
  bool TopLevel = false;
  bool Measured = false;
  std::string Service;
  std::string Name;
  std::string Resource;
  std::string Type;
  int64_t Start = 0;
  int64_t Duration = 0;
  int32_t Error = 0;
  std::string StatusCode;  // meta "http.status_code"
  std::string Version;     // meta "version"
};

struct WeightedTrace {
  std::string TracerHostname;
  std::string Origin;
  // The top-level and measured spans, in chunk order: the others change no
  // statistic.
  std::vector<WeightedSpan> Spans;
};

struct EnvTrace {
  WeightedTrace Trace;
  std::string Env;
};

struct Input {
  std::vector<EnvTrace> Traces;
  std::string ContainerID;
};

// 1 / the root's "_sample_rate" when that is within (0, 1]; otherwise 1.
double Weight(const pb::Span* root);
WeightedTrace NewWeightedTrace(const pb::TraceChunk& chunk, const pb::Span* root, std::string_view tracerHostname);
// Meta "http.status_code" as an unsigned 32-bit number; 0 when absent,
// empty or unparsable (logged at debug level).
uint32_t GetStatusCode(std::string_view text);
// t - (t rem size), the remainder truncated toward zero.
int64_t AlignTs(int64_t t, int64_t size);
// The leading 10 or 11 bits of a duration, as a float.
double NsTimestampToFloat(int64_t ns);

struct BucketsAggregationKey {
  std::string Service, Name, Resource, Type;
  uint32_t StatusCode = 0;
  bool Synthetics = false;
  friend bool operator==(const BucketsAggregationKey&, const BucketsAggregationKey&) = default;
};

struct PayloadAggregationKey {
  std::string Env, Hostname, Version, ContainerID;
  friend bool operator==(const PayloadAggregationKey&, const PayloadAggregationKey&) = default;
};

struct Aggregation {
  BucketsAggregationKey Bucket;
  PayloadAggregationKey Payload;
  friend bool operator==(const Aggregation&, const Aggregation&) = default;
};

struct KeyHash {
  size_t operator()(const BucketsAggregationKey& k) const;
  size_t operator()(const PayloadAggregationKey& k) const;
};

// A uniform random number in [0, 1), for rounding the weighted sums.
using RandomSource = std::function<double()>;

class RawBucket {
 public:
  RawBucket(uint64_t start, uint64_t duration) : start_(start), duration_(duration) {}
  void HandleSpan(const WeightedSpan& s, std::string_view origin, std::string_view env, std::string_view hostname,
                  std::string_view containerID);
  std::unordered_map<PayloadAggregationKey, pb::ClientStatsBucket, KeyHash> Export(const RandomSource& rnd) const;
  size_t Groups() const { return groups_.size(); }

 private:
  struct GroupedStats {
    Aggregation key;
    double hits = 0, topLevelHits = 0, errors = 0, duration = 0;
    LatencySketch okDistribution, errDistribution;
  };
  uint64_t start_;
  uint64_t duration_;
  // Keyed by a hash of the ten key fields; collisions share a vector.
  std::unordered_map<uint64_t, std::vector<std::unique_ptr<GroupedStats>>> groups_;
};

class Concentrator {
 public:
  Concentrator(const StatsConfig& cfg, util::Chan<pb::StatsPayload>* out, util::Clock& clock,
               RandomSource rnd = nullptr);
  ~Concentrator();
  Concentrator(const Concentrator&) = delete;
  Concentrator& operator=(const Concentrator&) = delete;

  // Input queue (capacity 100); producers block while it is full.
  util::Chan<Input>& In() { return in_; }
  void Start();
  // Flushes once more (buckets younger than two intervals stay), then ends.
  void Stop();
  void Add(const Input& in);
  // The payload of the buckets due at `nowNs` (Unix nanoseconds).
  pb::StatsPayload FlushNow(int64_t nowNs);
  pb::StatsPayload Flush() { return FlushNow(clock_.Now().time_since_epoch().count()); }

 private:
  void AddAll(const std::vector<Input>& ins);
  void AddNow(const EnvTrace& t, std::string_view containerID) REQUIRES(mu_);
  void Run();

  static constexpr int64_t kBufferLen = 2;
  // How long the intake lets inputs gather once they come.
  static constexpr auto kGather = std::chrono::milliseconds(5);
  const int64_t bsize_;
  const std::string agentEnv_;
  const std::string agentHostname_;
  const std::string agentVersion_;
  util::Chan<pb::StatsPayload>* const out_;
  util::Clock& clock_;
  RandomSource rnd_;
  util::Chan<Input> in_{100};
  util::Chan<util::Signal> exit_;
  util::Mutex mu_;
  int64_t oldestTs_ GUARDED_BY(mu_);
  std::unordered_map<int64_t, std::unique_ptr<RawBucket>> buckets_ GUARDED_BY(mu_);
  std::thread runner_;
  std::thread intake_;
};

}  // namespace kelvane::trace::stats
