// RawObjectWriter writes JSON objects field by field onto a caller's
// Stream, tracking nesting and where a "," separator is due, so payload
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
#pragma once

#include <array>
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

class RawObjectWriter {
 public:
  static constexpr int kMaxScopes = 8;

  explicit RawObjectWriter(Stream& stream) : stream_(&stream) {}

  util::Error StartObject();
  util::Error FinishObject();
  util::Error StartArrayField(std::string_view fieldName);
  util::Error FinishArrayField();
  void AddStringField(std::string_view fieldName, std::string_view value, EmptyStringPolicy policy);
  void AddInt64Field(std::string_view fieldName, int64_t value);
  // An array element.
  void AddStringValue(std::string_view value);
  // Passes the buffered output to the stream's destination; returns the
  // stream's write error.
  util::Error Flush();

  int scopeLevel() const { return scopeLevel_; }

 private:
  void writeSeparatorIfNeeded();
  util::Error addScope();
  util::Error removeScope();

  Stream* stream_;
  std::array<bool, kMaxScopes> requireSeparatorByScope_{};
  int scopeLevel_ = -1;  // -1 outside any object or array
};

// A writer at level -1 with every separator flag cleared.
inline RawObjectWriter NewRawObjectWriter(Stream& stream) { return RawObjectWriter(stream); }

}  // namespace kelvane::json
