// TraceChunk (the unit the processing pipeline works on: spans with their
// sampling priority, origin, tags and verdict) and TracerPayload (the
// chunks of one tracer), with their msgpack and protobuf codecs (messages
// "pb.TraceChunk" and "pb.TracerPayload" of "tracer_payload.proto").
//
//   pb::TracerPayload tp;
//   auto rest = tp.UnmarshalMsg(body);        // strict; spans read leniently
//   pb::DropEmpty(tp);                        // nil chunk or span entries
//   auto first = tp.Cut(10);                  // first 10 chunks move out
//   std::string wire = tp.Marshal();
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/trace/pb/span.h"
#include "pkg/trace/pb/trace.h"

namespace kelvane::trace::pb {

// Priority of a chunk whose sampling priority is not known.
inline constexpr int32_t kPriorityNone = -128;

struct TraceChunk {
  int32_t Priority = 0;
  std::string Origin;
  Trace Spans;
  std::optional<StringMap> Tags;
  bool DroppedTrace = false;

  // ---- msgpack ----
  void MarshalMsg(std::string& out) const;
  std::expected<std::string_view, util::Error> UnmarshalMsg(std::string_view in);
  size_t Msgsize() const;

  // ---- protobuf ----
  // An empty span entry is written as an empty message.
  size_t Size() const;
  size_t MarshalTo(char* buf) const;
  std::string Marshal() const;
  util::Error Unmarshal(std::string_view in);
  void Reset() { *this = TraceChunk(); }
  std::string String() const;
  void ProtoMessage() const {}
  static DescriptorRef Descriptor();

  static const Trace* GetSpans(const TraceChunk* c) { return c ? &c->Spans : nullptr; }
  static const StringMap* GetTags(const TraceChunk* c) { return c && c->Tags ? &*c->Tags : nullptr; }
};

struct TracerPayload {
  std::string ContainerID;
  std::string LanguageName;
  std::string LanguageVersion;
  std::string TracerVersion;
  std::string RuntimeID;
  std::vector<std::unique_ptr<TraceChunk>> Chunks;
  // Shared with the payloads cut from this one; nobody writes it after a cut.
  std::shared_ptr<StringMap> Tags;
  std::string Env;
  std::string Hostname;
  std::string VizVersion;

  // Returns a payload holding the first i chunks (i clamped to 0..n); this
  // one keeps the rest. Other fields are copied, the tag map shared.
  TracerPayload Cut(int64_t i);
  // Moves the last chunk into position i and shortens the list; nothing
  // when i is out of range.
  void RemoveChunk(int64_t i);

  // ---- msgpack ----
  void MarshalMsg(std::string& out) const;
  std::expected<std::string_view, util::Error> UnmarshalMsg(std::string_view in);
  size_t Msgsize() const;

  // ---- protobuf ----
  size_t Size() const;
  size_t MarshalTo(char* buf) const;
  std::string Marshal() const;
  util::Error Unmarshal(std::string_view in);
  void Reset() { *this = TracerPayload(); }
  std::string String() const;
  void ProtoMessage() const {}
  static DescriptorRef Descriptor();
};

// Drops empty chunk entries of the payload and empty span entries of its
// chunks (what the msgpack reader leaves for nil elements); returns how
// many entries were dropped.
size_t DropEmpty(TracerPayload& p);

}  // namespace kelvane::trace::pb
