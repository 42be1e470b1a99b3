// Span: one timed operation of a traced program, the unit of trace data in
// spanhub, with its msgpack codec (a lenient reader for what tracers of many
// languages send) and its protobuf codec (message "pb.Span" of "span.proto").
//
//   pb::Span span;
//   auto rest = span.UnmarshalMsg(body);      // lenient msgpack reader
//   if (!rest) return rest.error();           // "... at Start", "... at Meta/env"
//   std::string out;
//   span.MarshalMsg(out);                     // 12-key map, never fails
//   std::string wire = span.Marshal();        // protobuf, exactly Size() bytes
//
// The meta hook: one process-wide function that rewrites every meta value
// while msgpack spans are decoded (the obfuscator's credit-card filter).
//   pb::SetMetaHook([](std::string_view k, std::string_view v) { return std::string(v); });
//   pb::SetMetaHook(nullptr);                 // removes it
//
// Span records are recycled: a SpanPtr (what traces hold) gives its record
// back to a pool instead of the heap, with the storage of its texts and
// maps, and the msgpack decoders take their records from there. So a
// payload decoded on one thread and dropped on another costs no heap
// traffic once the pool is warm.
//   pb::SpanPtr s = std::make_unique<pb::Span>();   // any heap record will do
//   s.reset();                                      // back to the pool
//   pb::ReleasePooledSpans();                       // after a burst: to the heap
//   pb::ReleaseSpansAtHand();                       // an idle worker: its own to the heap
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/trace/pb/flat_map.h"
#include "pkg/util/error.h"

namespace kelvane::trace::pb {

using StringMap = FlatMap<std::string>;
using FloatMap = FlatMap<double>;

// The hook takes a meta key and its value and returns the value to store.
// It is called from many decoding tasks at once.
using MetaHookFunc = std::function<std::string(std::string_view key, std::string_view value)>;

// Installs the hook; an empty function removes it. The last call wins.
void SetMetaHook(MetaHookFunc hook);
// The installed hook, or null.
std::shared_ptr<const MetaHookFunc> MetaHook();
// The installed hook as this thread last saw it, or null: what decoders read
// once per span. It costs a load while no install or removal happens, and the
// pointer stays valid until this thread's next call.
const MetaHookFunc* ThreadMetaHook();

// A compressed file descriptor and the message's index path in it.
struct DescriptorRef {
  std::span<const uint8_t> gzipped;
  std::vector<int> path;
};

struct Span;

// Gives a record to the span pool (or to the heap when it holds much
// storage or the pool is full).
struct SpanDeleter {
  constexpr SpanDeleter() noexcept = default;
  // Records made by std::make_unique go to the pool too.
  constexpr SpanDeleter(std::default_delete<Span>) noexcept {}  // NOLINT(google-explicit-constructor)
  void operator()(Span* s) const noexcept;
};
using SpanPtr = std::unique_ptr<Span, SpanDeleter>;

// Frees the records the pool holds for every thread, and those this thread
// keeps at hand; other threads keep theirs (up to a payload's worth on a
// thread that decodes, two batches on others: see ReleaseSpansAtHand).
void ReleasePooledSpans();
// Frees the records this thread keeps at hand (a decoding thread that has
// been idle for a while: the records it kept for its next payload).
void ReleaseSpansAtHand();
// Records the pool holds for every thread (not those kept at hand).
size_t PooledSpans();
// For a thread that decodes records which other threads drop (a receiver
// thread): its decoders make new records from then on, as recycled ones,
// last written on other processors, cost more to fill than new ones. What
// it drops still goes to the pool.
void DecodeIntoNewSpansOnThisThread();

struct Span {
  std::string Service;
  std::string Name;
  std::string Resource;
  uint64_t TraceID = 0;
  uint64_t SpanID = 0;
  uint64_t ParentID = 0;
  int64_t Start = 0;
  int64_t Duration = 0;
  int32_t Error = 0;
  std::optional<StringMap> Meta;  // absent and empty are written alike
  std::optional<FloatMap> Metrics;
  std::string Type;

  // ---- msgpack ----
  // Appends the 12-key map; never fails.
  void MarshalMsg(std::string& out) const;
  // Reads one span map from the front of `in` (lenient); returns the rest.
  std::expected<std::string_view, util::Error> UnmarshalMsg(std::string_view in);
  // Upper bound of MarshalMsg's size.
  size_t Msgsize() const;
  // One 12-element span of the dictionary form; returns the rest.
  std::expected<std::string_view, util::Error> UnmarshalMsgDictionary(std::string_view in,
                                                                      const std::vector<std::string>& table);

  // ---- protobuf ----
  size_t Size() const;
  // Writes Size() bytes at buf; returns the count.
  size_t MarshalTo(char* buf) const;
  std::string Marshal() const;
  util::Error Unmarshal(std::string_view in);
  void Reset() { *this = Span(); }
  // Compact one-line text form.
  std::string String() const;
  void ProtoMessage() const {}
  static DescriptorRef Descriptor();

  static const StringMap* GetMeta(const Span* s) { return s && s->Meta ? &*s->Meta : nullptr; }
  static const FloatMap* GetMetrics(const Span* s) { return s && s->Metrics ? &*s->Metrics : nullptr; }

  friend bool operator==(const Span& a, const Span& b) = default;
};

// What a span map read by Span::UnmarshalMsg would put in a fresh record,
// found without one (CheckSpanMsg): the lengths of its texts as sent, and
// its maps' entries and the heap of their long texts (FlatMap::FreshTextHeap).
// A repeated key counts once per time it is sent.
struct SpanShape {
  size_t service = 0, name = 0, resource = 0, type = 0;
  size_t metaEntries = 0, metaLongTexts = 0, metaTextHeap = 0;
  size_t metricsEntries = 0, metricsLongTexts = 0, metricsTextHeap = 0;
};
// Reads one span map from the front of `in` as Span::UnmarshalMsg does, with
// the same errors, into `shape` only; returns the rest.
std::expected<std::string_view, util::Error> CheckSpanMsg(std::string_view in, SpanShape& shape);
// The same for a span of the dictionary form, as UnmarshalMsgDictionary
// reads it, against a table of texts of these lengths.
std::expected<std::string_view, util::Error> CheckSpanMsgDictionary(std::string_view in,
                                                                    const std::vector<uint32_t>& lengths,
                                                                    SpanShape& shape);

// Text repair: valid UTF-8 is returned unchanged; otherwise every byte that
// does not begin a valid sequence becomes U+FFFD.
std::string RepairUTF8(std::string_view s);

}  // namespace kelvane::trace::pb
