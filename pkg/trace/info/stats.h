// Receiver statistics: per tag set of the sending tracer (language,
// versions, interpreter, endpoint version) a record of counters that the
// intake and the pipeline increment with atomic additions, published as
// internal metrics and summarised in the log.
//
//   info::ReceiverStats rs;
//   std::shared_ptr<info::TagStats> ts = rs.GetTagStats(info::Tags{.Lang = "python", .EndpointVersion = "v0.4"});
//   ts->Stats.TracesReceived += 2;          // held by its users, no table lock
//
// Tracers choose the headers that key the table, so a tag set that had no
// traffic for a whole window leaves it at the next Reset; whoever still
// holds its record (a payload in flight) keeps it alive and counts into it
// unseen. At most kMaxTagSets sets are kept: a new one beyond them counts
// into the one set `OtherTags()` ("lang:other"), each such lookup counted
// (`Folded`) and logged at most once a minute. A header value longer than
// kMaxTagValueBytes is cut to it before the lookup, each cut value counted
// (`ValuesCut`) and logged at most once a minute, so that a set holds a
// bounded number of bytes.
//   rs.Publish(); rs.Reset();
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "pkg/util/log/throttle.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::trace::info {

struct Tags {
  std::string Lang;
  std::string LangVersion;
  std::string LangVendor;
  std::string Interpreter;
  std::string TracerVersion;
  std::string EndpointVersion;

  // "lang:..." and the others, one per non-empty field, in field order.
  std::vector<std::string> toArray() const;
  auto Key() const { return std::tie(Lang, LangVersion, LangVendor, Interpreter, TracerVersion, EndpointVersion); }
  friend bool operator<(const Tags& a, const Tags& b) { return a.Key() < b.Key(); }
  friend bool operator==(const Tags& a, const Tags& b) { return a.Key() == b.Key(); }
};

using Counter = std::atomic<int64_t>;

struct TracesDropped {
  Counter DecodingError{0}, PayloadTooLarge{0}, EmptyTrace{0}, TraceIDZero{0}, SpanIDZero{0}, ForeignSpan{0},
      Timeout{0}, EOF_{0};
  // (reason tag value, counter) in field order.
  std::vector<std::pair<const char*, const Counter*>> Reasons() const;
  std::vector<std::pair<const char*, Counter*>> Reasons();
};

struct SpansMalformed {
  Counter DuplicateSpanID{0}, ServiceEmpty{0}, ServiceTruncate{0}, ServiceInvalid{0}, SpanNameEmpty{0},
      SpanNameTruncate{0}, SpanNameInvalid{0}, ResourceEmpty{0}, TypeTruncate{0}, InvalidStartDate{0},
      InvalidDuration{0}, InvalidHTTPStatusCode{0};
  std::vector<std::pair<const char*, const Counter*>> Reasons() const;
  std::vector<std::pair<const char*, Counter*>> Reasons();
};

// Traces per sampling priority: slot i counts priority i - 10.
struct SamplingPriorityStats {
  std::array<Counter, 21> counts{};
  // Counts one trace of priority -10 to 10; others are not counted.
  void CountSamplingPriority(int8_t priority);
  // The non-zero priorities ("-1", "2", ...) and their counts.
  std::map<std::string, int64_t> TagValues() const;
};

struct Stats {
  Counter TracesReceived{0};
  TracesDropped Dropped;
  SpansMalformed Malformed;
  Counter TracesFiltered{0};
  Counter TracesPriorityNone{0};
  SamplingPriorityStats TracesPerSamplingPriority;
  Counter ClientDroppedP0Traces{0};
  Counter ClientDroppedP0Spans{0};
  Counter TracesBytes{0};
  Counter SpansReceived{0};
  Counter SpansDropped{0};
  Counter SpansFiltered{0};
  Counter EventsExtracted{0};
  Counter EventsSampled{0};
  Counter PayloadAccepted{0};
  Counter PayloadRefused{0};

  // The plain counters (name, counter), in field order.
  std::vector<std::pair<const char*, const Counter*>> Plain() const;
  std::vector<std::pair<const char*, Counter*>> Plain();
  // Adds every counter of `o` into this one.
  void update(const Stats& o);
  void reset();
  bool isEmpty() const { return TracesBytes.load() == 0; }
  // The counters as a JSON object (drop and malformed records nested).
  std::string JSON() const;
};

// "reason:count" for the non-zero reasons, sorted, joined by ", ".
std::string String(const TracesDropped& d);
std::string String(const SpansMalformed& m);

struct TagStats {
  info::Tags Tags;
  info::Stats Stats;
  // The tags of the receiver's metrics about this tag set's requests, made
  // once with the record: Tags.toArray(); that with "success:false" and
  // with "success:true"; that with "endpoint:traces_" and the endpoint
  // version.
  std::vector<std::string> TagList;
  std::array<std::vector<std::string>, 2> ServedTags;
  std::vector<std::string> ReplyTags;

  // "traces_dropped(...)" and "spans_malformed(...)" for what is not
  // zero, joined by ", "; empty when nothing was dropped or repaired.
  std::string WarnString() const;
};

// Distinct tag sets a table holds; the others share one record.
inline constexpr size_t kMaxTagSets = 1000;
// The bytes a tag value taken from a tracer's header may hold; a longer one
// is cut to it (never inside a UTF-8 character).
inline constexpr size_t kMaxTagValueBytes = 100;
// Cuts every value of `tags` to kMaxTagValueBytes; returns how many it cut.
size_t CutTagValues(Tags& tags);
// Whether every value of `tags` is within kMaxTagValueBytes.
bool TagValuesFit(const Tags& tags);
// The tag set those others are counted under.
Tags OtherTags();

class ReceiverStats {
 public:
  // The one record of a tag set, its values cut first (CutTagValues),
  // created on first use; past kMaxTagSets sets, the record of OtherTags().
  std::shared_ptr<TagStats> GetTagStats(Tags tags) EXCLUDES(mu_);
  // Adds every tag set of `other` into this table.
  void Acc(ReceiverStats& other) EXCLUDES(mu_);
  // Sends each tag set's counters as metrics, and the folds and cuts since
  // the last Publish.
  void Publish() EXCLUDES(mu_);
  // Drops the tag sets that received no bytes since the last reset, then
  // zeroes every counter.
  // Returns how many tag sets it dropped.
  size_t Reset() EXCLUDES(mu_);
  // Tag sets in the table.
  size_t Size() const EXCLUDES(mu_);
  // Lookups of a new tag set counted under OtherTags() since the start.
  uint64_t Folded() const { return folded_.load(std::memory_order_relaxed); }
  // Tag values GetTagStats cut to kMaxTagValueBytes since the start.
  uint64_t ValuesCut() const { return cut_.load(std::memory_order_relaxed); }
  // One info line per tag set with bytes, or "No data received".
  void LogStats() EXCLUDES(mu_);
  // The distinct languages, sorted, joined by "|".
  std::string Languages() EXCLUDES(mu_);
  // A JSON list of the non-empty tag sets (tags and counters side by side).
  std::string SnapshotJSON() EXCLUDES(mu_);

 private:
  // `count`: a lookup of the intake (not an accumulation) that is folded
  // is counted and logged.
  std::shared_ptr<TagStats> lookup(const Tags& tags, bool count) EXCLUDES(mu_);
  // The table's record of exactly these tags, made when missing.
  std::shared_ptr<TagStats>& slotOf(const Tags& tags) REQUIRES(mu_);

  // Counts `n` values cut from one request's headers, the longest of them
  // from `header` with `bytes` bytes, and logs it at most once a minute.
  void countCut(size_t n, const char* header, size_t bytes) EXCLUDES(mu_);

  mutable util::Mutex mu_;
  std::map<Tags, std::shared_ptr<TagStats>> stats_ GUARDED_BY(mu_);
  std::atomic<uint64_t> folded_{0};
  log::Throttle foldLog_;
  std::atomic<uint64_t> cut_{0};
  uint64_t cutLogged_ GUARDED_BY(mu_) = 0;
  log::Throttle cutLog_;
  uint64_t foldedPublished_ GUARDED_BY(mu_) = 0;
  uint64_t cutPublished_ GUARDED_BY(mu_) = 0;
};

}  // namespace kelvane::trace::info
