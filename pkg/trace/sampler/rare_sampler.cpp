/*
 * Answers whether a chunk holds a span kind worth keeping for its novelty. Sample splits chunks by
 * priority: those with a priority above 0 only record their kinds and get false, the others go
 * span by span through HandleTrace until one new kind wins a token. Both paths reach a per-shard
 * SeenSpans table through LoadSeenSpans; the map of tables and each table have their own locks.
 * Hit, miss and shrink counts are atomics that the reporter thread sends until Stop ends it.
 */
#include "pkg/trace/sampler/rare_sampler.h"

#include <algorithm>
#include <memory>

#include "pkg/trace/traceutil/traceutil.h"
#include "pkg/util/select.h"
#include "pkg/util/thread.h"

namespace kelvane::trace::sampler {

bool TokenBucket::Allow(util::Time now) {
  util::MutexLock lock(mu_);
  // Callers read the clock before they take the lock, so `now` may be older than last_. Such a
  // call adds nothing and leaves last_ alone, so no interval is credited twice.
  if (now > last_) {
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(burst_, tokens_ + elapsed * rate_);
    last_ = now;
  }
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

// The kinds seen in one (env, service) shard and until when they count.
class RareSampler::SeenSpans {
 public:
  explicit SeenSpans(std::atomic<int64_t>& shrinks, util::Time now) : shrinks_(shrinks), lastUse_(Nanos(now)) {}

  uint32_t Sign(const pb::Span& span) {
    const uint32_t h = ComputeSpanHash(span, "", true);
    util::ReaderLock lock(mu_);
    // Must match the keys that Shrink wrote. In a folded table, hashes 1234 and 2234 share key
    // 234, so a new kind can pass for a seen one.
    return shrunk_ ? h % kRareShardSize : h;
  }
  std::optional<util::Time> GetExpire(uint32_t h) {
    util::ReaderLock lock(mu_);
    auto it = expires_.find(h);
    if (it == expires_.end()) return std::nullopt;
    return it->second;
  }
  void Add(util::Time expiry, const pb::Span& span) {
    const uint32_t h = Sign(span);
    // Spares the writer lock when the entry would gain less than a minute. A shorter expiry gives
    // a negative difference and is skipped too, so a 2 minute record never cuts a 10 minute one
    // short.
    if (auto stored = GetExpire(h); stored && expiry - *stored < std::chrono::minutes(1)) return;
    util::WriterLock lock(mu_);
    expires_[h] = expiry;
    if (expires_.size() > kRareShardSize) Shrink();
  }
  void Touch(util::Time now) { lastUse_.store(Nanos(now), std::memory_order_relaxed); }
  int64_t LastUse() const { return lastUse_.load(std::memory_order_relaxed); }

 private:
  static int64_t Nanos(util::Time t) { return t.time_since_epoch().count(); }
  void Shrink() REQUIRES(mu_) {
    std::unordered_map<uint32_t, util::Time> folded;
    folded.reserve(kRareShardSize);
    // When several hashes fold onto one key, the expiry visited last stays.
    for (const auto& [h, t] : expires_) folded[h % kRareShardSize] = t;
    expires_ = std::move(folded);
    // Never reset: the table signs with folded keys until it is dropped.
    shrunk_ = true;
    shrinks_.fetch_add(1, std::memory_order_relaxed);
  }

  std::atomic<int64_t>& shrinks_;
  std::atomic<int64_t> lastUse_;
  util::SharedMutex mu_;
  std::unordered_map<uint32_t, util::Time> expires_ GUARDED_BY(mu_);
  bool shrunk_ GUARDED_BY(mu_) = false;
};

RareSampler::RareSampler(util::Clock& clock, MetricsClient* metrics)
    : clock_(clock), metrics_(metrics), limiter_(kRareTPS, kRareBurst, clock.Now()) {
  util::Ticker tick = clock_.NewTicker(kRareReportPeriod);
  auto ticker = std::make_shared<util::Ticker>(std::move(tick));
  reporter_ = util::StartThread("rare-sampler", [this, ticker] {
    util::Ticker& tick = *ticker;
    bool done = false;
    while (!done) {
      util::Select().Recv(&tick.C(), [&] { Report(); }).Recv(&exit_, [&] { done = true; }).Wait();
    }
  });
}

RareSampler::~RareSampler() { Stop(); }

void RareSampler::Stop() {
  exit_.Close();
  // The destructor calls Stop again after an explicit call; joinable() keeps the thread from being
  // joined twice.
  if (reporter_.joinable()) reporter_.join();
}

void RareSampler::Report() {
  // exchange reads and clears in one step, so a hit counted meanwhile goes into the next report.
  const int64_t hits = hits_.exchange(0);
  const int64_t misses = misses_.exchange(0);
  if (metrics_ == nullptr) return;
  metrics_->Count("kelvane.spanhub.sampler.rare.hits", hits, {}, 1);
  metrics_->Count("kelvane.spanhub.sampler.rare.misses", misses, {}, 1);
  metrics_->Gauge("kelvane.spanhub.sampler.rare.shrinks", static_cast<double>(shrinks_.load()), {}, 1);
}

size_t RareSampler::Shards() {
  util::ReaderLock lock(mu_);
  return seen_.size();
}

bool RareSampler::Sample(const pb::TraceChunk& chunk, std::string_view env) {
  const util::Time now = clock_.Now();
  auto [p, set] = GetSamplingPriority(chunk);
  if (set && p > 0) {
    HandlePriorityTrace(now, env, chunk);
    return false;
  }
  return HandleTrace(now, env, chunk);
}

namespace {
bool TakesPart(const pb::Span& s) { return traceutil::HasTopLevel(s) || traceutil::IsMeasured(s); }
}  // namespace

void RareSampler::HandlePriorityTrace(util::Time now, std::string_view env, const pb::TraceChunk& chunk) {
  const util::Time expiry = now + kPriorityTTL;
  for (const auto& s : chunk.Spans) {
    if (s && TakesPart(*s)) AddSpan(expiry, env, *s);
  }
}

bool RareSampler::HandleTrace(util::Time now, std::string_view env, const pb::TraceChunk& chunk) {
  const util::Time expiry = now + kRareTTL;
  bool rare = false;
  for (const auto& s : chunk.Spans) {
    if (!s || !TakesPart(*s)) continue;
    // Once a span has won, the rest are only recorded, so a chunk spends at most one token. With A
    // seen, B and C new: B wins, C is recorded and will not count as rare in the next chunk.
    if (rare) {
      AddSpan(expiry, env, *s);
    } else {
      rare = SampleSpan(now, env, *s);
    }
  }
  return rare;
}

bool RareSampler::SampleSpan(util::Time now, std::string_view env, pb::Span& span) {
  auto table = LoadSeenSpans(env, span, now);
  const uint32_t h = table->Sign(span);
  // Checked before the limiter, so a known kind costs no token. The expiry instant itself still
  // counts as seen.
  if (auto stored = table->GetExpire(h); stored && now <= *stored) return false;
  // A refused kind is not recorded, so it stays new and can win once tokens are back.
  if (!limiter_.Allow(now)) {
    misses_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  table->Add(now + kRareTTL, span);
  hits_.fetch_add(1, std::memory_order_relaxed);
  traceutil::SetMetric(span, "_zr.rare", 1);
  return true;
}

void RareSampler::AddSpan(util::Time expiry, std::string_view env, const pb::Span& span) {
  // `expiry` lies in the future, so the time of use is read afresh.
  LoadSeenSpans(env, span, clock_.Now())->Add(expiry, span);
}

std::shared_ptr<RareSampler::SeenSpans> RareSampler::LoadSeenSpans(std::string_view env, const pb::Span& span,
                                                                   util::Time now) {
  const Signature key = ServiceSignature{std::string(env), span.Service}.Hash();
  {
    util::ReaderLock lock(mu_);
    if (auto it = seen_.find(key); it != seen_.end()) {
      it->second->Touch(now);
      return it->second;
    }
  }
  util::WriterLock lock(mu_);
  // Another thread may have added the table between the two locks; a second one would split the
  // shard's kinds.
  if (auto it = seen_.find(key); it != seen_.end()) return it->second;
  if (seen_.size() >= kMaxRareShards) {
    // Bounded: the table used least recently makes room.
    auto oldest = std::min_element(seen_.begin(), seen_.end(), [](const auto& a, const auto& b) {
      return a.second->LastUse() < b.second->LastUse();
    });
    // Threads still working with the dropped table hold it by shared_ptr.
    seen_.erase(oldest);
  }
  auto table = std::make_shared<SeenSpans>(shrinks_, now);
  seen_.emplace(key, table);
  return table;
}

}  // namespace kelvane::trace::sampler
