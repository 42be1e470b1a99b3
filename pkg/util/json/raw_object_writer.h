// RawObjectWriter writes JSON objects field by field onto a caller's
// stream, tracking nesting and where a "," separator is due, so payload
// code can emit large bodies without building them in memory first.
//
//   json::Stream stream(out);
//   json::RawObjectWriter w = json::NewRawObjectWriter(stream);
//   w.StartObject();
//   w.AddStringField("a", "x", json::OmitEmptyString);
//   w.StartArrayField("tags");
//   w.AddStringValue("t1"); w.AddStringValue("t2");
//   w.FinishArrayField();
//   w.FinishObject();
//   w.Flush();                       // {"a":"x","tags":["t1","t2"]}
//
// At most 8 objects and arrays can be open at once. Opening a ninth, or
// closing when nothing is open, writes its bracket and then returns an
// error; the writer does not repair its output, the caller abandons it.
//
// The writer works on any stream with json::Stream's token calls
// (WriteObjectStart, WriteObjectEnd, WriteArrayStart, WriteArrayEnd,
// WriteMore, WriteObjectField, WriteString, WriteInt64, WriteNil, Flush):
// the payload writers use it on the serializer's stream,
// `BasicRawObjectWriter<marshaler::JsonStream>`, whose strings keep their
// wire escaping.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/util/error.h"
#include "pkg/util/json/stream.h"

namespace kelvane::json {

// Whether AddStringField writes a field whose value is empty.
enum EmptyStringPolicy {
  OmitEmptyString = 0,
  KeepEmptyString = 1,
};

// Returned when a ninth object or array is opened.
extern const util::Error kErrTooManyScopes;  // "Too many scopes"
// Returned when an object or array is closed while none is open.
extern const util::Error kErrNoScopeToRemove;  // "No scope to remove"

template <class S>
class BasicRawObjectWriter {
 public:
  static constexpr int kMaxScopes = 8;

  explicit BasicRawObjectWriter(S& stream) : stream_(&stream) {}

  util::Error StartObject() {
    writeSeparatorIfNeeded();
    stream_->WriteObjectStart();
    return addScope();
  }
  util::Error FinishObject() {
    stream_->WriteObjectEnd();
    return removeScope();
  }
  util::Error StartArrayField(std::string_view fieldName) {
    writeSeparatorIfNeeded();
    stream_->WriteObjectField(fieldName);
    stream_->WriteArrayStart();
    return addScope();
  }
  util::Error FinishArrayField() {
    stream_->WriteArrayEnd();
    return removeScope();
  }
  void AddStringField(std::string_view fieldName, std::string_view value, EmptyStringPolicy policy) {
    if (value.empty() && policy == OmitEmptyString) return;
    writeSeparatorIfNeeded();
    stream_->WriteObjectField(fieldName);
    stream_->WriteString(value);
  }
  void AddInt64Field(std::string_view fieldName, int64_t value) {
    writeSeparatorIfNeeded();
    stream_->WriteObjectField(fieldName);
    stream_->WriteInt64(value);
  }
  // A field holding null (a list field with nothing in it, where the wire
  // form has null rather than []).
  void AddNullField(std::string_view fieldName) {
    writeSeparatorIfNeeded();
    stream_->WriteObjectField(fieldName);
    stream_->WriteNil();
  }
  // An array element.
  void AddStringValue(std::string_view value) {
    writeSeparatorIfNeeded();
    stream_->WriteString(value);
  }
  // Passes the buffered output to the stream's destination; returns the
  // stream's write error.
  util::Error Flush() { return stream_->Flush(); }

  int scopeLevel() const { return scopeLevel_; }

 private:
  void writeSeparatorIfNeeded() {
    if (scopeLevel_ < 0 || scopeLevel_ >= kMaxScopes) return;
    bool& due = requireSeparatorByScope_[static_cast<std::size_t>(scopeLevel_)];
    if (due) {
      stream_->WriteMore();
    } else {
      due = true;
    }
  }
  util::Error addScope() {
    ++scopeLevel_;
    if (scopeLevel_ >= kMaxScopes) return kErrTooManyScopes;
    requireSeparatorByScope_[static_cast<std::size_t>(scopeLevel_)] = false;
    return {};
  }
  util::Error removeScope() {
    if (scopeLevel_ < 0) return kErrNoScopeToRemove;
    --scopeLevel_;
    return {};
  }

  S* stream_;
  std::array<bool, kMaxScopes> requireSeparatorByScope_{};
  int scopeLevel_ = -1;  // -1 outside any object or array
};

using RawObjectWriter = BasicRawObjectWriter<Stream>;
extern template class BasicRawObjectWriter<Stream>;

// A writer at level -1 with every separator flag cleared.
inline RawObjectWriter NewRawObjectWriter(Stream& stream) { return RawObjectWriter(stream); }

}  // namespace kelvane::json
