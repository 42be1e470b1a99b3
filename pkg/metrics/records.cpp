#include <cmath>
#include <cstdint>
#include <cstdio>

#include "pkg/metrics/event.h"
#include "pkg/metrics/internal/spare_series.h"
#include "pkg/metrics/series.h"
#include "pkg/metrics/service_check.h"
#include "pkg/util/json_writer.h"
#include "pkg/util/mutex.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::metrics {

namespace {

template <class Tags>
void WriteTags(util::JsonWriter& w, std::string_view key, const Tags& tags) {
  w.Key(key).BeginArray();
  for (const std::string& t : tags) w.String(t);
  w.EndArray();
}

// A point is [timestamp cut to whole seconds, value].
void WritePoint(util::JsonWriter& w, const Point& p) {
  w.BeginArray();
  // Outside this range the cut to a 64-bit integer is undefined; such a
  // timestamp (or NaN) cannot be encoded.
  if (std::isfinite(p.Ts) && p.Ts > -9.2e18 && p.Ts < 9.2e18) {
    w.Int(static_cast<int64_t>(p.Ts));
  } else {
    w.Double(std::nan(""));  // records the writer's unsupported-value error
  }
  w.Double(p.Value);
  w.EndArray();
}

}  // namespace

namespace {
// Lists smaller than this are not worth keeping.
constexpr size_t kRecycledMinimum = 1024;
// Nor are lists with more room than this: the room of a cluster's state
// (a quarter of a million series, some fifty megabytes) would stay resident
// between its flushes, twice over, to spare the faults of a fresh block
// once per flush. It goes back to the system once sent.
constexpr size_t kRecycledMaximumBytes = 8 << 20;
// A spare passed over by this many lists given back after it (about as
// many flushes) served no steady producer: it was a burst's, and is freed.
constexpr uint32_t kSparePasses = 2;

struct Spare {
  Series list;
  uint32_t passes = 0;  // lists given back since this one, none taking it
};

struct SpareSeries {
  util::Mutex mu;
  std::vector<Spare> lists GUARDED_BY(mu);
};

SpareSeries& Spares() {
  static SpareSeries* s = new SpareSeries();
  return *s;
}
}  // namespace

void internal::ForgetSpareSeriesForTest() {
  SpareSeries& s = Spares();
  util::MutexLock lock(s.mu);
  s.lists.clear();
}

void RecycleSeries(Series&& list) {
  // Every list given back, whatever its size, ages the spares: after a
  // burst (a statsd flood's flushes of many contexts) the small lists
  // that follow free the burst's large ones instead of keeping them for
  // good.
  std::vector<Spare> stale;
  const bool keep =
      list.capacity() >= kRecycledMinimum && list.capacity() <= kRecycledMaximumBytes / sizeof(Serie);
  if (keep) list.clear();
  SpareSeries& s = Spares();
  {
    util::MutexLock lock(s.mu);
    for (auto it = s.lists.begin(); it != s.lists.end();) {
      if (++it->passes >= kSparePasses) {
        stale.push_back(std::move(*it));
        it = s.lists.erase(it);
      } else {
        ++it;
      }
    }
    // Beyond two, the caller's list is freed with it, outside the lock.
    if (keep && s.lists.size() < 2) s.lists.push_back(Spare{std::move(list), 0});
  }
}

Series SeriesWithRoom(size_t n) {
  Series out;
  if (n >= kRecycledMinimum) {
    SpareSeries& s = Spares();
    util::MutexLock lock(s.mu);
    for (auto it = s.lists.begin(); it != s.lists.end(); ++it) {
      if (it->list.capacity() >= n) {
        out.swap(it->list);
        s.lists.erase(it);
        return out;
      }
    }
  }
  out.reserve(n);
  return out;
}

const util::Error& NoSerieError() {
  static const util::Error err("Not enough samples to generate points");
  return err;
}

bool IsNoSerieError(const util::Error& err) { return util::Is(err, NoSerieError()); }

std::string Serie::String() const {
  auto type = MarshalText(MType);
  if (!type) return "";
  std::string out;
  util::JsonWriter w(out);
  w.BeginObject();
  w.Key("metric").String(Name);
  w.Key("points").BeginArray();
  for (const Point& p : Points) WritePoint(w, p);
  w.EndArray();
  WriteTags(w, "tags", Tags);
  w.Key("host").String(Host);
  if (!Device.empty()) w.Key("device").String(Device);
  w.Key("type").String(*type);
  w.Key("interval").Int(Interval);
  if (!SourceTypeName.empty()) w.Key("source_type_name").String(SourceTypeName);
  w.EndObject();
  if (w.Finish()) return "";
  return out;
}

std::string_view String(ServiceCheckStatus s) {
  switch (s) {
    case ServiceCheckStatus::OK: return "OK";
    case ServiceCheckStatus::Warning: return "WARNING";
    case ServiceCheckStatus::Critical: return "CRITICAL";
    case ServiceCheckStatus::Unknown: return "UNKNOWN";
  }
  return "";
}

std::string ServiceCheck::String() const {
  std::string out;
  util::JsonWriter w(out);
  w.BeginObject();
  w.Key("check").String(CheckName);
  w.Key("host_name").String(Host);
  w.Key("timestamp").Int(Ts);
  w.Key("status").Int(static_cast<int>(Status));
  w.Key("message").String(Message);
  WriteTags(w, "tags", Tags);
  w.EndObject();
  if (w.Finish()) return "";
  return out;
}

void WriteEventContext(util::JsonWriter& w, const EventContext& c) {
  w.Key("context").BeginObject();
  if (!c.SourceIdentifier.empty()) w.Key("source_identifier").String(c.SourceIdentifier);
  WriteTags(w, "element_identifiers", c.ElementIdentifiers);
  w.Key("source").String(c.Source);
  w.Key("category").String(c.Category);
  if (!c.Data.empty()) {
    w.Key("data").BeginObject();
    for (const auto& [k, v] : c.Data) w.Key(k).Raw(v);
    w.EndObject();
  }
  w.Key("source_links").BeginArray();
  for (const SourceLink& l : c.SourceLinks) {
    w.BeginObject().Key("title").String(l.Title).Key("url").String(l.URL).EndObject();
  }
  w.EndArray();
  w.EndObject();
}

void Event::WriteJson(util::JsonWriter& w) const {
  w.BeginObject();
  w.Key("msg_title").String(Title);
  w.Key("msg_text").String(Text);
  w.Key("timestamp").Int(Ts);
  if (!Priority.empty()) w.Key("priority").String(Priority);
  w.Key("host").String(Host);
  if (!Tags.empty()) WriteTags(w, "tags", Tags);
  if (!AlertType.empty()) w.Key("alert_type").String(AlertType);
  if (!AggregationKey.empty()) w.Key("aggregation_key").String(AggregationKey);
  if (!SourceTypeName.empty()) w.Key("source_type_name").String(SourceTypeName);
  if (!EventType.empty()) w.Key("event_type").String(EventType);
  if (EventContext) WriteEventContext(w, *EventContext);
  w.EndObject();
}

std::string Event::String() const {
  std::string out;
  util::JsonWriter w(out);
  WriteJson(w);
  if (util::Error err = w.Finish()) {
    std::string text = err.message();
    std::fprintf(stdout, "%s\n", text.c_str());
    std::fflush(stdout);
    return util::Sprintf("{\"error\": \"%s\"}", text);
  }
  return out;
}

}  // namespace kelvane::metrics
