// Buffered msgpack stream reader and writer, for the records that are
// decoded from a request body as it arrives (client statistics) and encoded
// into a compressing stream (statistics payloads).
//
//   msgp::StreamReader r([&](char* buf, size_t n) { return body.Read(buf, n); });
//   if (auto err = payload.DecodeMsg(r)) ...   // source errors come back unchanged
//   msgp::StreamWriter w([&](std::string_view b) { return gz.Write(b); });
//   if (auto err = payload.EncodeMsg(w)) ...
//   if (auto err = w.Flush()) ...
//
// The reader offers the calls of msgp::Reader that the record decoders use.
// It cannot know how much input remains, so nothing is sized from a count:
// lists grow as their elements arrive and long strings as their bytes do.
// The end of the source gives ErrEOF() when it falls between values and the
// shared "unexpected EOF" inside one.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/trace/pb/msgp.h"

namespace kelvane::trace::pb::msgp {

// End of the source at the start of a value ("EOF"), a shared value.
const util::Error& ErrEOF();
// End of the source inside a value: the shared "unexpected EOF".
const util::Error& ErrUnexpectedEOF();

class StreamReader {
 public:
  // Reads up to n bytes into buf; 0 means the end of the source.
  using Source = std::function<std::expected<size_t, util::Error>(char* buf, size_t n)>;

  explicit StreamReader(Source src) : src_(std::move(src)) {}

  util::Error ReadMapHeader(uint32_t& n);
  util::Error ReadArrayHeader(uint32_t& n);
  // A key in str or bin form, copied into `scratch`; `key` views it.
  util::Error ReadKey(std::string& scratch, std::string_view& key);
  // str only / bin only, copied into out (its storage reused).
  util::Error ReadStrInto(std::string& out);
  util::Error ReadBinInto(std::string& out);
  util::Error ReadBool(bool& b);
  util::Error ReadFloat(double& d);
  util::Error ReadInt64(int64_t& v);
  util::Error ReadUint64(uint64_t& v);
  util::Error ReadUint32(uint32_t& v);
  util::Error Skip();

 private:
  // Makes n bytes (n <= 9) available at buf_[pos_]; atStart tells whether
  // an end of source here falls between values.
  util::Error Fill(size_t n, bool atStart);
  // Reads a whole scalar value (lead byte and its fixed-size payload) into a
  // memory reader positioned on it.
  util::Error Scalar(uint8_t lead, Kind wanted, std::string_view& bytes);
  util::Error ReadLenBytes(Kind want, std::string* out);
  util::Error Discard(uint64_t n);

  Source src_;
  std::string buf_;
  size_t pos_ = 0;
};

class StreamWriter {
 public:
  using Sink = std::function<util::Error(std::string_view bytes)>;

  explicit StreamWriter(Sink sink, size_t bufferSize = 64 << 10) : sink_(std::move(sink)), limit_(bufferSize) {}

  // The buffer to append msgpack values to.
  std::string& Buf() { return buf_; }
  // Hands the buffer to the sink once it holds bufferSize bytes; the first
  // error of the sink is kept and returned from then on.
  util::Error MaybeFlush() { return buf_.size() >= limit_ ? Flush() : err_; }
  util::Error Flush();

 private:
  Sink sink_;
  size_t limit_;
  std::string buf_;
  util::Error err_;
};

}  // namespace kelvane::trace::pb::msgp
