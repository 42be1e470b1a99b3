/*
 * Keeps a table of counter records keyed by tracer tag set, under one mutex, while the counters
 * themselves are atomics that holders of a record change without that mutex. A lookup cuts
 * overlong tag values, finds or creates the record, and falls back to a shared one once the table
 * is full. Reports walk the same table to emit metrics, log lines, JSON and the language list.
 * Since metrics carry the counters' whole current values, a reporting round publishes first and
 * resets afterwards. The small tables of names and counter pointers at the top drive merging,
 * zeroing and JSON output.
 */
#include "pkg/trace/info/stats.h"

#include <algorithm>
#include <set>

#include "pkg/trace/info/info.h"
#include "pkg/trace/metrics/metrics.h"
#include "pkg/trace/traceutil/traceutil.h"
#include "pkg/util/json_writer.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::trace::info {
namespace {

// Self and C are given explicitly by the callers, so one list serves both the const and the
// mutable Reasons(). Stats::update pairs two such lists by index, which works because both come
// from here in the same order.
template <class Self, class C>
std::vector<std::pair<const char*, C*>> DroppedReasons(Self& d) {
  // The order must match kDroppedNames entry for entry, as Stats::JSON takes the name at index i
  // for the counter at index i. A counter left out here would be neither merged, zeroed nor
  // reported.
  return {{"decoding_error", &d.DecodingError},
          {"payload_too_large", &d.PayloadTooLarge},
          {"empty_trace", &d.EmptyTrace},
          {"trace_id_zero", &d.TraceIDZero},
          {"span_id_zero", &d.SpanIDZero},
          {"foreign_span", &d.ForeignSpan},
          {"timeout", &d.Timeout},
          {"unexpected_eof", &d.EOF_}};
}

// Works as DroppedReasons does, with kMalformedNames as the parallel array that has to follow the
// same order.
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
// Index 4, for example, is "SpanNameEmpty" here and "span_name_empty" in MalformedReasons;
// inserting a name in one list alone would shift the labels of every later counter.
constexpr const char* kMalformedNames[] = {"DuplicateSpanID",  "ServiceEmpty",    "ServiceTruncate",
                                           "ServiceInvalid",   "SpanNameEmpty",   "SpanNameTruncate",
                                           "SpanNameInvalid",  "ResourceEmpty",   "TypeTruncate",
                                           "InvalidStartDate", "InvalidDuration", "InvalidHTTPStatusCode"};

// The names double as JSON keys. update, reset and JSON reach these counters through this list, so
// a new plain counter needs an entry here; Publish names its counters one by one and needs its own
// line.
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

// The values of a tag set and where they come from.
constexpr std::pair<std::string Tags::*, const char*> kHeaderFields[] = {
    {&Tags::Lang, "Zephrel-Meta-Lang"},
    {&Tags::LangVersion, "Zephrel-Meta-Lang-Version"},
    {&Tags::LangVendor, "Zephrel-Meta-Lang-Interpreter-Vendor"},
    {&Tags::Interpreter, "Zephrel-Meta-Lang-Interpreter"},
    {&Tags::TracerVersion, "Zephrel-Meta-Tracer-Version"},
    {&Tags::EndpointVersion, "endpoint version"}};

}  // namespace

// Changes the tags in place. A value of exactly kMaxTagValueBytes is left alone, and the count
// returned is of values, not bytes.
size_t CutTagValues(Tags& tags) {
  size_t n = 0;
  for (const auto& [field, header] : kHeaderFields) {
    std::string& v = tags.*field;
    if (v.size() <= kMaxTagValueBytes) continue;
    // The cut falls on a character boundary, so the result can be shorter than the limit: if a
    // two-byte character covers bytes 100 and 101, 99 bytes remain.
    v.resize(traceutil::TruncateUTF8(v, kMaxTagValueBytes).size());
    // resize keeps the old capacity; this asks the string to give back the memory of the long
    // value.
    v.shrink_to_fit();
    n++;
  }
  return n;
}

// Uses the same comparison as CutTagValues, so true means that a cut would change nothing.
bool TagValuesFit(const Tags& tags) {
  for (const auto& [field, header] : kHeaderFields) {
    if ((tags.*field).size() > kMaxTagValueBytes) return false;
  }
  return true;
}

// Lang "python" with EndpointVersion "v0.4" and the rest empty gives "lang:python",
// "endpoint_version:v0.4".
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

void SamplingPriorityStats::CountSamplingPriority(int8_t priority) {
  // The sum is computed as int and then narrowed to unsigned, so one upper check covers both ends:
  // -10 becomes 0 and 10 becomes 20, while -11 becomes -1, wraps to 255 and is turned away.
  const auto slot = static_cast<uint8_t>(priority + 10);
  if (slot > 20) return;
  counts[slot].fetch_add(1, std::memory_order_relaxed);
}

// Turns slots back into priorities, so slot 9 is reported as "-1" and slot 12 as "2". The keys are
// strings and sort as text: "10" comes before "2".
std::map<std::string, int64_t> SamplingPriorityStats::TagValues() const {
  std::map<std::string, int64_t> out;
  for (size_t i = 0; i < counts.size(); i++) {
    if (const int64_t n = counts[i].load(); n > 0) out[std::to_string(static_cast<int>(i) - 10)] = n;
  }
  return out;
}

namespace {
// Each counter is loaded once and the value kept, so the number tested against zero is the number
// printed, even while other threads add to it.
template <class R>
std::string ReasonString(const R& reasons) {
  std::vector<std::pair<std::string, int64_t>> v;
  for (const auto& [reason, c] : reasons) {
    if (const int64_t n = c->load(); n > 0) v.emplace_back(reason, n);
  }
  // Reason names are distinct, so they alone decide the order. Counts of timeout 1 and
  // decoding_error 2 give "decoding_error:2, timeout:1".
  std::sort(v.begin(), v.end());
  std::string out;
  for (const auto& [reason, n] : v) {
    if (!out.empty()) out += ", ";
    out += util::Sprintf("%s:%d", reason, n);
  }
  return out;
}
}  // namespace

std::string String(const TracesDropped& d) { return ReasonString(d.Reasons()); }
std::string String(const SpansMalformed& m) { return ReasonString(m.Reasons()); }

// Two dropped traces and one repaired span could read "traces_dropped(decoding_error:2),
// spans_malformed(service_empty:1)". LogStats takes an empty result as nothing to warn about.
std::string TagStats::WarnString() const {
  std::string out;
  if (std::string d = String(Stats.Dropped); !d.empty()) out = "traces_dropped(" + d + ")";
  if (std::string m = String(Stats.Malformed); !m.empty()) {
    if (!out.empty()) out += ", ";
    out += "spans_malformed(" + m + ")";
  }
  return out;
}

// Each addition is atomic but the whole is not: counters of `o` that change meanwhile may be taken
// partly before and partly after the change. `o` itself is left as it was.
void Stats::update(const Stats& o) {
  for (size_t i = 0; i < TracesPerSamplingPriority.counts.size(); i++) {
    TracesPerSamplingPriority.counts[i] += o.TracesPerSamplingPriority.counts[i].load();
  }
  // The mutable and the const list come from the same template, so equal indexes mean the same
  // counter; the two reason lists below rely on this too.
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

// Zeroes the counters one at a time without a lock of its own, so a concurrent reader can see some
// already cleared and others not yet.
void Stats::reset() {
  for (auto& c : TracesPerSamplingPriority.counts) c.store(0);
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
  // The name arrays have no bounds check here; they need at least as many entries as the reason
  // lists.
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

// With the other fields empty, toArray() yields the single tag "lang:other".
Tags OtherTags() { return Tags{.Lang = "other"}; }

// Takes the tags by value because the cut changes them. Both the cut and the lookup use this copy,
// so long values that agree after the cut share a record.
std::shared_ptr<TagStats> ReceiverStats::GetTagStats(Tags tags) {
  const char* longest = nullptr;
  size_t longestBytes = 0;
  for (const auto& [field, header] : kHeaderFields) {
    // Measured before the cut, since the warning reports the original length. The strict
    // comparison keeps the first of equally long values, and `longest` stays null only if all
    // values are empty, when no cut is reported.
    if ((tags.*field).size() > longestBytes) {
      longest = header;
      longestBytes = (tags.*field).size();
    }
  }
  if (longestBytes > kMaxTagValueBytes) countCut(CutTagValues(tags), longest, longestBytes);
  return lookup(tags, true);
}

void ReceiverStats::countCut(size_t n, const char* header, size_t bytes) {
  // fetch_add returns the value before the addition, hence the second `+ n`. With 7 cut earlier
  // and 2 now, total is 9; if cutLogged_ is 4, the warning says 5 since it was last logged.
  const uint64_t total = cut_.fetch_add(n, std::memory_order_relaxed) + n;
  Intake().TagValuesCut.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
  std::string warning;
  {
    util::MutexLock lock(mu_);
    if (cutLog_.Due()) {
      warning = util::Sprintf(
          "Receiver statistics cut tracer header values to %d bytes: %d cut since the start, %d since this was "
          "last logged; the longest of the last request, %s, held %d bytes",
          kMaxTagValueBytes, total, total - cutLogged_, header, bytes);
      cutLogged_ = total;
    }
  }
  // Logged after mu_ is released, so that writing the line does not hold up lookups.
  if (!warning.empty()) (void)log::Warn(warning);
}

std::shared_ptr<TagStats> ReceiverStats::lookup(const Tags& tags, bool count) {
  static const Tags kOther = OtherTags();
  std::string warning;
  std::shared_ptr<TagStats> got;
  {
    util::MutexLock lock(mu_);
    // A full table still serves the sets it knows; only unknown ones fold. The shared record is
    // itself an entry, so with 1000 other sets present the first fold brings the table to 1001.
    const bool fold = stats_.size() >= kMaxTagSets && !stats_.contains(tags);
    // Acc passes false: merging a record that has to fold is not a new request and must not raise
    // the fold figures.
    if (fold && count) {
      const uint64_t n = folded_.fetch_add(1, std::memory_order_relaxed) + 1;
      Intake().TagSetsFolded.fetch_add(1, std::memory_order_relaxed);
      // Every fold is a check: those turned down and this one.
      if (const auto due = foldLog_.Due()) {
        warning = util::Sprintf(
            "Receiver statistics hold %d tag sets: %d requests with new tracer headers were counted under %v since "
            "the start, %d since this was last logged",
            kMaxTagSets, n, kOther.toArray(), due.turnedDown + 1);
      }
    }
    // Copies the shared_ptr while the lock is held, because slotOf returns a reference into the
    // map that another thread's Reset could erase once the lock is gone.
    got = slotOf(fold ? kOther : tags);
  }
  if (!warning.empty()) (void)log::Warn(warning);
  return got;
}

std::shared_ptr<TagStats>& ReceiverStats::slotOf(const Tags& tags) {
  // operator[] inserts a null pointer for an unknown key, so a null slot marks a new entry that
  // has to be filled before the lock is released.
  auto& slot = stats_[tags];
  if (!slot) {
    slot = std::make_shared<TagStats>();
    slot->Tags = tags;
    slot->TagList = tags.toArray();
    // Index 0 holds the list with "success:false" and index 1 the one with "success:true", so a
    // bool can select the list.
    for (bool success : {false, true}) {
      auto& t = slot->ServedTags[success ? 1 : 0];
      t = slot->TagList;
      t.push_back(util::Sprintf("success:%v", success));
    }
    slot->ReplyTags = slot->TagList;
    // Version "v0.4" gives "endpoint:traces_v0.4"; an empty version, as in the shared record,
    // leaves "endpoint:traces_".
    slot->ReplyTags.push_back("endpoint:traces_" + tags.EndpointVersion);
  }
  return slot;
}

// Copies the pointers under the other table's lock and merges after releasing it. The two tables'
// locks are thus never held together, so two tables merging into each other cannot deadlock, and
// the copies keep records alive if `other` is reset meanwhile.
void ReceiverStats::Acc(ReceiverStats& other) {
  std::vector<std::shared_ptr<TagStats>> theirs;
  {
    util::MutexLock lock(other.mu_);
    for (auto& [t, ts] : other.stats_) theirs.push_back(ts);
  }
  // Records without traffic are merged as well and so get an entry in this table.
  for (const auto& ts : theirs) lookup(ts->Tags, false)->Stats.update(ts->Stats);
}

size_t ReceiverStats::Size() const {
  util::MutexLock lock(mu_);
  return stats_.size();
}

void ReceiverStats::Publish() {
  util::MutexLock lock(mu_);
  for (auto& [tags, ts] : stats_) {
    const auto& tagList = ts->TagList;
    const Stats& st = ts->Stats;
    // Builds a fresh list for each extra tag, leaving the record's shared TagList unchanged.
    auto with = [&](std::string extra) {
      auto t = tagList;
      t.push_back(std::move(extra));
      return t;
    };
    // Plain counters are sent even at zero, and at their full value: publishing twice without a
    // Reset between would count the same traffic twice.
    metrics::Count("kelvane.spanhub.receiver.trace", st.TracesReceived.load(), tagList, 1);
    metrics::Count("kelvane.spanhub.receiver.traces_received", st.TracesReceived.load(), tagList, 1);
    metrics::Count("kelvane.spanhub.receiver.traces_filtered", st.TracesFiltered.load(), tagList, 1);
    metrics::Count("kelvane.spanhub.receiver.traces_priority", st.TracesPriorityNone.load(), with("priority:none"), 1);
    metrics::Count("kelvane.spanhub.receiver.traces_bytes", st.TracesBytes.load(), tagList, 1);
    metrics::Count("kelvane.spanhub.receiver.spans_received", st.SpansReceived.load(), tagList, 1);
    metrics::Count("kelvane.spanhub.receiver.spans_dropped", st.SpansDropped.load(), tagList, 1);
    metrics::Count("kelvane.spanhub.receiver.spans_filtered", st.SpansFiltered.load(), tagList, 1);
    metrics::Count("kelvane.spanhub.receiver.events_extracted", st.EventsExtracted.load(), tagList, 1);
    metrics::Count("kelvane.spanhub.receiver.events_sampled", st.EventsSampled.load(), tagList, 1);
    metrics::Count("kelvane.spanhub.receiver.payload_accepted", st.PayloadAccepted.load(), tagList, 1);
    metrics::Count("kelvane.spanhub.receiver.payload_refused", st.PayloadRefused.load(), tagList, 1);
    metrics::Count("kelvane.spanhub.receiver.client_dropped_p0_spans", st.ClientDroppedP0Spans.load(), tagList, 1);
    metrics::Count("kelvane.spanhub.receiver.client_dropped_p0_traces", st.ClientDroppedP0Traces.load(), tagList, 1);
    for (const auto& [reason, c] : st.Dropped.Reasons()) {
      metrics::Count("kelvane.spanhub.normalizer.traces_dropped", c->load(), with(std::string("reason:") + reason), 1);
    }
    for (const auto& [reason, c] : st.Malformed.Reasons()) {
      metrics::Count("kelvane.spanhub.normalizer.spans_malformed", c->load(), with(std::string("reason:") + reason), 1);
    }
    // Priorities with no traces send nothing, as TagValues leaves them out.
    for (const auto& [priority, n] : st.TracesPerSamplingPriority.TagValues()) {
      metrics::Count("kelvane.spanhub.receiver.traces_priority", n, with("priority:" + priority), 1);
    }
  }
  // What the bounds of the table changed since the last time.
  const uint64_t folded = Folded(), cut = ValuesCut();
  // Unlike the record counters, folds and cuts run from the start and are not reset, so the
  // difference is sent: 120 now and 100 last time sends 20.
  if (folded > foldedPublished_) {
    metrics::Count("kelvane.spanhub.receiver.tag_sets_folded", static_cast<int64_t>(folded - foldedPublished_), {}, 1);
  }
  if (cut > cutPublished_) {
    metrics::Count("kelvane.spanhub.receiver.tag_values_cut", static_cast<int64_t>(cut - cutPublished_), {}, 1);
  }
  // Stores the values read above instead of reading again, so folds and cuts that arrive in
  // between go into the next round.
  foldedPublished_ = folded;
  cutPublished_ = cut;
}

size_t ReceiverStats::Reset() {
  // A tag set without bytes since the last reset goes: the table stays as
  // large as the tracers that sent lately. Requests and payloads in flight
  // keep their records alive through their own references.
  util::MutexLock lock(mu_);
  size_t dropped = 0;
  for (auto it = stats_.begin(); it != stats_.end();) {
    // Has to be read before the reset, which zeroes TracesBytes, the one counter isEmpty looks at;
    // afterwards every set would seem idle and be erased.
    const bool empty = it->second->Stats.isEmpty();
    it->second->Stats.reset();
    dropped += empty ? 1 : 0;
    // erase returns the following iterator and invalidates the old one, so the loop advances here
    // and not in its header.
    it = empty ? stats_.erase(it) : std::next(it);
  }
  return dropped;
}

void ReceiverStats::LogStats() {
  util::MutexLock lock(mu_);
  for (auto& [tags, ts] : stats_) {
    // Bytes alone decide, so this has to run before Reset, which would leave nothing to report.
    if (ts->Stats.isEmpty()) continue;
    log::Infof(
        "%v -> traces received: %d, traces filtered: %d, traces amount: %d bytes, events extracted: %d, "
        "events sampled: %d",
        tags.toArray(), ts->Stats.TracesReceived.load(), ts->Stats.TracesFiltered.load(), ts->Stats.TracesBytes.load(),
        ts->Stats.EventsExtracted.load(), ts->Stats.EventsSampled.load());
    if (std::string warn = ts->WarnString(); !warn.empty()) {
      (void)log::Warnf("%v -> %s. Enable debug logging for more details.", tags.toArray(), warn);
    }
  }
  if (stats_.empty()) log::Infof("No data received");
}

// Counts every set in the table, idle ones too. An empty language sorts first and adds neither
// text nor a separator, so "", "go" and "python" give "go|python".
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
    // Skipped sets leave the `first` flag untouched, so no stray comma appears when the leading
    // sets are idle.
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
    // Tags, counters and the warning text side by side in one object:
    // readers of the page show the warning as it is.
    std::string counters = ts->Stats.JSON();
    // Joins two finished objects as text: {"Lang":"go"} and {"SpansReceived":3} lose the braces
    // between them and become {"Lang":"go","SpansReceived":3, with the warning and a new closing
    // brace after. This needs each text to begin and end exactly with its brace.
    counters.pop_back();
    std::string warn;
    // Written through a JsonWriter to get a quoted JSON string, since the result is pasted into
    // the object as it is.
    util::JsonWriter(warn).String(ts->WarnString());
    obj.pop_back();
    obj += "," + counters.substr(1) + ",\"WarnString\":" + warn + "}";
    out += obj;
  }
  out += "]";
  return out;
}

}  // namespace kelvane::trace::info
