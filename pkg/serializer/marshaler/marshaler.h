// The interfaces through which payload producers (series, sketches,
// service checks, events, metadata) hand their data to the serializer,
// its splitter and its streaming JSON builder.
//
//   AbstractMarshaler    MarshalSplitCompress, SplitPayload
//   JSONMarshaler        + MarshalJSON          (whole JSON body)
//   ProtoMarshaler       + Marshal              (whole protobuf body)
//   Marshaler            JSON and protobuf
//   StreamJSONMarshaler  JSON written item by item into a JsonStream
//   EventsStreamJSONMarshaler  events: one streaming marshaler over all
//                        source types, or one per source type
//
// Reading operations are const; WriteItem may change the item it writes
// (the series writer moves device tags into the device field).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/forwarder/forwarder.h"
#include "pkg/util/error.h"

namespace kelvane::marshaler {

// An ordered list of request bodies.
using Payloads = forwarder::Payloads;

// Scratch buffers a producer's MarshalSplitCompress may use for the whole
// call; their content afterwards has no meaning.
struct BufferContext {
  std::string CompressorInput;
  std::string CompressorOutput;
  std::string PrecompressionBuf;
};

// A context whose three buffers are empty with a capacity of 1024 bytes.
BufferContext DefaultBufferContext();

// The JSON output stream handed to WriteHeader, WriteItem and WriteFooter:
// compact JSON appended to a buffer the builder owns, without HTML
// escaping. The writers put their own commas, colons and brackets with
// Raw(); the value writers produce the exact wire forms:
//   String: '"' and '\' escaped with a backslash; \n \r \t; other bytes
//           below 0x20 as \u00XX (lowercase hex); everything else,
//           UTF-8 included, copied unchanged.
//   Float:  shortest text that reads back exactly; plain decimal unless
//           the value is non-zero and below 1e-6 or at least 1e21 in
//           magnitude ("1e-07", "1.5e+21").
// A value with no JSON form (NaN, infinities) records the error
// "unsupported value: %f" and writes nothing; the first error sticks
// until Reset().
class JsonStream {
 public:
  JsonStream() = default;
  explicit JsonStream(size_t capacity) { buf_.reserve(capacity); }

  JsonStream& Raw(std::string_view s) {
    buf_.append(s);
    return *this;
  }
  JsonStream& Raw(char c) {
    buf_.push_back(c);
    return *this;
  }
  JsonStream& String(std::string_view s);
  // "name": (a string then a colon).
  JsonStream& Key(std::string_view name) {
    String(name);
    buf_.push_back(':');
    return *this;
  }
  JsonStream& Int(int64_t v);
  JsonStream& Uint(uint64_t v);
  JsonStream& Float(double v);
  JsonStream& Null() { return Raw("null"); }
  JsonStream& Bool(bool v) { return Raw(v ? "true" : "false"); }

  // The token calls json::BasicRawObjectWriter writes with (compact: no
  // white space), so payload writers can use it on this stream.
  void WriteObjectStart() { buf_.push_back('{'); }
  void WriteObjectEnd() { buf_.push_back('}'); }
  void WriteArrayStart() { buf_.push_back('['); }
  void WriteArrayEnd() { buf_.push_back(']'); }
  void WriteMore() { buf_.push_back(','); }
  void WriteObjectField(std::string_view name) { Key(name); }
  void WriteString(std::string_view s) { String(s); }
  void WriteInt64(int64_t v) { Int(v); }
  void WriteNil() { Raw("null"); }

  // Nothing is buffered beyond the output; kept so writers can mark the
  // end of a unit of output. Returns the first recorded error.
  util::Error Flush() const { return err_; }

  const util::Error& error() const { return err_; }
  void SetError(util::Error err) {
    if (!err_) err_ = std::move(err);
  }
  // Empties the buffer (keeping its capacity) and forgets any error.
  void Reset() {
    buf_.clear();
    err_ = util::Error{};
  }
  std::string_view Buffer() const { return buf_; }
  // For writers that fill the buffer directly: the length of s's prefix
  // that String() copies unchanged (s.size() when nothing needs an escape),
  // and Float()'s text of a finite v at out (at most kMaxFloatText bytes),
  // returning its end.
  static size_t PlainPrefix(std::string_view s);
  // Writes s quoted at out when it needs no escape and returns the end
  // (s.size() + 2 bytes on); nullptr when it needs one.
  static char* WritePlainString(char* out, std::string_view s);
  static constexpr size_t kMaxFloatText = 32;
  static char* FormatFloat(char* out, double v);
  std::string& MutableBuffer() { return buf_; }

 private:
  std::string buf_;
  util::Error err_;
};

class AbstractMarshaler {
 public:
  virtual ~AbstractMarshaler() = default;
  // The producer serializes, cuts and compresses by itself.
  [[nodiscard]] virtual std::expected<Payloads, util::Error> MarshalSplitCompress(BufferContext& ctx) const = 0;
  // Up to n (or, for some producers, more) smaller marshalers covering the
  // same items.
  [[nodiscard]] virtual std::expected<std::vector<std::unique_ptr<AbstractMarshaler>>, util::Error> SplitPayload(
      int n) const = 0;
};

class JSONMarshaler : public virtual AbstractMarshaler {
 public:
  [[nodiscard]] virtual std::expected<std::string, util::Error> MarshalJSON() const = 0;
};

class ProtoMarshaler : public virtual AbstractMarshaler {
 public:
  [[nodiscard]] virtual std::expected<std::string, util::Error> Marshal() const = 0;
};

class Marshaler : public JSONMarshaler, public ProtoMarshaler {};

class StreamJSONMarshaler : public JSONMarshaler {
 public:
  // A short text naming item i ("out of range" when there is none).
  virtual std::string DescribeItem(int i) const = 0;
  virtual int Len() const = 0;
  virtual util::Error WriteHeader(JsonStream& stream) = 0;
  virtual util::Error WriteFooter(JsonStream& stream) = 0;
  // Writes item i into an empty stream; "out of range" for a bad index.
  virtual util::Error WriteItem(JsonStream& stream, int i) = 0;
};

class EventsStreamJSONMarshaler : public Marshaler {
 public:
  // One marshaler per event source type (one item per event).
  virtual std::vector<std::unique_ptr<StreamJSONMarshaler>> CreateMarshalersBySourceType() const = 0;
  // One marshaler over all events (one item per source type).
  virtual std::unique_ptr<StreamJSONMarshaler> CreateSingleMarshaler() const = 0;
};

}  // namespace kelvane::marshaler
