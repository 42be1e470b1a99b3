// The statsd line protocol: one message (one line of a packet, without its
// line end) becomes one parsed record — a metric sample, an event or a
// service check.
//
//   float64ListPool pool(false);
//   parser p = newParser(pool);               // one per worker
//   parsedMetricSample s;                     // reused from message to message
//   if (util::Error err = p.parseMetricSample("page.views:1|c|#a:b", s)) ...
//   ... use s (name, value or values, tags) ...
//   if (!s.values.empty()) pool.put(std::move(s.values));
//
// The parser works on the message bytes in place and keeps nothing of
// them: names and tags are interned (views of the interner's copies, valid
// until the parser begins its next message — see InternedString), the
// other texts are copied into the record. Records given to the parse
// functions are reused: their strings and lists keep their capacity, so a
// steady stream of messages parses without touching the heap.
//
// A parser and its interner belong to one worker and take no lock; the
// float-list pool is shared by all workers and is safe for concurrent use.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/error.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::zepstatsd {

// ---- Interned strings ---------------------------------------------------------

// A text handed out by a stringInterner: a view of the interner's own copy,
// with the text's tag hash (tagset::HashTag) computed once when the text
// was stored. Copying one copies three words; nothing is counted.
//
// Lifetime: the text lives in storage owned by the interner. A reset of
// the interner (its table full) forgets the table but keeps the texts of
// the forgotten generation until the parser begins its next message
// (stringInterner::BeginMessage), so every string handed out while one
// message is parsed and enriched stays valid to the end of that message,
// whatever resets happen meanwhile. Nothing may keep an InternedString
// past that point — whoever needs a text longer copies it out — except
// what checks stringInterner::generation() first (the parser's recent
// tag lists): texts stay readable as long as the generation is unchanged.
class InternedString {
 public:
  InternedString() = default;
  InternedString(const char* data, size_t size, uint64_t tagHash) : p_(data), n_(size), tagHash_(tagHash) {}

  std::string_view view() const { return {p_, n_}; }
  operator std::string_view() const { return view(); }  // NOLINT: implicit by design
  bool empty() const { return n_ == 0; }
  // tagset::HashTag of the text.
  uint64_t tagHash() const { return tagHash_; }
  // True when both view the very same stored text.
  bool SameAs(const InternedString& o) const { return p_ == o.p_ && n_ == o.n_; }
  // False for a default-made one.
  bool held() const { return p_ != nullptr; }

  friend bool operator==(const InternedString& a, std::string_view b) { return a.view() == b; }

 private:
  const char* p_ = nullptr;
  size_t n_ = 0;
  uint64_t tagHash_ = 0;
};

// Returns one stored copy for repeated texts. When the table holds
// maxSize entries or more (or 1 MiB of text) and a new text arrives, the
// table is cleared at
// once (logged at debug level "clearing the string interner cache" and
// counted in string_interner_resets when telemetry is on); the cleared
// generation's texts stay readable until the next BeginMessage.
class stringInterner {
 public:
  stringInterner(int64_t maxSize, bool tlmEnabled);

  // The interned string equal to `key`. Storing a new text copies it into
  // the interner's blocks (allocating only when they are full) and hashes
  // it once for the tag hash.
  InternedString LoadOrStore(std::string_view key);
  // Number of entries in the table.
  size_t size() const { return count_; }
  // Asks for the table slot where the search for `key` starts, without
  // waiting: a caller that sees its next text coming overlaps the miss.
  void Prefetch(std::string_view key) const;
  // The start of a message: the texts of generations cleared before now
  // are released (their storage is reused). Strings handed out before
  // this call must no longer be read once a reset happened.
  void BeginMessage() {
    if (!retired_.empty()) ReleaseRetired();
  }
  // Counts the resets: strings handed out while it had one value stay
  // readable for as long as it keeps it.
  uint64_t generation() const { return generation_; }
  // Forgets every text and frees the table and the blocks (the memory a
  // burst of new names and tags left), as a reset does; returns the bytes
  // freed. Between messages only: nothing handed out may be read after.
  size_t Release();
  // The bytes the table and the blocks hold.
  size_t HeldBytes() const;

 private:
  // An open-addressing table (linear probing, at most half full). A slot
  // holds the seeded hash of its text, the tag hash, and the stored text;
  // an empty slot has no text.
  struct Slot {
    uint64_t hash = 0;
    uint64_t tagHash = 0;
    const char* data = nullptr;
    size_t size = 0;
  };
  struct Block {
    std::unique_ptr<char[]> mem;
    size_t size = 0;
  };
  size_t Probe(uint64_t hash, std::string_view key) const;
  void Grow();
  // A copy of `key` in the current generation's blocks.
  const char* Store(std::string_view key);
  void Reset();
  void ReleaseRetired();

  std::vector<Slot> slots_;
  size_t count_ = 0;
  uint64_t generation_ = 1;
  int64_t maxSize_;
  bool tlmEnabled_;
  // The current generation's blocks; the last one is filled from `used_`.
  std::vector<Block> blocks_;
  size_t used_ = 0;
  // Text bytes stored since the last reset.
  size_t generationBytes_ = 0;
  // Blocks of cleared generations, kept until the next message begins.
  std::vector<Block> retired_;
  // Released blocks of the standard size, reused before allocating.
  std::vector<Block> free_;
};

// ---- Float-list pool ----------------------------------------------------------

// Recycles the value lists of multi-value metric messages. Shared by the
// parsers of all workers; safe for concurrent use. With telemetry on, get
// and put count in float64_list_pool_get / float64_list_pool_put and move
// the gauge float64_list_pool.
class float64ListPool {
 public:
  explicit float64ListPool(bool tlmEnabled);
  float64ListPool(const float64ListPool&) = delete;
  float64ListPool& operator=(const float64ListPool&) = delete;

  // An empty list, possibly with spare capacity.
  std::vector<double> get() EXCLUDES(mu_);
  // Takes a list back; its length is set to 0 and its capacity kept.
  void put(std::vector<double> list) EXCLUDES(mu_);
  // Frees the spare lists beyond `keep`; returns the bytes freed.
  size_t TrimIdle(size_t keep) EXCLUDES(mu_);

 private:
  util::Mutex mu_;
  std::vector<std::vector<double>> free_ GUARDED_BY(mu_);
  bool tlmEnabled_;
};

// ---- Parsed records -----------------------------------------------------------

enum class parsedMetricType : int {
  gaugeType = 0,
  countType = 1,
  distributionType = 2,
  histogramType = 3,
  setType = 4,
  timingType = 5,
};

struct parsedMetricSample {
  InternedString name;
  // The value when the message carries exactly one value; 0 otherwise.
  double value = 0;
  // The values when the message carries several; empty otherwise. Taken
  // from the float-list pool: the caller gives a non-empty list back
  // (pool.put(std::move(values))) once it has used it.
  std::vector<double> values;
  // The raw value text, for the set type only.
  std::string setValue;
  parsedMetricType metricType = parsedMetricType::gaugeType;
  // 1 when the message has no sample-rate field.
  double sampleRate = 1;
  std::vector<InternedString> tags;
};

enum class eventPriority : int {
  priorityNormal = 0,
  priorityLow = 1,
};

enum class eventAlertType : int {
  alertTypeSuccess = 0,
  alertTypeInfo = 1,
  alertTypeWarning = 2,
  alertTypeError = 3,
};

struct parsedEvent {
  std::string title;
  std::string text;
  // 0 when absent.
  int64_t timestamp = 0;
  std::string hostname;
  std::string aggregationKey;
  eventPriority priority = eventPriority::priorityNormal;
  std::string sourceType;
  eventAlertType alertType = eventAlertType::alertTypeInfo;
  std::vector<InternedString> tags;
};

enum class serviceCheckStatus : int {
  serviceCheckStatusUnknown = 0,
  serviceCheckStatusOK = 1,
  serviceCheckStatusWarning = 2,
  serviceCheckStatusCritical = 3,
};

struct parsedServiceCheck {
  std::string name;
  serviceCheckStatus status = serviceCheckStatus::serviceCheckStatusUnknown;
  // 0 when absent.
  int64_t timestamp = 0;
  std::string hostname;
  std::string message;
  std::vector<InternedString> tags;
};

// ---- Message kinds ------------------------------------------------------------

enum class MessageType : int {
  MetricSampleType = 0,
  ServiceCheckType = 1,
  EventType = 2,
};

// The kind of a message by its first bytes: "_e{" is an event, "_sc|" a
// service check, anything else a metric sample. A metric whose name merely
// begins with "_sc" ("_scale:1|c") stays a metric.
MessageType findMessageType(std::string_view message);

// ---- The parser ---------------------------------------------------------------

class parser {
 public:
  // A parser with its own interner of `internerSize` entries.
  parser(float64ListPool& pool, int64_t internerSize, bool tlmEnabled);

  // The parse functions begin a new message for the interner (see
  // InternedString: strings of the previous message may then be gone),
  // reset `out` (keeping its capacity; a leftover `values` list goes back
  // to the pool) and fill it. On error the record is left empty and the
  // error returned.
  util::Error parseMetricSample(std::string_view message, parsedMetricSample& out);
  util::Error parseEvent(std::string_view message, parsedEvent& out);
  util::Error parseServiceCheck(std::string_view message, parsedServiceCheck& out);

  // The same, returning a new record.
  [[nodiscard]] std::expected<parsedMetricSample, util::Error> parseMetricSample(std::string_view message);
  [[nodiscard]] std::expected<parsedEvent, util::Error> parseEvent(std::string_view message);
  [[nodiscard]] std::expected<parsedServiceCheck, util::Error> parseServiceCheck(std::string_view message);

  // Cuts a tags field at every "," into `out` (cleared first); an empty
  // field gives no tags, empty tags between commas are kept.
  void parseTags(std::string_view raw, std::vector<InternedString>& out);
  // Reads "v1:v2:..." into a list from the pool; empty items are skipped.
  [[nodiscard]] std::expected<std::vector<double>, util::Error> parseFloat64List(std::string_view raw);

  stringInterner& interner() { return interner_; }
  // Frees what the interner, the tag-list cache and the scratch records
  // hold (see stringInterner::Release), between messages; returns the
  // bytes freed (HeldBytes before).
  size_t Release();
  // What those hold (an estimate).
  size_t HeldBytes() const;

  // What a caller derives from a cached tags field, kept with it: `set`
  // says whether `tagsHash` was stored since the field was cached.
  struct TagListMemo {
    bool set = false;
    uint64_t tagsHash = 0;
  };
  // The memo of the tags field that gave the last metric message parsed
  // its tags (its last "|#" field), when that field is cached; null when
  // the message has no tags field or its last one is not cached (empty,
  // too long or with too many tags). Valid until the next parse.
  TagListMemo* lastTagListMemo() { return lastTagList_; }
  float64ListPool& pool() { return *float64List_; }

  // Records owned by the parser for its caller's per-message use (the
  // enrichment step parses into these), so that their capacity is reused.
  parsedMetricSample& sampleScratch() { return sampleScratch_; }
  parsedEvent& eventScratch() { return eventScratch_; }
  parsedServiceCheck& serviceCheckScratch() { return serviceCheckScratch_; }

 private:
  util::Error fillMetricSample(std::string_view message, parsedMetricSample& out);
  void cutTags(std::string_view raw, std::vector<InternedString>& out);

  // Tag fields seen lately with their interned tags: senders repeat the
  // same tag lists, which are then taken whole instead of tag by tag. An
  // entry holds strings of the interner generation it was made in and is
  // used only while that generation lasts. Direct-mapped by a cheap hash
  // of the field: a clash only costs a miss.
  struct TagListEntry {
    uint64_t generation = 0;
    std::string text;
    std::vector<InternedString> tags;
    TagListMemo memo;
  };
  std::vector<TagListEntry> tagLists_;
  TagListMemo* lastTagList_ = nullptr;

  stringInterner interner_;
  float64ListPool* float64List_;
  parsedMetricSample sampleScratch_;
  parsedEvent eventScratch_;
  parsedServiceCheck serviceCheckScratch_;
};

// A parser reading zepstatsd_string_interner_size and telemetry.enabled
// from the process-wide configuration.
parser newParser(float64ListPool& pool);

// ---- Supporting operations (exposed for tests) ----------------------------------

// A message whose tags field holds more tags than this is refused (every
// tag costs a string in every record the message passes through).
constexpr size_t kMaxTagsPerMessage = 256;
// Tags in a tags field: its commas plus one, 0 when it is empty.
size_t CountTags(std::string_view raw);
// The error of a message refused for kMaxTagsPerMessage.
util::Error TooManyTags();

// Cuts `message` at its first "|": the field, and the rest after it. With
// no "|" the field is the whole message and `hasRest` is false.
struct FieldSplit {
  std::string_view field;
  std::string_view rest;
  bool hasRest = false;
};
FieldSplit nextField(std::string_view message);

// Number syntax of the protocol. Floats: decimal or hexadecimal floating
// point with an optional sign; NaN, Inf and Infinity in any case; no white
// space; out of the 64-bit range is an error. Integers: signed 64-bit
// decimal with an optional sign.
[[nodiscard]] std::expected<double, util::Error> parseFloat64(std::string_view s);
// A hash of every byte of `raw`, four words at a time in independent
// lanes: fast, not resistant to crafted clashes (for caches, where a clash
// only costs a miss or a comparison).
uint64_t HashBytes(std::string_view raw);
[[nodiscard]] std::expected<int64_t, util::Error> parseInt64(std::string_view s);

bool hasMetricSampleFormat(std::string_view message);
[[nodiscard]] std::expected<parsedMetricType, util::Error> parseMetricSampleMetricType(std::string_view field);
[[nodiscard]] std::expected<double, util::Error> parseMetricSampleSampleRate(std::string_view field);

bool hasServiceCheckFormat(std::string_view message);
[[nodiscard]] std::expected<serviceCheckStatus, util::Error> parseServiceCheckStatus(std::string_view field);

[[nodiscard]] std::expected<eventPriority, util::Error> parseEventPriority(std::string_view raw);
[[nodiscard]] std::expected<eventAlertType, util::Error> parseEventAlertType(std::string_view raw);

}  // namespace kelvane::zepstatsd
