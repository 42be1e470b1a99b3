/*
 * Turns autoscaler specs into metric values and refreshes those from a query service. The Inspect
 * functions pull the external metrics out of a spec, ProcessEMList gives them invalid starting
 * entries, and UpdateExternalMetrics builds query texts with getKey, sends them through
 * QueryExternalMetric and looks the answers up under the same texts. QueryExternalMetric splits
 * the texts with makeChunks, runs one thread per chunk and merges the results after the joins. A
 * metric without a fresh point comes back marked invalid rather than missing, and errors are
 * collected beside the points.
 */
#include "pkg/util/kubernetes/autoscalers/processor.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <thread>

#include "pkg/config/keys.h"
#include "pkg/telemetry/telemetry.h"
#include "pkg/util/clock.h"
#include "pkg/util/log/log.h"
#include "pkg/util/mutex.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"

namespace kelvane::autoscalers {

namespace {

constexpr size_t kMaxCharactersPerChunk = 7000;
constexpr int kMaxQueriesPerChunk = 35;
constexpr size_t kExtraQueryCharacters = 16;
// Serves both as the key into the client's rate-limit stats and as the endpoint tag on the
// rate-limit gauges.
constexpr const char* kQueryEndpoint = "/api/v1/query";

struct Instruments {
  std::shared_ptr<telemetry::Counter> requests;
  std::shared_ptr<telemetry::Gauge> processedValue, delaySeconds, remaining, reset, period, limit;
};

// A failed registration yields a no-op gauge, so telemetry trouble doesn't stop the processor. Tag
// values passed to Set must follow the order given here: the metric or endpoint first, then
// join_leader.
std::shared_ptr<telemetry::Gauge> MakeGauge(const char* name, const char* tag, const char* help) {
  auto g = telemetry::NewGaugeWithOpts("", name, {tag, "join_leader"}, help, telemetry::Options{});
  return g ? *g : telemetry::NoOpGauge();
}

const Instruments& Telemetry() {
  // A function-local static is initialised once even when several query threads arrive together.
  // RegisterTelemetry calls this early so that the metrics exist before the first query.
  static const Instruments t = [] {
    Instruments i;
    auto c = telemetry::NewCounterWithOpts("", "zephrel_requests", {"status", "join_leader"},
                                           "Counter of requests made to Zephrel", telemetry::Options{});
    i.requests = c ? *c : telemetry::NoOpCounter();
    i.processedValue = MakeGauge("external_metrics_processed_value", "metric", "value processed from querying Zephrel");
    i.delaySeconds = MakeGauge("external_metrics_delay_seconds", "metric",
                               "freshness of the metric evaluated from querying Zephrel");
    i.remaining =
        MakeGauge("rate_limit_queries_remaining", "endpoint", "number of queries remaining before next reset");
    i.reset = MakeGauge("rate_limit_queries_reset", "endpoint", "number of seconds before next reset");
    i.period = MakeGauge("rate_limit_queries_period", "endpoint", "period of rate limiting");
    i.limit = MakeGauge("rate_limit_queries_limit", "endpoint", "maximum number of queries allowed in the period");
    return i;
  }();
  return t;
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(util::RealClock().Now().time_since_epoch()).count();
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Sets `gauge` to the integer in `text`; the parse error otherwise.
util::Error setTelemetryMetric(const std::string& text, telemetry::Gauge& gauge) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be a number: "60" passes, while "60s", " 60" and an empty text fail and
  // leave the gauge as it was. A number too big for int64_t gets the same error.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return util::Errorf("parsing %q: invalid syntax", text);
  }
  gauge.Set(static_cast<double>(v), {kQueryEndpoint, "true"});
  return {};
}

// Works for both autoscaler kinds, which share the field names used here. An unusable metric is
// skipped on its own, so the others in the same spec are still returned. `type` ends up in
// Ref.Type, which DiffExternalMetrics compares later; `section` only appears in the log.
template <class A>
std::vector<ExternalMetricValue> Inspect(const A& a, const char* type, const char* section, bool checkName) {
  std::vector<ExternalMetricValue> out;
  for (const auto& m : a.Metrics) {
    if (m.Type != "External") {
      log::Debugf("Unsupported metric type %s", m.Type);
      continue;
    }
    if (!m.External) {
      log::Errorf("Missing required \"external\" section in the %s/%s %s, skipping processing", a.Meta.Namespace,
                  a.Meta.Name, section);
      continue;
    }
    if (checkName && !IsValidMetricName(m.External->MetricName)) {
      log::Errorf("Metric name \"%s\" in %s/%s is invalid, skipping processing", m.External->MetricName,
                  a.Meta.Namespace, a.Meta.Name);
      continue;
    }
    ExternalMetricValue v;
    v.MetricName = m.External->MetricName;
    v.Labels = m.External->MatchLabels;
    v.Ref = {type, a.Meta.Name, a.Meta.Namespace, a.Meta.UID};
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

void RegisterTelemetry() { (void)Telemetry(); }

std::vector<ExternalMetricValue> InspectHPA(const HorizontalPodAutoscaler& hpa) {
  return Inspect(hpa, "horizontal", "Ref", true);
}

std::vector<ExternalMetricValue> InspectBPA(const BrimlinePodAutoscaler& bpa) {
  return Inspect(bpa, "brimline", "BPA", false);
}

bool IsValidMetricName(std::string_view name) {
  // One letter and up to 199 further characters allow names of 1 to 200 characters. The pattern is
  // compiled once and shared by later calls.
  static const RE2 re("^[a-zA-Z][a-zA-Z0-9_.]{0,199}$");
  return RE2::FullMatch(name, re);
}

Processor::Processor(std::shared_ptr<ZephrelClient> client, std::function<int64_t()> now)
    : zephrelClient_(std::move(client)), now_(now ? std::move(now) : std::function<int64_t()>(&UnixNow)) {
  const auto& cfg = config::Global();
  // A point may be at least three rollup periods old, whatever max_age says: with max_age 120 and
  // rollup 60 the limit is 180 seconds, with rollup 30 it stays 120.
  double maxAge = std::max(cfg.GetFloat64("external_metrics_provider.max_age"),
                           3 * cfg.GetFloat64("external_metrics_provider.rollup"));
  externalMaxAge_ = std::chrono::seconds(static_cast<int64_t>(maxAge));
}

ValueMap Processor::ProcessHPAs(const HorizontalPodAutoscaler& hpa) { return ProcessEMList(InspectHPA(hpa)); }
ValueMap Processor::ProcessBPAs(const BrimlinePodAutoscaler& bpa) { return ProcessEMList(InspectBPA(bpa)); }

ValueMap Processor::ProcessEMList(const std::vector<ExternalMetricValue>& emList) {
  ValueMap out;
  // Read once, so that the entries of one call share a timestamp.
  const int64_t now = now_();
  for (ExternalMetricValue v : emList) {
    v.Value = 0;
    v.Timestamp = now;
    v.Valid = false;
    log::Tracef("Created a boilerplate for the external metrics %s{%v} for %s %s/%s", v.MetricName,
                custommetrics::LabelsString(v.Labels), v.Ref.Type, v.Ref.Namespace, v.Ref.Name);
    // The key is built in its own statement because v is moved from on the next one. Entries with
    // equal keys collapse into one, and the last wins.
    std::string key = custommetrics::ExternalMetricValueKeyFunc(v);
    out.insert_or_assign(std::move(key), std::move(v));
  }
  return out;
}

std::string getKey(const std::string& name, const custommetrics::LabelMap& labels, const std::string& aggregator,
                   int64_t rollup) {
  std::string scoped;
  if (labels && !labels->empty()) {
    std::vector<std::string> parts;
    for (const auto& [k, v] : *labels) parts.push_back(k + ":" + v);
    // Sorting makes the text independent of label order. This matters because the text is both the
    // query sent and the key its answer is found by.
    std::sort(parts.begin(), parts.end());
    scoped = name + "{" + Join(parts, ",") + "}";
  } else {
    scoped = name + "{*}";
  }
  return util::Sprintf("%s:%s.rollup(%d)", aggregator, scoped, rollup);
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that the shift and mask below give two indexes from 0 to 15; ':' is 0x3A and
  // becomes "%3A".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// `length` already counts the query about to be added, while `numQueries` does not. So (6999, 34)
// still has room, (7000, 3) and (100, 35) call for a new chunk, and (7000, 0) is an error because
// no split could help.
std::expected<bool, util::Error> isURLBeyondLimits(size_t length, int numQueries) {
  if (length >= kMaxCharactersPerChunk && numQueries == 0) {
    return std::unexpected(util::MakeError("Query is too long, could yield a server side error. Dropping"));
  }
  return length >= kMaxCharactersPerChunk || numQueries >= kMaxQueriesPerChunk;
}

std::vector<std::vector<std::string>> makeChunks(const std::vector<std::string>& queries) {
  std::vector<std::vector<std::string>> chunks;
  std::vector<std::string> current;
  size_t length = 0;
  int n = 0;
  for (const auto& q : queries) {
    // Measured in escaped form, since escaping can triple a byte: "{" becomes "%7B".
    const size_t own = QueryEscape(q).size() + kExtraQueryCharacters;
    length += own;
    auto beyond = isURLBeyondLimits(length, n);
    if (!beyond) {
      log::Errorf("%s: %s", beyond.error().message(), q);
      // Takes the dropped query's size back out, so that it doesn't count against the next one.
      length -= own;
      continue;
    }
    if (*beyond) {
      // The query that didn't fit opens the next chunk. With 36 short queries, the last one meets
      // n == 35, so the chunks hold 35 and 1.
      chunks.push_back(std::move(current));
      current = {q};
      length = own;
      n = 1;
      continue;
    }
    current.push_back(q);
    ++n;
  }
  // Pushed even when empty, as with no queries or only dropped ones; queryZephrelExternal answers
  // an empty chunk without a request.
  chunks.push_back(std::move(current));
  return chunks;
}

// A single error passes through unchanged and several become "[a, b]". Groups can nest, as
// QueryExternalMetric adds the already combined rate-limit error to its own list.
util::Error CombineErrors(const std::vector<util::Error>& errs) {
  if (errs.empty()) return {};
  if (errs.size() == 1) return errs[0];
  std::vector<std::string> texts;
  for (const auto& e : errs) texts.push_back(e.message());
  return util::Errorf("[%s]", Join(texts, ", "));
}

QueryResult Processor::queryZephrelExternal(const std::vector<std::string>& chunk, int64_t bucketSize) {
  if (chunk.empty()) {
    log::Trace("No query in input - nothing to do");
    return {};
  }
  const std::string query = Join(chunk, ",");
  // Taken before the request and used throughout: as the end of the query window, for the delay
  // gauge and as the timestamp of invalid points.
  const int64_t now = now_();
  auto series = zephrelClient_->QueryMetrics(now - bucketSize, now, query);
  if (!series) {
    Telemetry().requests->Inc({"error", "true"});
    log::Errorf("Error while executing metric query %s: %s", query, series.error().message());
    return {.err = util::Errorf("Error while executing metric query %s: %s", query, series.error().message())};
  }
  Telemetry().requests->Inc({"success", "true"});
  PointMap processed;
  for (const auto& s : *series) {
    if (!s.Metric) {
      log::Infof("Could not collect values for all processedMetrics in the query %s", query);
      continue;
    }
    std::string q;
    // With one query there is no doubt which one a series answers, so its index isn't looked at.
    // Otherwise QueryIndex is the position in the chunk, which is why the queries must be joined
    // in chunk order.
    if (chunk.size() == 1) {
      q = chunk[0];
    } else if (s.QueryIndex && *s.QueryIndex >= 0 && *s.QueryIndex < static_cast<int64_t>(chunk.size())) {
      q = chunk[static_cast<size_t>(*s.QueryIndex)];
    } else {
      std::string index = s.QueryIndex ? std::to_string(*s.QueryIndex) : std::string("<nil>");
      log::Errorf(
          "Received Serie without QueryIndex or invalid QueryIndex while we sent multiple queries. Full query: %s / "
          "Serie expression: %v / QueryIndex: %v",
          query, s.Expression, index);
      continue;
    }
    auto it = processed.find(q);
    if (it == processed.end()) {
      // From the newest point back: with two points or more the newest one
      // with a value is passed over (its bucket may still be filling).
      bool passedNewest = s.Points.size() < 2;
      for (size_t i = s.Points.size(); i-- > 0;) {
        const auto& [tsMillis, value] = s.Points[i];
        // Points without a value don't count as the one passed over: for values 10, 20, none, the
        // loop skips none, passes over 20 and picks 10. If nothing is left to pick, the query gets
        // no entry here and is filled in as invalid below.
        if (!value) continue;
        if (!passedNewest) {
          passedNewest = true;
          continue;
        }
        // The service gives milliseconds and the rest of the code works in seconds; the cast drops
        // the fraction.
        Point p{*value, static_cast<int64_t>(tsMillis / 1000), true};
        processed[q] = p;
        const std::string tag = util::Sprintf("%s{%s}", *s.Metric, s.Scope);
        Telemetry().processedValue->Set(p.Value, {tag, "true"});
        Telemetry().delaySeconds->Set(static_cast<double>(now - p.Timestamp), {tag, "true"});
        log::Debugf("Validated %s | Value:%v at %d after %d/%d buckets", q, p.Value, p.Timestamp, i + 1,
                    s.Points.size());
        break;
      }
    } else if (it->second.Valid) {
      // A second series makes the answer ambiguous, so the point loses its validity but keeps the
      // first value. Further series for the query find it invalid already and change nothing.
      log::Warnf(
          "Multiple Series found for query: %s. Please change your query to return a single Serie. Results will be "
          "flagged as invalid",
          q);
      it->second = Point{it->second.Value, now, false};
    }
  }
  // Gives every query in the chunk an entry, so a caller can tell "asked but no usable answer"
  // from "request failed", which returns no points at all.
  for (const auto& q : chunk) {
    if (!processed.contains(q)) processed[q] = Point{0, now, false};
  }
  if (series->empty()) {
    log::Error("Returned series slice empty");
    return {.points = std::move(processed), .err = util::MakeError("Returned series slice empty")};
  }
  return {.points = std::move(processed)};
}

QueryResult Processor::QueryExternalMetric(const std::vector<std::string>& queries) {
  if (queries.empty()) return {};
  const int64_t bucketSize = config::Global().GetInt64("external_metrics_provider.bucket_size");
  auto chunks = makeChunks(queries);
  log::Tracef("List of batches %v", chunks);

  util::Mutex mu;
  std::vector<QueryResult> responses;  // in the order they arrive
  std::vector<std::thread> tasks;
  tasks.reserve(chunks.size());
  for (const auto& c : chunks) {
    // Tasks hold references to the chunk, the mutex and the result list, so all three must stay in
    // place until the joins. The client and now_ are called from several threads at once and have
    // to allow that.
    tasks.push_back(util::StartThread("zephrel-query", [this, &c, bucketSize, &mu, &responses] {
      auto r = queryZephrelExternal(c, bucketSize);
      util::MutexLock lock(mu);
      responses.push_back(std::move(r));
    }));
  }
  // After the joins no task is left to touch `responses`, so it is read below without the lock.
  for (auto& t : tasks) t.join();

  PointMap out;
  std::vector<util::Error> errs;
  for (auto& [points, err] : responses) {
    for (auto& [q, p] : points) out.insert_or_assign(q, p);
    if (err) errs.push_back(err);
  }
  log::Debugf("Processed %d chunks", chunks.size());
  // Runs after the queries so that the gauges show the limits those requests left behind. A
  // failure here adds an error but leaves the points alone.
  if (auto err = updateRateLimitingMetrics()) errs.push_back(err);
  return {.points = std::move(out), .err = CombineErrors(errs)};
}

util::Error Processor::updateRateLimitingMetrics() {
  auto stats = zephrelClient_->GetRateLimitStats();
  RateLimit rl;
  // Without stats for the endpoint, rl keeps its empty texts. Each of the four then fails to
  // parse, and the caller gets a combined error.
  if (auto it = stats.find(kQueryEndpoint); it != stats.end()) rl = it->second;
  std::vector<util::Error> errs;
  const auto& t = Telemetry();
  for (auto [text, gauge] : {std::pair{&rl.Limit, t.limit.get()}, std::pair{&rl.Remaining, t.remaining.get()},
                             std::pair{&rl.Period, t.period.get()}, std::pair{&rl.Reset, t.reset.get()}}) {
    if (auto err = setTelemetryMetric(*text, *gauge)) errs.push_back(err);
  }
  return CombineErrors(errs);
}

// Keeps the last known value of each metric and changes only its validity and timestamp.
ValueMap Processor::invalidate(const ValueMap& emList) {
  ValueMap out;
  const int64_t now = now_();
  for (const auto& [key, v] : emList) {
    ExternalMetricValue c = v;
    c.Valid = false;
    c.Timestamp = now;
    out.emplace(key, std::move(c));
  }
  return out;
}

ValueMap Processor::UpdateExternalMetrics(const ValueMap& emList) {
  const auto& cfg = config::Global();
  const std::string aggregator = cfg.GetString("external_metrics.aggregator");
  const int64_t rollup = cfg.GetInt64("external_metrics_provider.rollup");
  // Autoscalers that want the same metric with the same labels share one query. The set removes
  // the duplicates, and the lookup below rebuilds the same text for each entry.
  std::set<std::string> distinct;
  for (const auto& [key, v] : emList) distinct.insert(getKey(v.MetricName, v.Labels, aggregator, rollup));
  auto [points, err] = QueryExternalMetric(std::vector<std::string>(distinct.begin(), distinct.end()));
  // Only a total failure stops here. Errors that come with points are tolerated, since one failed
  // chunk or an unreadable rate-limit header shouldn't discard the other answers.
  if (points.empty() && err) {
    log::Errorf("Error getting metrics from Zephrel: %v", err.message());
    return invalidate(emList);
  }
  const int64_t now = now_();
  const int64_t maxAge = externalMaxAge_.count();
  ValueMap out;
  for (const auto& [key, v] : emList) {
    ExternalMetricValue c = v;
    Point p;
    // A query without an answer leaves p at its defaults, which are not valid, so the entry takes
    // the else branch with value 0.
    if (auto it = points.find(getKey(v.MetricName, v.Labels, aggregator, rollup)); it != points.end()) p = it->second;
    // The age limit is inclusive: with a maximum of 120 and now at 1000, a point from 880 is
    // accepted and one from 879 is not.
    if (now - p.Timestamp <= maxAge && p.Valid) {
      c.Valid = true;
      c.Value = p.Value;
      c.Timestamp = p.Timestamp;
      log::Debugf("Updated the external metric %s{%v} for %s %s/%s", c.MetricName,
                  custommetrics::LabelsString(c.Labels), c.Ref.Type, c.Ref.Namespace, c.Ref.Name);
    } else {
      c.Valid = false;
      c.Value = p.Value;
      // An invalid entry is stamped with the time of this update, not that of the point, even when
      // a stale point supplied the value.
      c.Timestamp = now;
    }
    out.emplace(key, std::move(c));
  }
  return out;
}

std::vector<ExternalMetricValue> DiffExternalMetrics(const std::vector<HorizontalPodAutoscaler>& hpas,
                                                     const std::vector<BrimlinePodAutoscaler>& bpas,
                                                     const std::vector<ExternalMetricValue>& stored) {
  // Grouped by autoscaler UID, so a stored value is only compared with metrics of the object it
  // was made for. One recreated under the same name with a new UID doesn't keep the old values.
  std::map<std::string, std::vector<ExternalMetricValue>> needed;
  for (const auto& h : hpas) {
    auto& list = needed[h.Meta.UID];
    for (auto& v : InspectHPA(h)) list.push_back(std::move(v));
  }
  for (const auto& b : bpas) {
    auto& list = needed[b.Meta.UID];
    for (auto& v : InspectBPA(b)) list.push_back(std::move(v));
  }
  std::vector<ExternalMetricValue> gone;
  for (const auto& s : stored) {
    bool keep = false;
    if (auto it = needed.find(s.Ref.UID); it != needed.end()) {
      keep = std::any_of(it->second.begin(), it->second.end(), [&](const ExternalMetricValue& n) {
        // Changed labels count as a different metric, so the value stored under the old labels is
        // reported as gone. The type check keeps the two autoscaler kinds apart, should both use
        // one UID.
        return n.MetricName == s.MetricName && n.Labels == s.Labels && n.Ref.Type == s.Ref.Type;
      });
    }
    if (!keep) gone.push_back(s);
  }
  return gone;
}

}  // namespace kelvane::autoscalers
