/*
 * Gathers counts per metric context as samples come in, while a thread of its own watches the
 * per-second totals for bursts. storeMetricStats adds to the statistics and to the current slot of
 * a five-slot ring; loop calls tick, which judges that slot and moves on once the second has
 * changed. Both work under mu_. GetJSONDebugStats writes the statistics as JSON, and
 * FormatDebugStats, which needs no server object, reads that text back into a table.
 */
#include "pkg/zepstatsd/debug_stats.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <vector>

#include "pkg/util/nlohmann/json.h"

#include "pkg/util/json_writer.h"
#include "pkg/util/log/log.h"
#include "pkg/util/rfc3339.h"
#include "pkg/util/select.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"

namespace kelvane::zepstatsd {

namespace {

constexpr auto kTickPeriod = std::chrono::milliseconds(100);

// The local time of `t`: broken-down fields, offset east of UTC in
// seconds and the zone's abbreviation.
struct LocalTime {
  std::tm tm{};
  long offset = 0;
  std::string zone;
};

LocalTime Local(util::Time t) {
  LocalTime lt;
  // Rounding down rather than toward zero matters before 1970: -0.5 s belongs to second -1, not 0.
  const std::time_t secs = static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
  localtime_r(&secs, &lt.tm);
  lt.offset = lt.tm.tm_gmtoff;
  if (lt.tm.tm_zone != nullptr) lt.zone = lt.tm.tm_zone;
  return lt;
}

std::string OffsetText(long offset) {
  // The sign is split off so that division and remainder see a positive number: -12600 gives 3 and
  // 30, printed as -0330.
  const char sign = offset < 0 ? '-' : '+';
  const long abs = offset < 0 ? -offset : offset;
  return util::Sprintf("%c%02d%02d", sign, abs / 3600, (abs % 3600) / 60);
}

// "2006-01-02 15:04:05.999999999 -0700 MST": fraction without trailing
// zeros (none for a whole second), the zone's abbreviation or, when it has
// none, the offset again.
std::string TableTime(util::Time t) {
  const LocalTime lt = Local(t);
  std::string out = util::Sprintf("%04d-%02d-%02d %02d:%02d:%02d", lt.tm.tm_year + 1900, lt.tm.tm_mon + 1,
                                  lt.tm.tm_mday, lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec);
  // Never negative, even before 1970, because the seconds were rounded down. Half a second is
  // 500000000 ns and ends up as .5.
  const auto ns = (t.time_since_epoch() - std::chrono::floor<std::chrono::seconds>(t.time_since_epoch())).count();
  if (ns != 0) {
    std::string frac = util::Sprintf("%09d", ns);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  const std::string offset = OffsetText(lt.offset);
  out += " " + offset + " ";
  // Some zones carry a numeric name such as +03 instead of letters.
  const bool named = !lt.zone.empty() && lt.zone[0] != '+' && lt.zone[0] != '-';
  out += named ? lt.zone : offset;
  return out;
}

}  // namespace

// Takes the slot out of the total to get the other four: 1, 1, 1, 1, 5 gives 5 > 4, a spike, while
// a last count of 4 gives 4 > 4, none. A single sample in an otherwise empty ring is a spike too.
bool hasSpike(const metricsCounts& counts, size_t bucketIdx) {
  uint64_t sum = 0;
  for (uint64_t c : counts) sum += c;
  const uint64_t cur = counts[bucketIdx % counts.size()];
  return cur > sum - cur;
}

zsdServerDebug::zsdServerDebug(util::Clock& clock, size_t maxContexts) : clock_(clock), maxContexts_(maxContexts) {}

// Destroying a std::thread that is still joinable terminates the process, so a loop left running
// is stopped and joined here.
zsdServerDebug::~zsdServerDebug() {
  std::thread t;
  {
    util::MutexLock lock(mu_);
    if (closeChan_) closeChan_->Close();
    t = std::move(loop_);
  }
  if (t.joinable()) t.join();
}

void zsdServerDebug::EnableMetricsStats() {
  util::MutexLock lock(mu_);
  // A second loop must not start: assigning over a joinable loop_ would terminate the process.
  if (Enabled_.load() == 1) return;
  Enabled_.store(1, std::memory_order_release);
  warnedFull_ = false;
  closeChan_ = std::make_unique<util::Chan<int>>(0);
  loop_ = util::StartThread("statsd-debug", [this, c = closeChan_.get()] { loop(c); });
}

void zsdServerDebug::DisableMetricsStats() {
  std::thread t;
  {
    util::MutexLock lock(mu_);
    if (Enabled_.load() == 1) {
      Enabled_.store(0, std::memory_order_release);
      closeChan_->Close();
      t = std::move(loop_);
    }
    log::Info("Disabling ZepStatsD debug metrics stats.");
  }
  // The loop takes the lock on every tick: joined outside it.
  if (t.joinable()) t.join();
}

void zsdServerDebug::loop(util::Chan<int>* closeChan) {
  log::Debug("Starting the ZepStatsD debug loop.");
  util::Ticker ticker = clock_.NewTicker(kTickPeriod);
  bool done = false;
  while (!done) {
    util::Select()
        .Recv(*closeChan, [&] { done = true; })
        .Recv(ticker.C(), [&] { tick(clock_.Now()); })
        .Wait();
  }
  log::Debug("Stopping the ZepStatsD debug loop.");
  ticker.Stop();
}

void zsdServerDebug::tick(util::Time now) {
  const util::Time sec = std::chrono::floor<std::chrono::seconds>(now);
  util::MutexLock lock(mu_);
  // Of the ticks within one second only the first gets past this. A clock set back also stops here
  // until it passes currentSec_ again.
  if (sec <= currentSec_) return;
  currentSec_ = sec;
  // Judged before the index moves, while bucketIdx_ still names the second that has just ended.
  if (hasSpike(counts_, bucketIdx_)) {
    log::Warnf("A burst of metrics has been detected by ZepStatSd: here is the last 5 seconds count of metrics: %v",
               std::vector<uint64_t>(counts_.begin(), counts_.end()));
  }
  bucketIdx_ = (bucketIdx_ + 1) % counts_.size();
  // The slot still holds its count from the previous round. The ring moves one slot per call,
  // however many seconds have passed.
  counts_[bucketIdx_] = 0;
}

void zsdServerDebug::storeMetricStats(const metrics::MetricSample& sample) {
  const util::Time now = clock_.Now();
  util::MutexLock lock(mu_);
  // Tested again under the lock, and before any tag is appended, so the accumulator stays empty on
  // this way out.
  if (Enabled_.load(std::memory_order_acquire) != 1) return;

  if (!debugTagsAccumulator_) debugTagsAccumulator_ = std::make_unique<tagset::HashingTagsAccumulator>(128);
  auto& acc = *debugTagsAccumulator_;
  for (const auto& t : sample.Tags) acc.Append(t);
  const ckey::ContextKey key = keyGen_.Generate(sample.Name, "", acc);

  auto it = Stats_.find(key);
  if (it == Stats_.end()) {
    // Only unknown keys get here, so known contexts go on counting when the map is full. dropped_
    // rises per refused sample: one context refused three times adds 3.
    if (Stats_.size() >= maxContexts_) {
      dropped_++;
      if (!warnedFull_) {
        warnedFull_ = true;
        log::Warnf("ZepStatsD debug metrics stats hold %d contexts: new contexts are not recorded", maxContexts_);
      }
    } else {
      it = Stats_.emplace(key, metricStat{}).first;
    }
  }
  if (it != Stats_.end()) {
    metricStat& st = it->second;
    st.Count++;
    st.LastSeen = now;
    st.Name = sample.Name;
    st.Tags.clear();
    bool first = true;
    for (const auto& t : acc.Get()) {
      if (!first) st.Tags.push_back(' ');
      st.Tags += t;
      first = false;
    }
  }
  // The burst ring counts every recorded sample, refused contexts too.
  counts_[bucketIdx_]++;
  // The accumulator is reused; without the reset these tags would enter the next sample's key.
  acc.Reset();
}

std::expected<std::string, util::Error> zsdServerDebug::GetJSONDebugStats() const {
  util::MutexLock lock(mu_);
  // Members in byte order of their names (the decimal keys).
  std::map<std::string, const metricStat*> ordered;
  // The pointers into Stats_ hold only while the lock is held. As text, key 10 comes before 9.
  for (const auto& [key, st] : Stats_) ordered.emplace(std::to_string(key), &st);
  std::string out;
  util::JsonWriter w(out);
  w.BeginObject();
  for (const auto& [key, st] : ordered) {
    const LocalTime lt = Local(st->LastSeen);
    w.Key(key).BeginObject();
    w.Key("name").String(st->Name);
    w.Key("count").Uint(st->Count);
    w.Key("last_seen").String(util::FormatRFC3339Nano(st->LastSeen, std::chrono::minutes(lt.offset / 60)));
    w.Key("tags").String(st->Tags);
    w.EndObject();
  }
  w.EndObject();
  if (auto err = w.Finish()) return std::unexpected(err);
  return out;
}

std::map<ckey::ContextKey, metricStat> zsdServerDebug::Stats() const {
  util::MutexLock lock(mu_);
  return Stats_;
}

metricsCounts zsdServerDebug::Counts(size_t* bucketIdx) const {
  util::MutexLock lock(mu_);
  if (bucketIdx) *bucketIdx = bucketIdx_;
  return counts_;
}

uint64_t zsdServerDebug::DroppedContexts() const {
  util::MutexLock lock(mu_);
  return dropped_;
}

std::expected<std::string, util::Error> FormatDebugStats(std::string_view json) {
  std::vector<std::pair<ckey::ContextKey, metricStat>> stats;
  try {
    const nlohmann::json doc = nlohmann::json::parse(json);
    if (!doc.is_object()) return std::unexpected(util::MakeError("debug stats: JSON text is not an object"));
    for (const auto& [k, v] : doc.items()) {
      metricStat st;
      ckey::ContextKey key = 0;
      const auto res = std::from_chars(k.data(), k.data() + k.size(), key);
      // from_chars stops at the first non-digit without an error, so the end is checked too: 12x
      // would otherwise pass as 12.
      if (res.ec != std::errc() || res.ptr != k.data() + k.size()) {
        return std::unexpected(util::Errorf("debug stats: invalid context key %q", k));
      }
      // An absent member takes the default, but one of the wrong type throws and ends in the catch
      // below.
      st.Name = v.value("name", std::string());
      st.Count = v.value("count", uint64_t{0});
      st.Tags = v.value("tags", std::string());
      if (v.contains("last_seen")) {
        auto seen = util::ParseRFC3339(v.at("last_seen").get<std::string>());
        if (!seen) return std::unexpected(seen.error());
        st.LastSeen = *seen;
      }
      stats.emplace_back(key, std::move(st));
    }
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(util::MakeError(e.what()));
  }
  // Contexts with equal counts keep the order in which the parsed object lists their keys.
  std::stable_sort(stats.begin(), stats.end(),
                   [](const auto& a, const auto& b) { return a.second.Count > b.second.Count; });

  std::string out = util::Sprintf("%-40s | %-20s | %-10s | %-20s\n", "Metric", "Tags", "Count", "Last Seen");
  out += std::string(out.size(), '-');
  out += "\n";
  if (stats.empty()) {
    out += "No metrics processed yet.";
    return out;
  }
  for (const auto& [key, st] : stats) {
    // The widths are minimums: a name longer than 40 characters pushes the other columns right and
    // is not cut.
    out += util::Sprintf("%-40s | %-20s | %-10d | %-20v\n", st.Name, st.Tags, st.Count, TableTime(st.LastSeen));
  }
  return out;
}

}  // namespace kelvane::zepstatsd
