#include "pkg/trace/info/stats.h"

#include <set>

#include "pkg/trace/metrics/metrics.h"
#include "pkg/util/json_writer.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::trace::info {
namespace {

template <class Self, class C>
std::vector<std::pair<const char*, C*>> DroppedReasons(Self& d) {
  return {{"decoding_error", &d.DecodingError},
          {"payload_too_large", &d.PayloadTooLarge},
          {"empty_trace", &d.EmptyTrace},
          {"trace_id_zero", &d.TraceIDZero},
          {"span_id_zero", &d.SpanIDZero},
          {"foreign_span", &d.ForeignSpan},
          {"timeout", &d.Timeout},
          {"unexpected_eof", &d.EOF_}};
}

template <class Self, class C>
std::vector<std::pair<const char*, C*>> MalformedReasons(Self& m) {
  return {{"duplicate_span_id", &m.DuplicateSpanID}, {"service_empty", &m.ServiceEmpty},
          {"service_truncate", &m.ServiceTruncate},  {"service_invalid", &m.ServiceInvalid},
          {"span_name_empty", &m.SpanNameEmpty},     {"span_name_truncate", &m.SpanNameTruncate},
          {"span_name_invalid", &m.SpanNameInvalid}, {"resource_empty", &m.ResourceEmpty},
          {"type_truncate", &m.TypeTruncate},        {"invalid_start_date", &m.InvalidStartDate},
          {"invalid_duration", &m.InvalidDuration},  {"invalid_http_status_code", &m.InvalidHTTPStatusCode}};
}

// JSON member names of the drop and malformed records (their field names).
constexpr const char* kDroppedNames[] = {"DecodingError", "PayloadTooLarge", "EmptyTrace", "TraceIDZero",
                                         "SpanIDZero",    "ForeignSpan",     "Timeout",    "EOF"};
constexpr const char* kMalformedNames[] = {"DuplicateSpanID",  "ServiceEmpty",    "ServiceTruncate",
                                           "ServiceInvalid",   "SpanNameEmpty",   "SpanNameTruncate",
                                           "SpanNameInvalid",  "ResourceEmpty",   "TypeTruncate",
                                           "InvalidStartDate", "InvalidDuration", "InvalidHTTPStatusCode"};

template <class Self, class C>
std::vector<std::pair<const char*, C*>> PlainCounters(Self& s) {
  return {{"TracesReceived", &s.TracesReceived},
          {"TracesFiltered", &s.TracesFiltered},
          {"TracesPriorityNone", &s.TracesPriorityNone},
          {"ClientDroppedP0Traces", &s.ClientDroppedP0Traces},
          {"ClientDroppedP0Spans", &s.ClientDroppedP0Spans},
          {"TracesBytes", &s.TracesBytes},
          {"SpansReceived", &s.SpansReceived},
          {"SpansDropped", &s.SpansDropped},
          {"SpansFiltered", &s.SpansFiltered},
          {"EventsExtracted", &s.EventsExtracted},
          {"EventsSampled", &s.EventsSampled},
          {"PayloadAccepted", &s.PayloadAccepted},
          {"PayloadRefused", &s.PayloadRefused}};
}

// Metric names of the plain counters.
std::string MetricName(std::string_view field) {
  static const std::map<std::string_view, std::string_view> kNames = {
      {"TracesReceived", "receiver.traces_received"},
      {"TracesFiltered", "receiver.traces_filtered"},
      {"TracesPriorityNone", "receiver.traces_priority"},
      {"ClientDroppedP0Traces", "receiver.client_dropped_p0_traces"},
      {"ClientDroppedP0Spans", "receiver.client_dropped_p0_spans"},
      {"TracesBytes", "receiver.traces_bytes"},
      {"SpansReceived", "receiver.spans_received"},
      {"SpansDropped", "receiver.spans_dropped"},
      {"SpansFiltered", "receiver.spans_filtered"},
      {"EventsExtracted", "receiver.events_extracted"},
      {"EventsSampled", "receiver.events_sampled"},
      {"PayloadAccepted", "receiver.payload_accepted"},
      {"PayloadRefused", "receiver.payload_refused"}};
  auto it = kNames.find(field);
  return "kelvane.spanhub." + std::string(it == kNames.end() ? field : it->second);
}

}  // namespace

std::vector<std::string> Tags::toArray() const {
  std::vector<std::string> out;
  const std::pair<const char*, const std::string*> fields[] = {{"lang:", &Lang},
                                                               {"lang_version:", &LangVersion},
                                                               {"lang_vendor:", &LangVendor},
                                                               {"interpreter:", &Interpreter},
                                                               {"tracer_version:", &TracerVersion},
                                                               {"endpoint_version:", &EndpointVersion}};
  for (const auto& [prefix, v] : fields) {
    if (!v->empty()) out.push_back(prefix + *v);
  }
  return out;
}

std::vector<std::pair<const char*, const Counter*>> TracesDropped::Reasons() const {
  return DroppedReasons<const TracesDropped, const Counter>(*this);
}
std::vector<std::pair<const char*, Counter*>> TracesDropped::Reasons() {
  return DroppedReasons<TracesDropped, Counter>(*this);
}
std::vector<std::pair<const char*, const Counter*>> SpansMalformed::Reasons() const {
  return MalformedReasons<const SpansMalformed, const Counter>(*this);
}
std::vector<std::pair<const char*, Counter*>> SpansMalformed::Reasons() {
  return MalformedReasons<SpansMalformed, Counter>(*this);
}
std::vector<std::pair<const char*, const Counter*>> Stats::Plain() const {
  return PlainCounters<const Stats, const Counter>(*this);
}
std::vector<std::pair<const char*, Counter*>> Stats::Plain() { return PlainCounters<Stats, Counter>(*this); }

void Stats::update(const Stats& o) {
  auto mine = Plain();
  auto theirs = o.Plain();
  for (size_t i = 0; i < mine.size(); i++) *mine[i].second += theirs[i].second->load();
  auto md = Dropped.Reasons();
  auto od = o.Dropped.Reasons();
  for (size_t i = 0; i < md.size(); i++) *md[i].second += od[i].second->load();
  auto mm = Malformed.Reasons();
  auto om = o.Malformed.Reasons();
  for (size_t i = 0; i < mm.size(); i++) *mm[i].second += om[i].second->load();
}

void Stats::reset() {
  for (auto& [n, c] : Plain()) c->store(0);
  for (auto& [n, c] : Dropped.Reasons()) c->store(0);
  for (auto& [n, c] : Malformed.Reasons()) c->store(0);
}

std::string Stats::JSON() const {
  std::string out;
  util::JsonWriter w(out);
  w.BeginObject();
  w.Key("TracesDropped").BeginObject();
  auto d = Dropped.Reasons();
  for (size_t i = 0; i < d.size(); i++) w.Key(kDroppedNames[i]).Int(d[i].second->load());
  w.EndObject();
  w.Key("SpansMalformed").BeginObject();
  auto m = Malformed.Reasons();
  for (size_t i = 0; i < m.size(); i++) w.Key(kMalformedNames[i]).Int(m[i].second->load());
  w.EndObject();
  w.Key("TracesPerSamplingPriority").BeginObject().EndObject();
  for (const auto& [name, c] : Plain()) w.Key(name).Int(c->load());
  w.EndObject();
  return out;
}

TagStats* ReceiverStats::GetTagStats(const Tags& tags) {
  util::MutexLock lock(mu_);
  auto& slot = stats_[tags];
  if (!slot) {
    slot = std::make_unique<TagStats>();
    slot->Tags = tags;
    slot->TagList = tags.toArray();
    for (bool success : {false, true}) {
      auto& t = slot->ServedTags[success ? 1 : 0];
      t = slot->TagList;
      t.push_back(util::Sprintf("success:%v", success));
    }
    slot->ReplyTags = slot->TagList;
    slot->ReplyTags.push_back("endpoint:traces_" + tags.EndpointVersion);
  }
  return slot.get();
}

void ReceiverStats::Acc(ReceiverStats& other) {
  std::vector<TagStats*> theirs;
  {
    util::MutexLock lock(other.mu_);
    for (auto& [t, ts] : other.stats_) theirs.push_back(ts.get());
  }
  for (TagStats* ts : theirs) GetTagStats(ts->Tags)->Stats.update(ts->Stats);
}

void ReceiverStats::Publish() {
  util::MutexLock lock(mu_);
  for (auto& [tags, ts] : stats_) {
    const auto tagList = tags.toArray();
    for (const auto& [name, c] : ts->Stats.Plain()) metrics::Count(MetricName(name), c->load(), tagList, 1);
    for (const auto& [reason, c] : ts->Stats.Dropped.Reasons()) {
      auto t = tagList;
      t.push_back(std::string("reason:") + reason);
      metrics::Count("kelvane.spanhub.receiver.traces_dropped", c->load(), t, 1);
    }
    for (const auto& [reason, c] : ts->Stats.Malformed.Reasons()) {
      auto t = tagList;
      t.push_back(std::string("reason:") + reason);
      metrics::Count("kelvane.spanhub.receiver.spans_malformed", c->load(), t, 1);
    }
  }
}

void ReceiverStats::Reset() {
  // Tag sets without bytes stay (zeroed): requests and payloads in flight
  // hold their records by reference.
  util::MutexLock lock(mu_);
  for (auto& [tags, ts] : stats_) ts->Stats.reset();
}

void ReceiverStats::LogStats() {
  util::MutexLock lock(mu_);
  bool any = false;
  for (auto& [tags, ts] : stats_) {
    if (ts->Stats.isEmpty()) continue;
    any = true;
    log::Infof(
        "%v -> traces received: %d, traces filtered: %d, traces amount: %d bytes, events extracted: %d, "
        "events sampled: %d",
        tags.toArray(), ts->Stats.TracesReceived.load(), ts->Stats.TracesFiltered.load(), ts->Stats.TracesBytes.load(),
        ts->Stats.EventsExtracted.load(), ts->Stats.EventsSampled.load());
  }
  if (!any) log::Infof("No data received");
}

std::string ReceiverStats::Languages() {
  std::set<std::string> langs;
  {
    util::MutexLock lock(mu_);
    for (auto& [tags, ts] : stats_) langs.insert(tags.Lang);
  }
  std::string out;
  for (const auto& l : langs) {
    if (!out.empty()) out += "|";
    out += l;
  }
  return out;
}

std::string ReceiverStats::SnapshotJSON() {
  util::MutexLock lock(mu_);
  std::string out = "[";
  bool first = true;
  for (auto& [tags, ts] : stats_) {
    if (ts->Stats.isEmpty()) continue;
    if (!first) out += ",";
    first = false;
    std::string obj;
    util::JsonWriter w(obj);
    w.BeginObject();
    w.Key("Lang").String(tags.Lang).Key("LangVersion").String(tags.LangVersion);
    w.Key("LangVendor").String(tags.LangVendor).Key("Interpreter").String(tags.Interpreter);
    w.Key("TracerVersion").String(tags.TracerVersion).Key("EndpointVersion").String(tags.EndpointVersion);
    w.EndObject();
    // Tags and counters side by side in one object.
    std::string counters = ts->Stats.JSON();
    obj.pop_back();
    obj += "," + counters.substr(1);
    out += obj;
  }
  out += "]";
  return out;
}

}  // namespace kelvane::trace::info
