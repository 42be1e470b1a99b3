/*
 * Sums weighted spans into time buckets and turns the buckets that are due into stats payloads. An
 * intake thread takes inputs from the queue and adds them under a mutex; each span goes to the
 * bucket its end time falls in, and there to the group with the same key. A flush thread exports
 * due buckets on ticks and sends the result. Stopping joins the intake before the last flush, so
 * queued inputs are counted first.
 */
#include "pkg/trace/stats/concentrator.h"

#include <charconv>
#include <memory>
#include <random>

#include "pkg/trace/traceutil/traceutil.h"
#include "pkg/util/log/log.h"
#include "pkg/util/select.h"
#include "pkg/util/thread.h"

namespace kelvane::trace::stats {

namespace {

// Depends on order: h is shifted into the sum, so the same field hashes mixed in another order
// generally give another result.
inline size_t Mix(size_t h, size_t v) { return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)); }
inline size_t HashText(std::string_view s) { return std::hash<std::string_view>{}(s); }

// std::function needs a copyable callable, and the shared pointer lets its copies advance one
// generator state. The generator has no lock of its own; FlushNow draws from it while holding mu_.
RandomSource DefaultRandom() {
  auto gen = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [gen] { return std::uniform_real_distribution<double>(0, 1)(*gen); };
}

// The integer part of f, plus 1 with the probability of its fraction.
uint64_t Round(double f, const RandomSource& rnd) {
  // Written as a negation so that NaN gives 0 as well as zero and negative sums. For 2.5 a draw of
  // 0.49 gives 3 and a draw of 0.5 gives 2; a whole number has fraction 0 and is not rounded up.
  if (!(f > 0)) return 0;
  const auto i = static_cast<uint64_t>(f);
  return rnd() < f - static_cast<double>(i) ? i + 1 : i;
}

}  // namespace

size_t KeyHash::operator()(const BucketsAggregationKey& k) const {
  size_t h = HashText(k.Service);
  h = Mix(h, HashText(k.Name));
  h = Mix(h, HashText(k.Resource));
  h = Mix(h, HashText(k.Type));
  h = Mix(h, k.StatusCode);
  return Mix(h, k.Synthetics);
}

// Hashes the same four fields that operator== compares. Mixing in something equality ignores would
// let equal keys land apart in a map.
size_t KeyHash::operator()(const PayloadAggregationKey& k) const {
  size_t h = HashText(k.Env);
  h = Mix(h, HashText(k.Hostname));
  h = Mix(h, HashText(k.Version));
  return Mix(h, HashText(k.ContainerID));
}

double Weight(const pb::Span* root) {
  if (root == nullptr) return 1;
  auto rate = traceutil::GetMetric(*root, "_sample_rate");
  // The negated range test also sends NaN to weight 1. Requiring a rate above 0 avoids a division
  // by zero, and the upper bound keeps the weight at 1 or more: 0.25 gives 4, 1.5 gives 1.
  if (!rate || !(*rate > 0 && *rate <= 1)) return 1;
  return 1 / *rate;
}

WeightedTrace NewWeightedTrace(const pb::TraceChunk& chunk, const pb::Span* root, std::string_view tracerHostname) {
  WeightedTrace t;
  t.TracerHostname = std::string(tracerHostname);
  t.Origin = chunk.Origin;
  const double w = Weight(root);
  // The spans that count, marked first so that the list is sized once.
  thread_local std::vector<uint8_t> marks;
  // The buffer keeps its memory between calls on a thread, so old marks have to be cleared first.
  marks.clear();
  size_t counted = 0;
  for (const auto& s : chunk.Spans) {
    // Bit 1 stands for top-level, bit 2 for measured. A null span gets 0 but still takes a place,
    // which keeps marks[i] in step with chunk.Spans[i] and lets the second loop dereference
    // without a null check.
    const uint8_t m = !s ? 0 : (traceutil::HasTopLevel(*s) ? 1 : 0) | (traceutil::IsMeasured(*s) ? 2 : 0);
    counted += m != 0 ? 1 : 0;
    marks.push_back(m);
  }
  t.Spans.reserve(counted);
  for (size_t i = 0; i < chunk.Spans.size(); ++i) {
    if (marks[i] == 0) continue;
    const pb::Span* s = chunk.Spans[i].get();
    const bool top = (marks[i] & 1) != 0;
    const bool measured = (marks[i] & 2) != 0;
    WeightedSpan ws;
    ws.Weight = w;
    ws.TopLevel = top;
    ws.Measured = measured;
    ws.Service = s->Service;
    ws.Name = s->Name;
    ws.Resource = s->Resource;
    ws.Type = s->Type;
    ws.Start = s->Start;
    ws.Duration = s->Duration;
    ws.Error = s->Error;
    ws.StatusCode = std::string(traceutil::GetMetaDefault(*s, "http.status_code", ""));
    ws.Version = std::string(traceutil::GetMetaDefault(*s, "version", ""));
    t.Spans.push_back(std::move(ws));
  }
  return t;
}

uint32_t GetStatusCode(std::string_view text) {
  if (text.empty()) return 0;
  uint32_t code = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, code);
  // Parsing must use up the whole text: "4x4" stops after the first 4 and is refused. 4294967296
  // does not fit in 32 bits and comes back as an error.
  if (ec != std::errc() || p != end || text[0] == '-' || text[0] == '+') {
    log::Debugf("Invalid status code %s. Using 0.", text);
    return 0;
  }
  return code;
}

// For negative t this rounds up toward zero: AlignTs(-25, 10) is -20. The size must not be 0; the
// constructor makes sure of that for bsize_.
int64_t AlignTs(int64_t t, int64_t size) { return t - t % size; }

// Halves the value until it is at most 1024, then shifts it back, so the low bits become zero and
// close durations share one value. 3001 goes to 1500, then 750, and returns as 750 << 2 = 3000.
// Values up to 1024 are unchanged.
double NsTimestampToFloat(int64_t ns) {
  int shift = 0;
  while (ns > 1024) {
    ns >>= 1;
    ++shift;
  }
  return static_cast<double>(ns << shift);
}

// Finds the group through a hash of the ten key fields computed straight from the views, so a span
// of a known group needs no key strings built. The weighted sums stay fractional until Export
// rounds them.
void RawBucket::HandleSpan(const WeightedSpan& s, std::string_view origin, std::string_view env,
                           std::string_view hostname, std::string_view containerID) {
  const uint32_t code = GetStatusCode(s.StatusCode);
  const bool synthetics = origin.starts_with("synthetics");
  size_t h = HashText(s.Service);
  h = Mix(h, HashText(s.Name));
  h = Mix(h, HashText(s.Resource));
  h = Mix(h, HashText(s.Type));
  h = Mix(h, code);
  h = Mix(h, synthetics);
  h = Mix(h, HashText(env));
  h = Mix(h, HashText(hostname));
  h = Mix(h, HashText(s.Version));
  h = Mix(h, HashText(containerID));
  auto& chain = groups_[h];
  GroupedStats* g = nullptr;
  // An equal hash does not prove an equal key, so all ten fields are compared. Without this, two
  // colliding groups would be merged.
  for (auto& c : chain) {
    const Aggregation& k = c->key;
    if (k.Bucket.Service == s.Service && k.Bucket.Name == s.Name && k.Bucket.Resource == s.Resource &&
        k.Bucket.Type == s.Type && k.Bucket.StatusCode == code && k.Bucket.Synthetics == synthetics &&
        k.Payload.Env == env && k.Payload.Hostname == hostname && k.Payload.Version == s.Version &&
        k.Payload.ContainerID == containerID) {
      g = c.get();
      break;
    }
  }
  // The key strings are copied here because the views may end with the call. Holding the group by
  // unique_ptr keeps g valid when the chain grows.
  if (g == nullptr) {
    auto fresh = std::make_unique<GroupedStats>();
    fresh->key = Aggregation{{s.Service, s.Name, s.Resource, s.Type, code, synthetics},
                             {std::string(env), std::string(hostname), s.Version, std::string(containerID)}};
    g = fresh.get();
    chain.push_back(std::move(fresh));
  }
  // The weight applies to the sums, not to the sketch: a span of weight 2.5 adds 2.5 to hits but
  // one entry to a distribution.
  if (s.TopLevel) g->topLevelHits += s.Weight;
  g->hits += s.Weight;
  if (s.Error != 0) g->errors += s.Weight;
  g->duration += static_cast<double>(s.Duration) * s.Weight;
  // A value the sketch refuses is dropped.
  (void)(s.Error != 0 ? g->errDistribution : g->okDistribution).Add(NsTimestampToFloat(s.Duration));
}

// Splits the groups by payload key and gives each key one bucket with this bucket's start and
// duration. Nothing is reset, but rounding draws random numbers, so a second export could give
// other figures. FlushNow therefore exports a bucket once and erases it.
std::unordered_map<PayloadAggregationKey, pb::ClientStatsBucket, KeyHash> RawBucket::Export(
    const RandomSource& rnd) const {
  std::unordered_map<PayloadAggregationKey, pb::ClientStatsBucket, KeyHash> out;
  for (const auto& [h, chain] : groups_) {
    for (const auto& g : chain) {
      pb::ClientGroupedStats gs;
      gs.OkSummary = g->okDistribution.Encode();
      gs.ErrorSummary = g->errDistribution.Encode();
      // Each sum has its own draw. In a group with hits and errors both 2.5, one may become 2 and
      // the other 3.
      gs.Hits = Round(g->hits, rnd);
      gs.Errors = Round(g->errors, rnd);
      gs.Duration = Round(g->duration, rnd);
      gs.TopLevelHits = Round(g->topLevelHits, rnd);
      gs.Service = g->key.Bucket.Service;
      gs.Name = g->key.Bucket.Name;
      gs.Resource = g->key.Bucket.Resource;
      gs.Type = g->key.Bucket.Type;
      gs.Synthetics = g->key.Bucket.Synthetics;
      gs.HTTPStatusCode = g->key.Bucket.StatusCode;
      auto [it, fresh] = out.try_emplace(g->key.Payload);
      if (fresh) {
        it->second.Start = start_;
        it->second.Duration = duration_;
        it->second.AgentTimeShift = 0;
      }
      it->second.Stats.push_back(std::move(gs));
    }
  }
  return out;
}

// bsize_ is declared before oldestTs_, which divides by it, and members are initialised in
// declaration order. The queue and the clock are not owned and must outlive this object, since
// even the destructor may flush.
Concentrator::Concentrator(const StatsConfig& cfg, util::Chan<pb::StatsPayload>* out, util::Clock& clock,
                           RandomSource rnd)
    : bsize_(cfg.BucketInterval.count() > 0 ? cfg.BucketInterval.count()
                                            : std::chrono::nanoseconds(std::chrono::seconds(10)).count()),
      agentEnv_(cfg.DefaultEnv),
      agentHostname_(cfg.Hostname),
      agentVersion_(cfg.AgentVersion),
      out_(out),
      clock_(clock),
      rnd_(rnd ? std::move(rnd) : DefaultRandom()),
      oldestTs_(AlignTs(clock.Now().time_since_epoch().count(), bsize_)) {
  if (cfg.BucketInterval.count() <= 0) {
    log::Warnf("Invalid stats bucket interval %v, using 10s", cfg.BucketInterval);
  }
}

// Destroying a joinable std::thread ends the program, so a running concentrator is stopped here.
// After an explicit Stop the thread is no longer joinable and no second flush is sent.
Concentrator::~Concentrator() {
  if (runner_.joinable()) Stop();
}

void Concentrator::Add(const Input& in) {
  util::MutexLock lock(mu_);
  for (const EnvTrace& t : in.Traces) AddNow(t, in.ContainerID);
}

// Takes the lock once for the whole batch, so a flush sees the batch entirely or not at all.
void Concentrator::AddAll(const std::vector<Input>& ins) {
  util::MutexLock lock(mu_);
  for (const Input& in : ins) {
    for (const EnvTrace& t : in.Traces) AddNow(t, in.ContainerID);
  }
}

void Concentrator::AddNow(const EnvTrace& t, std::string_view containerID) {
  std::string_view env = t.Env.empty() ? std::string_view(agentEnv_) : std::string_view(t.Env);
  if (env.empty()) env = kFallbackEnv;
  const std::string_view hostname =
      t.Trace.TracerHostname.empty() ? std::string_view(agentHostname_) : std::string_view(t.Trace.TracerHostname);
  for (const WeightedSpan& s : t.Trace.Spans) {
    if (!s.TopLevel && !s.Measured) continue;
    // The end fits: normalisation caps the duration to what the start leaves.
    const int64_t end = static_cast<int64_t>(static_cast<uint64_t>(s.Start) + static_cast<uint64_t>(s.Duration));
    // The end of the span picks the bucket: with 10 s buckets, a span from 9 s to 10 s belongs to
    // the one starting at 10 s.
    int64_t btime = AlignTs(end, bsize_);
    // Late spans go to the oldest open bucket, so one that was already flushed is not created
    // again.
    if (btime < oldestTs_) btime = oldestTs_;
    auto& b = buckets_[btime];
    if (!b) b = std::make_unique<RawBucket>(static_cast<uint64_t>(btime), static_cast<uint64_t>(bsize_));
    b->HandleSpan(s, t.Trace.Origin, env, hostname, containerID);
  }
}

// Takes out the buckets that are at least two intervals past their start, then builds the payload
// from local data with the lock released, so the intake is not held up. Buckets with the same
// payload key end up in one client payload.
pb::StatsPayload Concentrator::FlushNow(int64_t nowNs) {
  std::unordered_map<PayloadAggregationKey, std::vector<pb::ClientStatsBucket>, KeyHash> byKey;
  {
    util::MutexLock lock(mu_);
    for (auto it = buckets_.begin(); it != buckets_.end();) {
      if (it->first > nowNs - kBufferLen * bsize_) {
        ++it;
        continue;
      }
      log::Debugf("flushing bucket %d", it->first);
      for (auto& [key, b] : it->second->Export(rnd_)) byKey[key].push_back(std::move(b));
      it = buckets_.erase(it);
    }
    // With 10 s buckets and a flush at 45 s, buckets starting at or before 25 s leave and the
    // limit becomes 40 - 10 = 30 s, the oldest one still open. It moves forward only, even if the
    // clock steps back.
    const int64_t newOldest = AlignTs(nowNs, bsize_) - (kBufferLen - 1) * bsize_;
    if (newOldest > oldestTs_) {
      log::Debugf("update oldestTs to %d", newOldest);
      oldestTs_ = newOldest;
    }
  }
  pb::StatsPayload p;
  p.AgentHostname = agentHostname_;
  p.AgentEnv = agentEnv_;
  p.AgentVersion = agentVersion_;
  p.Stats.reserve(byKey.size());
  for (auto& [key, buckets] : byKey) {
    pb::ClientStatsPayload c;
    c.Hostname = key.Hostname;
    c.Env = key.Env;
    c.Version = key.Version;
    c.ContainerID = key.ContainerID;
    c.Stats = std::move(buckets);
    p.Stats.push_back(std::move(c));
  }
  return p;
}

void Concentrator::Start() {
  // Made on the caller's thread, so the interval counts from this call and not from when the flush
  // thread gets to run.
  util::Ticker tick = clock_.NewTicker(util::Duration(bsize_));
  intake_ = util::StartThread("concentrator", [this] {
    bool done = false;
    std::vector<Input> batch;
    while (!done) {
      util::Select()
          .Recv(&in_,
                [&](std::optional<Input> in) {
                  if (in) {
                    Add(*in);
                  } else {
                    done = true;
                  }
                })
          .Recv(&exit_, [&] { done = true; })
          .Wait();
      // While inputs keep coming they are taken together every kGather
      // rather than waking this thread once each.
      while (!done) {
        // Serves as a pause of kGather that a stop cuts short. An empty result can mean timeout or
        // closing, so Closed() decides which it was.
        if (!exit_.RecvFor(kGather) && exit_.Closed()) done = true;
        batch.clear();
        if (in_.TryRecvMany(batch, in_.Cap()) == 0) break;
        AddAll(batch);
      }
    }
    // What was queued before the stop still counts.
    while (auto in = in_.TryRecv()) Add(*in);
  });
  auto ticker = std::make_shared<util::Ticker>(std::move(tick));
  // Flushing has its own thread because Send can block on a full output queue. FlushNow has
  // released mu_ by then, so the intake goes on counting.
  runner_ = util::StartThread("concentr-flush", [this, ticker] {
    util::Ticker& tick = *ticker;
    log::Debugf("Starting concentrator");
    bool done = false;
    while (!done) {
      util::Select()
          .Recv(&tick.C(), [&] { (void)out_->Send(Flush()); })  // false only once the queue is closed
          .Recv(&exit_, [&] { done = true; })
          .Wait();
    }
  });
}

// The order matters. Closing exit_ ends both loops, joining the intake waits until the queued
// inputs are counted, and joining the flush thread makes the payload sent below the last one. The
// output queue needs room or a reader, or this call blocks.
void Concentrator::Stop() {
  exit_.Close();
  if (intake_.joinable()) intake_.join();
  if (runner_.joinable()) runner_.join();
  log::Infof("Exiting concentrator, computing remaining stats");
  (void)out_->Send(Flush());  // false only once the queue is closed
  in_.Close();
}

}  // namespace kelvane::trace::stats
