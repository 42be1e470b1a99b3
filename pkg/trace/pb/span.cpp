/*
 * Reads and writes trace spans as msgpack maps, as twelve-element arrays of dictionary indexes,
 * and as protobuf through internal helpers. The map form is tried first with FastSpan, which
 * returns nullptr for anything unusual; the span is then read again from its start by the
 * msgp::Reader functions, which produce the errors. Both paths fill either a Span or only a
 * SpanShape with lengths and counts, so the checking and decoding code must accept the same input.
 * Decoding also passes meta values through a process-wide hook, which each thread caches and
 * refreshes when its generation moves.
 */
#include "pkg/trace/pb/span.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <shared_mutex>

#include "pkg/trace/pb/internal/codec.h"
#include "pkg/trace/pb/internal/registry.h"
#include "pkg/trace/pb/internal/span_proto.h"
#include "pkg/util/mutex.h"
#include "pkg/util/strfmt.h"

namespace kelvane::trace::pb {

namespace {

using internal::ParseFloat64;
using internal::ParseInt32;
using internal::ParseInt64;
using internal::ParseString;
using internal::ParseUint64;
namespace wire = relaypack::wire;

// Written only by SetMetaHook, under the writer lock. The generation starts at 1 and a thread's
// cached copy at 0, so a new thread's first comparison finds a difference and loads the hook.
struct HookHolder {
  // Set while a hook is installed, so that decoding without one takes no lock.
  std::atomic<bool> installed{false};
  // Moves on every install or removal. Decoding threads keep their own
  // reference to the hook and compare this (a plain load of a line that
  // only changes at install time) instead of taking the lock and a
  // reference per span, which made every worker write the same lines.
  std::atomic<uint64_t> generation{1};
  util::SharedMutex mu;
  std::shared_ptr<const MetaHookFunc> hook GUARDED_BY(mu);
};
HookHolder& Hook() {
  // Never deleted, so threads that still decode while the process exits find a live object.
  static HookHolder* h = new HookHolder();  // lives for the process
  return *h;
}

// FieldName indexes its table by these values, so the order of the two must match, and Unknown
// must stay last, since it has no name.
enum class Field {
  Service,
  Name,
  Resource,
  TraceID,
  SpanID,
  ParentID,
  Start,
  Duration,
  Error,
  Meta,
  Metrics,
  Type,
  Unknown
};

// The first and the last four bytes of a text of four bytes or more, as
// one number: with the length, it tells the span keys apart (only
// "parent_id" has a byte between the two halves).
constexpr uint64_t Ends(const char* p, size_t n) {
  // The unsigned casts keep a byte above 0x7f from spreading its sign into the upper bits. Built
  // by shifts, the number does not depend on the host's byte order and can be computed at compile
  // time.
  auto four = [](const char* q) {
    return uint64_t{static_cast<unsigned char>(q[0])} | uint64_t{static_cast<unsigned char>(q[1])} << 8 |
           uint64_t{static_cast<unsigned char>(q[2])} << 16 | uint64_t{static_cast<unsigned char>(q[3])} << 24;
  };
  // Needs n of at least 4. The halves may overlap: "start" gives "star" and "tart", "name" gives
  // itself twice, and an eight-byte key has each byte once.
  return four(p) | four(p + n - 4) << 32;
}
template <size_t N>
constexpr uint64_t Ends(const char (&lit)[N]) {
  return Ends(lit, N - 1);
}

[[gnu::always_inline]] inline Field MatchKey(std::string_view k) {
  const size_t n = k.size();
  // Must come before Ends, which would read in front of a key shorter than four bytes.
  if (n < 4 || n > 9) return Field::Unknown;
  const uint64_t x = Ends(k.data(), n);
  // Up to eight bytes the two halves cover the whole key, so equal numbers mean equal keys. A
  // length without a case, such as 6, is unknown.
  switch (n) {
    case 4:
      if (x == Ends("name")) return Field::Name;
      if (x == Ends("meta")) return Field::Meta;
      if (x == Ends("type")) return Field::Type;
      break;
    case 5:
      if (x == Ends("start")) return Field::Start;
      if (x == Ends("error")) return Field::Error;
      break;
    case 7:
      if (x == Ends("service")) return Field::Service;
      if (x == Ends("span_id")) return Field::SpanID;
      if (x == Ends("metrics")) return Field::Metrics;
      break;
    case 8:
      if (x == Ends("resource")) return Field::Resource;
      if (x == Ends("trace_id")) return Field::TraceID;
      if (x == Ends("duration")) return Field::Duration;
      break;
    case 9:
      // The halves are "pare" and "t_id"; the n between them at index 4 has to be tested
      // separately.
      if (x == Ends("parent_id") && k[4] == 'n') return Field::ParentID;
      break;
  }
  return Field::Unknown;
}

std::string_view FieldName(Field f) {
  static constexpr std::string_view kNames[] = {"Service", "Name",     "Resource", "TraceID", "SpanID",  "ParentID",
                                                "Start",   "Duration", "Error",    "Meta",    "Metrics", "Type"};
  // Not for Unknown, whose value 12 is past the end of the table; the callers skip unknown keys
  // before they ask for a name.
  return kNames[static_cast<int>(f)];
}

// Storage reserved ahead for a declared count; larger maps grow as their
// entries arrive, so a hostile count costs no more than the input does.
constexpr uint32_t kMaxReserve = 64;
// Room for the entries the pipeline adds to most spans (top-level and
// sampling metrics, the obfuscated query), so that they do not move the map.
constexpr uint32_t kAddedEntries = 3;

// A meta or metrics map is absent after nil; a new map is made only for a
// count above 0; a map with entries is cleared and reused.
template <class M>
void PrepareMap(std::optional<M>& m, uint32_t n) {
  if (!m) {
    // A count of 0 leaves an absent map absent; that is enough for the callers, whose loops then
    // never touch the map.
    if (n > 0) {
      m.emplace();
      // The declared count is capped before the addition: 10 entries reserve 13, a million reserve
      // 67.
      m->reserve(std::min<uint32_t>(n, kMaxReserve) + kAddedEntries);
    }
  } else {
    m->clear();
  }
}

util::Error ReadMeta(msgp::Reader& r, Span& s, const MetaHookFunc* hook) {
  if (r.TryNil()) {
    s.Meta.reset();
    return {};
  }
  uint32_t n = 0;
  if (auto err = r.ReadMapHeader(n)) return msgp::WithContext(err, "Meta");
  PrepareMap(s.Meta, n);
  std::string scratch;
  std::string_view key;
  for (uint32_t i = 0; i < n; ++i) {
    if (auto err = internal::ParseStringView(r, key, scratch)) return msgp::WithContext(err, "Meta");
    // The slot is taken before the value is read, so the text goes straight into the map without a
    // temporary.
    std::string& slot = s.Meta->Slot(key);
    if (auto err = ParseString(r, slot)) return msgp::WithContext(err, "Meta/" + std::string(key));
    // Runs after parsing, so the hook sees the final key and text, and its result replaces the
    // value in place.
    if (hook != nullptr) slot = (*hook)(key, slot);
  }
  return {};
}

util::Error ReadMetrics(msgp::Reader& r, Span& s) {
  if (r.TryNil()) {
    s.Metrics.reset();
    return {};
  }
  uint32_t n = 0;
  if (auto err = r.ReadMapHeader(n)) return msgp::WithContext(err, "Metrics");
  PrepareMap(s.Metrics, n);
  std::string scratch;
  std::string_view key;
  for (uint32_t i = 0; i < n; ++i) {
    if (auto err = internal::ParseStringView(r, key, scratch)) return msgp::WithContext(err, "Metrics");
    // Parsed before Set, so a number that fails leaves no entry behind.
    double v = 0;
    if (auto err = ParseFloat64(r, v)) return msgp::WithContext(err, "Metrics/" + std::string(key));
    s.Metrics->Set(key, v);
  }
  return {};
}

util::Error ReadField(msgp::Reader& r, Span& s, Field f, const MetaHookFunc* hook) {
  switch (f) {
    case Field::Service:
      return ParseString(r, s.Service);
    case Field::Name:
      return ParseString(r, s.Name);
    case Field::Resource:
      return ParseString(r, s.Resource);
    case Field::TraceID:
      return ParseUint64(r, s.TraceID);
    case Field::SpanID:
      return ParseUint64(r, s.SpanID);
    case Field::ParentID:
      return ParseUint64(r, s.ParentID);
    case Field::Start:
      return ParseInt64(r, s.Start);
    case Field::Duration:
      return ParseInt64(r, s.Duration);
    case Field::Error:
      return ParseInt32(r, s.Error);
    case Field::Meta:
      return ReadMeta(r, s, hook);
    case Field::Metrics:
      return ReadMetrics(r, s);
    case Field::Type:
      return ParseString(r, s.Type);
    // Callers skip unknown keys themselves. Reaching this would consume nothing and leave the
    // value to be taken for the next key.
    case Field::Unknown:
      break;
  }
  return {};
}

// ---- checking without a record: the readers above, storing only sizes ----

util::Error CheckString(msgp::Reader& r, size_t& len) {
  len = 0;
  if (r.TryNil()) return {};
  std::string_view v;
  if (auto err = r.ReadStrOrBin(v)) return err;
  len = v.size();
  return {};
}

inline void CountText(size_t len, size_t& longTexts, size_t& heap) {
  // Zero for a text that needs no heap storage in a new map, which is why h > 0 marks the long
  // ones.
  const size_t h = StringMap::FreshTextHeap(len);
  heap += h;
  longTexts += h > 0 ? 1 : 0;
}

util::Error CheckMeta(msgp::Reader& r, SpanShape& sh) {
  // Starts from zero because a repeated "meta" key replaces the earlier map when decoded, and only
  // the last one may count.
  sh.metaEntries = sh.metaLongTexts = sh.metaTextHeap = 0;
  if (r.TryNil()) return {};
  uint32_t n = 0;
  if (auto err = r.ReadMapHeader(n)) return msgp::WithContext(err, "Meta");
  std::string scratch;
  std::string_view key;
  for (uint32_t i = 0; i < n; ++i) {
    if (auto err = internal::ParseStringView(r, key, scratch)) return msgp::WithContext(err, "Meta");
    size_t len = 0;
    if (auto err = CheckString(r, len)) return msgp::WithContext(err, "Meta/" + std::string(key));
    sh.metaEntries++;
    CountText(key.size(), sh.metaLongTexts, sh.metaTextHeap);
    CountText(len, sh.metaLongTexts, sh.metaTextHeap);
  }
  return {};
}

util::Error CheckMetrics(msgp::Reader& r, SpanShape& sh) {
  sh.metricsEntries = sh.metricsLongTexts = sh.metricsTextHeap = 0;
  if (r.TryNil()) return {};
  uint32_t n = 0;
  if (auto err = r.ReadMapHeader(n)) return msgp::WithContext(err, "Metrics");
  std::string scratch;
  std::string_view key;
  for (uint32_t i = 0; i < n; ++i) {
    if (auto err = internal::ParseStringView(r, key, scratch)) return msgp::WithContext(err, "Metrics");
    double v = 0;
    if (auto err = ParseFloat64(r, v)) return msgp::WithContext(err, "Metrics/" + std::string(key));
    sh.metricsEntries++;
    CountText(key.size(), sh.metricsLongTexts, sh.metricsTextHeap);
  }
  return {};
}

util::Error CheckField(msgp::Reader& r, SpanShape& sh, Field f) {
  // Numbers are parsed into these and dropped, so that a value out of range fails here just as it
  // would in ReadField.
  uint64_t u = 0;
  int64_t i = 0;
  int32_t e = 0;
  switch (f) {
    case Field::Service:
      return CheckString(r, sh.service);
    case Field::Name:
      return CheckString(r, sh.name);
    case Field::Resource:
      return CheckString(r, sh.resource);
    case Field::TraceID:
    case Field::SpanID:
    case Field::ParentID:
      return ParseUint64(r, u);
    case Field::Start:
    case Field::Duration:
      return ParseInt64(r, i);
    case Field::Error:
      return ParseInt32(r, e);
    case Field::Meta:
      return CheckMeta(r, sh);
    case Field::Metrics:
      return CheckMetrics(r, sh);
    case Field::Type:
      return CheckString(r, sh.type);
    case Field::Unknown:
      break;
  }
  return {};
}

// ---- the common encodings, read without error values ----
//
// Tracers send spans in a few encodings: maps with short text keys, texts,
// integers and float 64 values. FastSpan reads exactly those, into a record
// (decoding) or into a shape (checking), and gives up (nullptr) on anything
// else: another kind, a value out of range, a key that is not valid UTF-8,
// input that ends early. The caller then reads the span again from its
// start with the readers above, which find the error and its context. Reading
// again is safe: every field and map the fast reader set is set again from
// the same bytes, as a map read twice (a repeated key) already is.

std::atomic<bool> fastReader{true};

// A big-endian integer of T's width at q.
template <class T>
[[gnu::always_inline]] inline T LoadBig(const uint8_t* q) {
  // The caller has checked that sizeof(T) bytes are there. memcpy permits any alignment; the swap
  // turns big-endian bytes into a number on a little-endian host: 01 02 becomes 258.
  T v;
  std::memcpy(&v, q, sizeof(T));
  if constexpr (sizeof(T) > 1) v = std::byteswap(v);
  return v;
}

// The count of `width` bytes (1, 2 or 4, big-endian) after the lead byte
// at p; false when the input ends first.
[[gnu::always_inline]] inline bool WideCount(const uint8_t* p, size_t left, size_t width, size_t& n) {
  if (left < 1 + width) return false;
  if (width == 1) {
    n = p[1];
  } else if (width == 2) {
    n = (size_t{p[1]} << 8) | p[2];
  } else {
    n = LoadBig<uint32_t>(p + 1);
  }
  return true;
}

// One str or bin value of any width; nullptr when something else comes.
[[gnu::always_inline]] inline const uint8_t* FastText(const uint8_t* p, const uint8_t* end, std::string_view& s) {
  const size_t left = static_cast<size_t>(end - p);
  if (left == 0) return nullptr;
  const uint8_t lead = *p;
  size_t n = 0;
  size_t head = 1;
  // Short form, with the length in the low five bits: a7 is a text of 7 bytes, bf the longest at
  // 31.
  if ((lead & 0xe0) == 0xa0) {
    n = lead & 0x1f;
  } else {
    // The str and bin leads share their widths, so keys and texts sent as bin are taken too. Width
    // 0 means another kind, nil included.
    const size_t width = lead == 0xd9 || lead == 0xc4   ? 1
                         : lead == 0xda || lead == 0xc5 ? 2
                         : lead == 0xdb || lead == 0xc6 ? 4
                                                        : 0;
    if (width == 0 || !WideCount(p, left, width, n)) return nullptr;
    head += width;
  }
  // Subtracting cannot wrap around, as the head is known to lie within left; a pointer moved by an
  // untested n could pass the end.
  if (n > left - head) return nullptr;
  s = std::string_view(reinterpret_cast<const char*>(p + head), n);
  return p + head + n;
}

// Any integer kind, as Reader::ReadAnyInt reads it.
[[gnu::always_inline]] inline const uint8_t* FastAnyInt(const uint8_t* p, const uint8_t* end, uint64_t& bits,
                                                        bool& isUint) {
  const uint8_t lead = *p;  // the caller saw a byte
  if (lead <= 0x7f) {
    bits = lead;
    isUint = false;
    return p + 1;
  }
  if (lead >= 0xe0) {
    // Sign-extends through int8_t: ff is -1 and sets all 64 bits, e0 is -32.
    bits = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(lead)));
    isUint = false;
    return p + 1;
  }
  if (lead < 0xcc || lead > 0xd3) return nullptr;
  // The kinds cc to cf and d0 to d3 repeat the widths 1, 2, 4, 8: for d2 the difference is 6, 6 &
  // 3 is 2, and the width 4.
  const size_t width = size_t{1} << ((lead - 0xcc) & 3);
  if (static_cast<size_t>(end - p) < 1 + width) return nullptr;
  isUint = lead <= 0xcf;
  const uint8_t* q = p + 1;
  uint64_t u = 0;
  switch (width) {
    case 1:
      // Signed values are widened with their sign before the cast, so bits holds the 64-bit two's
      // complement whatever the width.
      u = isUint ? LoadBig<uint8_t>(q) : static_cast<uint64_t>(int64_t{LoadBig<int8_t>(q)});
      break;
    case 2:
      u = isUint ? LoadBig<uint16_t>(q) : static_cast<uint64_t>(int64_t{LoadBig<int16_t>(q)});
      break;
    case 4:
      u = isUint ? LoadBig<uint32_t>(q) : static_cast<uint64_t>(int64_t{LoadBig<int32_t>(q)});
      break;
    default:
      u = LoadBig<uint64_t>(q);
      break;
  }
  bits = u;
  return q + width;
}

// A map header of any width whose entries can fit in what follows.
[[gnu::always_inline]] inline const uint8_t* FastMapHeader(const uint8_t* p, const uint8_t* end, uint32_t& n) {
  const size_t left = static_cast<size_t>(end - p);
  if (left == 0) return nullptr;
  const uint8_t lead = *p;
  size_t head = 1;
  if ((lead & 0xf0) == 0x80) {
    n = lead & 0x0f;
  } else {
    const size_t width = lead == 0xde ? 2 : lead == 0xdf ? 4 : 0;
    size_t wide = 0;
    if (width == 0 || !WideCount(p, left, width, wide)) return nullptr;
    n = static_cast<uint32_t>(wide);
    head += width;
  }
  // A key and a value take at least one byte each. de 00 05 with 8 bytes after it is refused, as
  // 10 > 8, before a sink prepares storage for the count. The widening keeps a count of 2^31 from
  // doubling to 0.
  if (static_cast<uint64_t>(n) * 2 > left - head) return nullptr;
  return p + head;
}

// A map key as ParseStringView reads it (nil is the empty key); one that is
// not valid UTF-8 is left to the readers above, which repair it.
[[gnu::always_inline]] inline const uint8_t* FastMapKey(const uint8_t* p, const uint8_t* end, std::string_view& key) {
  if (p < end && *p == 0xc0) {
    key = {};
    return p + 1;
  }
  p = FastText(p, end, key);
  // Only keys are turned away for bad UTF-8; text values are repaired where RecordSink stores
  // them.
  if (p == nullptr || !internal::ValidUTF8(key)) return nullptr;
  return p;
}

// Where FastSpan puts what it reads: a record (decoding) or a shape (checking).
struct RecordSink {
  Span& s;
  const MetaHookFunc* hook;

  // Service, Name and Resource are tested and Type is what remains, so no other field may be
  // passed; Uint and Int end the same way.
  void Text(Field f, std::string_view v) {
    std::string& out = f == Field::Service    ? s.Service
                       : f == Field::Name     ? s.Name
                       : f == Field::Resource ? s.Resource
                                              : s.Type;
    internal::AssignRepairedText(out, v);
  }
  void Uint(Field f, uint64_t v) { (f == Field::TraceID ? s.TraceID : f == Field::SpanID ? s.SpanID : s.ParentID) = v; }
  void Int(Field f, int64_t v) { (f == Field::Start ? s.Start : s.Duration) = v; }
  void Error(int32_t v) { s.Error = v; }
  void NoMeta() { s.Meta.reset(); }
  void BeginMeta(uint32_t n) { PrepareMap(s.Meta, n); }
  void Meta(std::string_view key, std::string_view v) {
    std::string& slot = s.Meta->Slot(key);
    internal::AssignRepairedText(slot, v);  // nil is the empty text
    if (hook != nullptr) slot = (*hook)(key, slot);
  }
  void NoMetrics() { s.Metrics.reset(); }
  void BeginMetrics(uint32_t n) { PrepareMap(s.Metrics, n); }
  void Metric(std::string_view key, double v) { s.Metrics->Set(key, v); }
};

// Keeps lengths and counts only. Numbers are ignored here because FastSpan has already checked
// their ranges before calling the sink.
struct ShapeSink {
  SpanShape& sh;

  void Text(Field f, std::string_view v) {
    (f == Field::Service    ? sh.service
     : f == Field::Name     ? sh.name
     : f == Field::Resource ? sh.resource
                            : sh.type) = v.size();
  }
  void Uint(Field, uint64_t) {}
  void Int(Field, int64_t) {}
  void Error(int32_t) {}
  void NoMeta() { sh.metaEntries = sh.metaLongTexts = sh.metaTextHeap = 0; }
  // The declared count is not used; entries are counted as they come. Clearing here makes a later
  // "meta" map replace an earlier one, as PrepareMap does for a record.
  void BeginMeta(uint32_t) { NoMeta(); }
  void Meta(std::string_view key, std::string_view v) {
    sh.metaEntries++;
    CountText(key.size(), sh.metaLongTexts, sh.metaTextHeap);
    CountText(v.size(), sh.metaLongTexts, sh.metaTextHeap);
  }
  void NoMetrics() { sh.metricsEntries = sh.metricsLongTexts = sh.metricsTextHeap = 0; }
  void BeginMetrics(uint32_t) { NoMetrics(); }
  void Metric(std::string_view key, double) {
    sh.metricsEntries++;
    CountText(key.size(), sh.metricsLongTexts, sh.metricsTextHeap);
  }
};

// A text, or nil for the empty one.
[[gnu::always_inline]] inline const uint8_t* FastTextOrNil(const uint8_t* p, const uint8_t* end, std::string_view& v) {
  if (*p == 0xc0) {  // the caller saw a byte
    v = {};
    return p + 1;
  }
  return FastText(p, end, v);
}

// A number of the metrics: float 64, any integer kind, or nil for 0.
[[gnu::always_inline]] inline const uint8_t* FastNumber(const uint8_t* p, const uint8_t* end, double& v) {
  // Float 32 (ca) is not taken: it fails in FastAnyInt and goes to the slower reader.
  if (*p == 0xcb) {  // the caller saw a byte
    if (end - p < 9) return nullptr;
    v = std::bit_cast<double>(LoadBig<uint64_t>(p + 1));
    return p + 9;
  }
  if (*p == 0xc0) {
    v = 0;
    return p + 1;
  }
  uint64_t bits = 0;
  bool isUint = false;
  if ((p = FastAnyInt(p, end, bits, isUint)) == nullptr) return nullptr;
  // The same bits mean different numbers: ff in all eight bytes is -1 when signed and about 1.8e19
  // when unsigned.
  v = isUint ? static_cast<double>(bits) : static_cast<double>(static_cast<int64_t>(bits));
  return p;
}

// The meta map (texts) or the metrics map (numbers), or nil for none.
template <bool kMeta, class Sink>
const uint8_t* FastMap(const uint8_t* p, const uint8_t* end, Sink& sink) {
  if (*p == 0xc0) {
    if constexpr (kMeta) {
      sink.NoMeta();
    } else {
      sink.NoMetrics();
    }
    return p + 1;
  }
  uint32_t n = 0;
  if ((p = FastMapHeader(p, end, n)) == nullptr) return nullptr;
  if constexpr (kMeta) {
    sink.BeginMeta(n);
  } else {
    sink.BeginMetrics(n);
  }
  std::string_view key;
  for (uint32_t i = 0; i < n; ++i) {
    // The p == end test stands in for the value helpers, which read their first byte unchecked.
    if ((p = FastMapKey(p, end, key)) == nullptr || p == end) return nullptr;
    if constexpr (kMeta) {
      std::string_view v;
      if ((p = FastTextOrNil(p, end, v)) == nullptr) return nullptr;
      sink.Meta(key, v);
    } else {
      double v = 0;
      if ((p = FastNumber(p, end, v)) == nullptr) return nullptr;
      sink.Metric(key, v);
    }
  }
  return p;
}

// One span map; nullptr where the readers above must take over.
template <class Sink>
const uint8_t* FastSpan(const uint8_t* p, const uint8_t* end, Sink& sink) {
  uint32_t n = 0;
  if ((p = FastMapHeader(p, end, n)) == nullptr) return nullptr;
  std::string_view key;
  std::string_view v;
  for (uint32_t i = 0; i < n; ++i) {
    if ((p = FastText(p, end, key)) == nullptr) return nullptr;
    const Field f = MatchKey(key);
    if (p == end) return nullptr;
    switch (f) {
      case Field::Service:
      case Field::Name:
      case Field::Resource:
      case Field::Type:
        if ((p = FastTextOrNil(p, end, v)) == nullptr) return nullptr;
        sink.Text(f, v);
        break;
      case Field::TraceID:
      case Field::SpanID:
      case Field::ParentID:
      case Field::Start:
      case Field::Duration:
      case Field::Error: {
        uint64_t bits = 0;
        bool isUint = false;
        if (*p == 0xc0) {
          // bits is still 0 and isUint false, which passes the range tests below.
          ++p;  // nil is 0
        } else if ((p = FastAnyInt(p, end, bits, isUint)) == nullptr) {
          return nullptr;
        }
        // Ids take the 64 bits as they are, so a signed -1 becomes 2^64 - 1.
        if (f == Field::TraceID || f == Field::SpanID || f == Field::ParentID) {
          sink.Uint(f, bits);
        } else if (f != Field::Error) {
          if (isUint && bits > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return nullptr;
          sink.Int(f, static_cast<int64_t>(bits));
        } else {
          const auto s = static_cast<int64_t>(bits);
          // Unsigned 2147483648 is one above the int32 maximum and gives up; signed -2147483648 is
          // the minimum and passes. Unsigned values are compared through bits, as a large uint64
          // would look negative after the cast to s.
          if (isUint ? bits > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
                     : s < std::numeric_limits<int32_t>::min() || s > std::numeric_limits<int32_t>::max()) {
            return nullptr;
          }
          sink.Error(static_cast<int32_t>(s));
        }
        break;
      }
      case Field::Meta:
        if ((p = FastMap<true>(p, end, sink)) == nullptr) return nullptr;
        break;
      case Field::Metrics:
        if ((p = FastMap<false>(p, end, sink)) == nullptr) return nullptr;
        break;
      case Field::Unknown: {
        // Unknown values can be of any kind and nested, so the general reader steps over them and
        // its Rest() tells where the next key starts. An error from Skip is true and ends the fast
        // attempt.
        msgp::Reader r(std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(end - p)));
        if (r.Skip()) return nullptr;
        p = reinterpret_cast<const uint8_t*>(r.Rest().data());
        break;
      }
    }
  }
  return p;
}

}  // namespace

std::expected<std::string_view, util::Error> CheckSpanMsg(std::string_view in, SpanShape& shape) {
  shape = SpanShape();
  const auto* begin = reinterpret_cast<const uint8_t*>(in.data());
  ShapeSink sink{shape};
  if (const uint8_t* rest =
          fastReader.load(std::memory_order_relaxed) ? FastSpan(begin, begin + in.size(), sink) : nullptr) {
    return in.substr(static_cast<size_t>(rest - begin));
  }
  // The failed attempt may have set lengths and counts already.
  shape = SpanShape();
  msgp::Reader r(in);
  uint32_t n = 0;
  if (auto err = r.ReadMapHeader(n)) return std::unexpected(err);
  for (uint32_t i = 0; i < n; ++i) {
    std::string_view key;
    if (auto err = r.ReadStrOrBin(key)) return std::unexpected(err);
    const Field f = MatchKey(key);
    if (f == Field::Unknown) {
      if (auto err = r.Skip()) return std::unexpected(err);
      continue;
    }
    if (auto err = CheckField(r, shape, f)) {
      // These errors already carry their map name, and a second context would repeat it.
      if (f == Field::Meta || f == Field::Metrics) return std::unexpected(err);
      return std::unexpected(msgp::WithContext(err, FieldName(f)));
    }
  }
  return r.Rest();
}

void SetMetaHook(MetaHookFunc hook) {
  std::shared_ptr<const MetaHookFunc> p;
  // An empty function leaves p null, which removes the hook. The allocation happens before the
  // lock is taken.
  if (hook) p = std::make_shared<const MetaHookFunc>(std::move(hook));
  HookHolder& h = Hook();
  util::WriterLock lock(h.mu);
  h.installed.store(p != nullptr, std::memory_order_release);
  h.hook = std::move(p);
  // Raised last and still under the lock: a thread that sees the new number waits for the lock,
  // then finds the new hook. An old hook lives on while some thread's cache holds it.
  h.generation.fetch_add(1, std::memory_order_release);
}

std::shared_ptr<const MetaHookFunc> MetaHook() {
  HookHolder& h = Hook();
  if (!h.installed.load(std::memory_order_acquire)) return nullptr;
  util::ReaderLock lock(h.mu);
  return h.hook;
}

// Returns a pointer owned by this thread's cache. It holds until the thread's next call, which may
// drop or replace the hook, so it must not be kept or given to another thread.
const MetaHookFunc* ThreadMetaHook() {
  struct Cached {
    uint64_t generation = 0;
    std::shared_ptr<const MetaHookFunc> hook;
  };
  thread_local Cached cached;
  HookHolder& h = Hook();
  if (!h.installed.load(std::memory_order_acquire)) {
    // Also sets the cached generation back to 0, so a later install is noticed.
    if (cached.hook) cached = Cached{};  // let a removed hook go
    return nullptr;
  }
  if (const uint64_t g = h.generation.load(std::memory_order_acquire); g != cached.generation) {
    util::ReaderLock lock(h.mu);
    // Read again under the lock, since it may have moved after the test; here number and hook
    // belong together, and the lock gives the ordering that relaxed leaves out.
    cached.generation = h.generation.load(std::memory_order_relaxed);
    cached.hook = h.hook;
  }
  // The hook may have been removed between the test of installed and the lock, leaving a null
  // pointer here.
  return cached.hook && *cached.hook ? cached.hook.get() : nullptr;
}

// ---- msgpack ----

size_t Span::Msgsize() const {
  // An upper bound: 1 byte for the map header, 88 for the twelve keys and 80 for the widest
  // numbers and headers, before the text bytes. A meta entry adds two 5-byte text headers, a
  // metric one plus a 9-byte float.
  size_t n = 169 + Service.size() + Name.size() + Resource.size() + Type.size();
  if (Meta) {
    for (const auto& e : *Meta) n += e.key.size() + e.value.size() + 10;
  }
  if (Metrics) {
    for (const auto& e : *Metrics) n += e.key.size() + 14;
  }
  return n;
}

void Span::MarshalMsg(std::string& out) const {
  msgp::Reserve(out, Msgsize());
  // Lead byte of a map of twelve; the count is fixed, so each key below must be written even when
  // its field is zero.
  out.push_back('\x8c');
  out.append("\xa7service");
  msgp::AppendString(out, Service);
  out.append("\xa4name");
  msgp::AppendString(out, Name);
  out.append("\xa8resource");
  msgp::AppendString(out, Resource);
  out.append("\xa8trace_id");
  msgp::AppendUint(out, TraceID);
  out.append("\xa7span_id");
  msgp::AppendUint(out, SpanID);
  out.append("\xa9parent_id");
  msgp::AppendUint(out, ParentID);
  out.append("\xa5start");
  msgp::AppendInt(out, Start);
  // Split because d, and e in "error", would be read as more digits of the hex escape.
  out.append(
      "\xa8"
      "duration");
  msgp::AppendInt(out, Duration);
  out.append(
      "\xa5"
      "error");
  msgp::AppendInt(out, Error);
  out.append("\xa4meta");
  // An absent map and an empty one both go out as count 0, so the difference is lost on the wire.
  msgp::AppendMapHeader(out, Meta ? static_cast<uint32_t>(Meta->size()) : 0);
  if (Meta) {
    for (const auto& e : *Meta) {
      msgp::AppendString(out, e.key);
      msgp::AppendString(out, e.value);
    }
  }
  out.append("\xa7metrics");
  msgp::AppendMapHeader(out, Metrics ? static_cast<uint32_t>(Metrics->size()) : 0);
  if (Metrics) {
    for (const auto& e : *Metrics) {
      msgp::AppendString(out, e.key);
      msgp::AppendFloat64(out, e.value);
    }
  }
  out.append("\xa4type");
  msgp::AppendString(out, Type);
}

std::expected<std::string_view, util::Error> Span::UnmarshalMsg(std::string_view in) {
  // Fetched once for the whole span, so both readers apply the same hook.
  const MetaHookFunc* hook = ThreadMetaHook();
  const auto* begin = reinterpret_cast<const uint8_t*>(in.data());
  RecordSink sink{*this, hook};
  if (const uint8_t* rest =
          fastReader.load(std::memory_order_relaxed) ? FastSpan(begin, begin + in.size(), sink) : nullptr) {
    return in.substr(static_cast<size_t>(rest - begin));
  }
  // The fast attempt may have run the hook on some entries already. Each is parsed again from the
  // input before the hook sees it again, so the hook is not applied to its own output, but it can
  // be called twice for one entry.
  msgp::Reader r(in);
  uint32_t n = 0;
  if (auto err = r.ReadMapHeader(n)) return std::unexpected(err);
  for (uint32_t i = 0; i < n; ++i) {
    std::string_view key;
    if (auto err = r.ReadStrOrBin(key)) return std::unexpected(err);
    const Field f = MatchKey(key);
    if (f == Field::Unknown) {
      if (auto err = r.Skip()) return std::unexpected(err);
      continue;
    }
    if (auto err = ReadField(r, *this, f, hook)) {
      // The map readers add their own contexts ("Meta", "Meta/<key>").
      if (f == Field::Meta || f == Field::Metrics) return std::unexpected(err);
      return std::unexpected(msgp::WithContext(err, FieldName(f)));
    }
  }
  return r.Rest();
}

// ---- dictionary form ----

namespace internal {
// Switches the whole process, not one thread; off sends both checking and decoding to the general
// readers.
void UseFastSpanReaderForTest(bool on) { fastReader.store(on, std::memory_order_relaxed); }

// An index into a string table of `size` entries.
util::Error DictionaryIndex(msgp::Reader& r, size_t size, uint32_t& idx) {
  // Nil, which the number fields of a span accept as 0, is an error for an index.
  if (r.TryNil()) return msgp::ErrType(msgp::Kind::Nil, msgp::Kind::Uint);
  msgp::Kind k = msgp::Kind::Nil;
  if (auto err = r.PeekKind(k)) return err;
  if (k != msgp::Kind::Int && k != msgp::Kind::Uint) {
    if (k == msgp::Kind::Invalid) return msgp::ErrInvalidPrefix(static_cast<uint8_t>(r.Rest()[0]));
    return msgp::ErrType(k, msgp::Kind::Uint);
  }
  if (auto err = r.ReadUint32(idx)) return err;
  if (idx >= size) return util::Errorf("dictionary index %d out of range", idx);
  return {};
}
util::Error DictionaryString(msgp::Reader& r, const std::vector<std::string>& table, const std::string*& out) {
  uint32_t idx = 0;
  if (auto err = DictionaryIndex(r, table.size(), idx)) return err;
  out = &table[idx];
  return {};
}
}  // namespace internal

std::expected<std::string_view, util::Error> CheckSpanMsgDictionary(std::string_view in,
                                                                    const std::vector<uint32_t>& lengths,
                                                                    SpanShape& shape) {
  shape = SpanShape();
  msgp::Reader r(in);
  uint32_t n = 0;
  if (auto err = r.ReadArrayHeader(n)) return std::unexpected(err);
  // There are no keys; the elements are told apart by position, in the order of Field.
  if (n != 12) return std::unexpected(util::Error("encoded span needs exactly 12 elements in array"));
  uint32_t idx = 0;
  auto text = [&](size_t& len) -> util::Error {
    if (auto err = internal::DictionaryIndex(r, lengths.size(), idx)) return err;
    // lengths[i] stands for the size of string i in the table later used to decode, so both must
    // list the same strings in the same order.
    len = lengths[idx];
    return {};
  };
  if (auto err = text(shape.service)) return std::unexpected(err);
  if (auto err = text(shape.name)) return std::unexpected(err);
  if (auto err = text(shape.resource)) return std::unexpected(err);
  uint64_t u = 0;
  int64_t i64 = 0;
  int32_t i32 = 0;
  for (int i = 0; i < 3; ++i) {
    if (auto err = ParseUint64(r, u)) return std::unexpected(err);
  }
  for (int i = 0; i < 2; ++i) {
    if (auto err = ParseInt64(r, i64)) return std::unexpected(err);
  }
  if (auto err = ParseInt32(r, i32)) return std::unexpected(err);
  size_t len = 0;
  // n is reused as the entry count. No nil test is made for either map, unlike in the keyed form.
  if (auto err = r.ReadMapHeader(n)) return std::unexpected(err);
  for (uint32_t i = 0; i < n; ++i) {
    if (auto err = text(len)) return std::unexpected(err);
    CountText(len, shape.metaLongTexts, shape.metaTextHeap);
    if (auto err = text(len)) return std::unexpected(err);
    CountText(len, shape.metaLongTexts, shape.metaTextHeap);
    shape.metaEntries++;
  }
  if (auto err = r.ReadMapHeader(n)) return std::unexpected(err);
  for (uint32_t i = 0; i < n; ++i) {
    if (auto err = text(len)) return std::unexpected(err);
    CountText(len, shape.metricsLongTexts, shape.metricsTextHeap);
    double v = 0;
    if (auto err = ParseFloat64(r, v)) return std::unexpected(err);
    shape.metricsEntries++;
  }
  if (auto err = text(shape.type)) return std::unexpected(err);
  return r.Rest();
}

std::expected<std::string_view, util::Error> Span::UnmarshalMsgDictionary(std::string_view in,
                                                                          const std::vector<std::string>& table) {
  msgp::Reader r(in);
  uint32_t n = 0;
  if (auto err = r.ReadArrayHeader(n)) return std::unexpected(err);
  if (n != 12) return std::unexpected(util::Error("encoded span needs exactly 12 elements in array"));
  const std::string* s = nullptr;
  auto str = [&](std::string& field) -> util::Error {
    if (auto err = internal::DictionaryString(r, table, s)) return err;
    // Copied, so the span does not depend on the table afterwards.
    field.assign(*s);
    return {};
  };
  if (auto err = str(Service)) return std::unexpected(err);
  if (auto err = str(Name)) return std::unexpected(err);
  if (auto err = str(Resource)) return std::unexpected(err);
  if (auto err = ParseUint64(r, TraceID)) return std::unexpected(err);
  if (auto err = ParseUint64(r, SpanID)) return std::unexpected(err);
  if (auto err = ParseUint64(r, ParentID)) return std::unexpected(err);
  if (auto err = ParseInt64(r, Start)) return std::unexpected(err);
  if (auto err = ParseInt64(r, Duration)) return std::unexpected(err);
  if (auto err = ParseInt32(r, Error)) return std::unexpected(err);

  if (auto err = r.ReadMapHeader(n)) return std::unexpected(err);
  PrepareMap(Meta, n);
  const MetaHookFunc* hook = ThreadMetaHook();
  for (uint32_t i = 0; i < n; ++i) {
    const std::string* k = nullptr;
    const std::string* v = nullptr;
    if (auto err = internal::DictionaryString(r, table, k)) return std::unexpected(err);
    if (auto err = internal::DictionaryString(r, table, v)) return std::unexpected(err);
    if (hook) {
      // The table's own string is left alone, so another span using the same index starts from the
      // raw text.
      Meta->Set(*k, (*hook)(*k, *v));
    } else {
      Meta->Set(*k, *v);
    }
  }
  if (auto err = r.ReadMapHeader(n)) return std::unexpected(err);
  PrepareMap(Metrics, n);
  for (uint32_t i = 0; i < n; ++i) {
    const std::string* k = nullptr;
    double v = 0;
    if (auto err = internal::DictionaryString(r, table, k)) return std::unexpected(err);
    if (auto err = ParseFloat64(r, v)) return std::unexpected(err);
    Metrics->Set(*k, v);
  }
  if (auto err = str(Type)) return std::unexpected(err);
  return r.Rest();
}

// ---- protobuf ----

size_t Span::Size() const { return internal::SpanSize(*this); }
size_t Span::MarshalTo(char* buf) const { return internal::SpanMarshalTo(*this, buf); }
std::string Span::Marshal() const {
  std::string out(Size(), '\0');
  (void)MarshalTo(out.data());  // exactly Size() bytes
  return out;
}
// Map entries are read by position: the first field is the key, the second
// the value, whatever their numbers.
util::Error Span::Unmarshal(std::string_view in) { return internal::SpanUnmarshal(*this, in, "Span", true); }
std::string Span::String() const { return internal::SpanString(*this); }

DescriptorRef Span::Descriptor() { return {internal::FileDescriptor("span.proto"), {0}}; }

}  // namespace kelvane::trace::pb
