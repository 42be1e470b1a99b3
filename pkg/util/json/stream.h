// A low-level streaming JSON encoder: it writes tokens exactly as asked
// (brackets, separators, field names, strings, numbers) into a buffer and
// passes the buffer to a destination in chunks, so large bodies are never
// held in memory whole. It does no bookkeeping of its own about where a
// "," is due; writers built on it (RawObjectWriter) do that.
//
//   json::Stream s(out);                 // std::ostream or a write function
//   s.WriteObjectStart();
//   s.WriteObjectField("a"); s.WriteString("x");
//   s.WriteObjectEnd();
//   if (auto err = s.Flush()) ...
//
// Strings are escaped as util::JsonWriter escapes them (the agent's wire
// form): '<' '>' '&' as \u003c \u003e \u0026 unless `escapeHTML` is off,
// U+2028/U+2029 escaped, control characters as \n \r \t or \u00XX,
// invalid UTF-8 as \ufffd.
//
// A write error of the destination is kept: later output is dropped and
// Flush (and Error) report the first error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "pkg/util/error.h"

namespace kelvane::util {
class JsonSink;
}  // namespace kelvane::util

namespace kelvane::json {

struct StreamConfig {
  // Spaces per nesting level; 0 writes compact JSON without white space.
  int indentStep = 0;
  // Escape '<', '>' and '&' in strings.
  bool escapeHTML = true;
  // Pass the buffer to the destination once it holds this many bytes.
  std::size_t bufferSize = 4096;
};

class Stream {
 public:
  // Receives a chunk of output; a returned error stops the stream.
  using WriteFunc = std::function<util::Error(std::string_view)>;

  // A stream that keeps everything in its buffer until the caller takes it
  // with Buffer()/TakeBuffer(); Flush is a no-op there.
  explicit Stream(StreamConfig config = {});
  Stream(WriteFunc destination, StreamConfig config = {});
  Stream(std::ostream& destination, StreamConfig config = {});
  // The sink must outlive the stream.
  Stream(util::JsonSink& destination, StreamConfig config = {});

  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // "{" or "[", then a line break and the new indentation when indenting.
  void WriteObjectStart();
  void WriteArrayStart();
  // A line break and the outer indentation when indenting, then "}" or "]".
  void WriteObjectEnd();
  void WriteArrayEnd();
  // ",", then a line break and the indentation when indenting.
  void WriteMore();
  // The name as a JSON string, then ":".
  void WriteObjectField(std::string_view name);
  void WriteString(std::string_view text);
  void WriteInt64(int64_t value);
  void WriteNil() { WriteRaw("null"); }
  // Bytes written unchanged; the caller vouches that they are valid JSON.
  void WriteRaw(std::string_view bytes);

  // Passes what is buffered to the destination and returns the first write
  // error the destination reported, if any.
  util::Error Flush();
  // The first write error so far, without flushing.
  const util::Error& Error() const { return error_; }

  // The bytes not yet passed to a destination.
  std::string_view Buffer() const { return buf_; }
  std::string TakeBuffer();

 private:
  void Indent(int level);
  void MaybeFlush();

  StreamConfig config_;
  WriteFunc destination_;
  std::string buf_;
  int indentation_ = 0;  // current nesting depth of brackets, never below 0
  util::Error error_;
};

}  // namespace kelvane::json
