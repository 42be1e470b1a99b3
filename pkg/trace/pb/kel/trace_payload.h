// The product trace payload: the body the trace writer posts to the
// receiver ("model.Span" of "span.proto", "model.APITrace" of
// "trace.proto", "model.TracePayload" of "trace_payload.proto"). Protobuf
// only; the product span carries the twelve fields of the trace span but
// has no msgpack form and no meta hook.
//
//   kel::TracePayload p;
//   p.HostName = "host";
//   auto& t = p.Traces.emplace_back(std::make_unique<kel::APITrace>());
//   t->Spans.push_back(std::make_unique<kel::Span>(kel::FromSpan(span)));
//   std::string body = p.Marshal();
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/trace/pb/span.h"

namespace kelvane::trace::pb::kel {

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
  std::optional<StringMap> Meta;
  std::optional<FloatMap> Metrics;
  std::string Type;

  size_t Size() const;
  size_t MarshalTo(char* buf) const;
  std::string Marshal() const;
  util::Error Unmarshal(std::string_view in);
  void Reset() { *this = Span(); }
  std::string String() const;
  void ProtoMessage() const {}
  static DescriptorRef Descriptor();

  static const StringMap* GetMeta(const Span* s) { return s && s->Meta ? &*s->Meta : nullptr; }
  static const FloatMap* GetMetrics(const Span* s) { return s && s->Metrics ? &*s->Metrics : nullptr; }

  friend bool operator==(const Span&, const Span&) = default;
};

// The product span of a trace span, field by field.
Span FromSpan(const pb::Span& s);

struct APITrace {
  uint64_t TraceID = 0;
  std::vector<std::unique_ptr<Span>> Spans;
  int64_t StartTime = 0;
  int64_t EndTime = 0;

  size_t Size() const;
  size_t MarshalTo(char* buf) const;
  std::string Marshal() const;
  util::Error Unmarshal(std::string_view in);
  void Reset() { *this = APITrace(); }
  std::string String() const;
  void ProtoMessage() const {}
  static DescriptorRef Descriptor();

  static const std::vector<std::unique_ptr<Span>>* GetSpans(const APITrace* t) { return t ? &t->Spans : nullptr; }
};

struct TracePayload {
  std::string HostName;
  std::string Env;
  std::vector<std::unique_ptr<APITrace>> Traces;
  std::vector<std::unique_ptr<Span>> Transactions;

  size_t Size() const;
  size_t MarshalTo(char* buf) const;
  std::string Marshal() const;
  util::Error Unmarshal(std::string_view in);
  void Reset() { *this = TracePayload(); }
  std::string String() const;
  void ProtoMessage() const {}
  static DescriptorRef Descriptor();

  // Sizes of the traces and their spans, measured once per encoding.
  struct Sizes {
    std::vector<size_t> spans;   // every span of every trace, in order
    std::vector<size_t> traces;  // every trace
    size_t total = 0;
  };
  void Measure(Sizes& sizes) const;
  // Writes the encoding measured by `sizes` at buf; returns the count.
  size_t WriteMeasured(const Sizes& sizes, char* buf) const;

  static const std::vector<std::unique_ptr<APITrace>>* GetTraces(const TracePayload* p) {
    return p ? &p->Traces : nullptr;
  }
  static const std::vector<std::unique_ptr<Span>>* GetTransactions(const TracePayload* p) {
    return p ? &p->Transactions : nullptr;
  }
};

}  // namespace kelvane::trace::pb::kel
