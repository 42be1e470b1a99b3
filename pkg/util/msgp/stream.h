// Buffered msgpack stream reader and writer, for records decoded from a
// byte stream as it comes and encoded into a buffered output (the DecodeMsg
// and EncodeMsg of the remote-configuration messages and of the trace
// statistics and sampling records).
//
//   msgp::StreamReader r([&](char* buf, size_t n) { return body.Read(buf, n); });
//   if (auto err = resp.DecodeMsg(r)) ...   // the source's errors come back unchanged
//   msgp::StreamWriter w([&](std::string_view b) { return gz.Write(b); });
//   if (auto err = req.EncodeMsg(w)) ...
//   if (auto err = w.Flush()) ...
//
// The reader offers the calls of msgp::Reader that the record decoders use.
// It cannot know how much input remains, so nothing may be sized from a
// count: the decoders grow lists as their elements arrive, and long texts
// grow as their bytes do. The end of the source gives ErrEOF() when it falls
// between values and the shared util::ErrUnexpectedEOF() inside one.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/util/msgp/msgp.h"
#include "pkg/util/unexpected_eof.h"

namespace kelvane::msgp {

// End of the source at the start of a value ("EOF"), a shared value.
const util::Error& ErrEOF();
// End of the source inside a value: the "unexpected EOF" every decoder shares.
using util::ErrUnexpectedEOF;

class StreamReader {
 public:
  // Reads up to n bytes into buf; 0 means the end of the source.
  using Source = std::function<std::expected<size_t, util::Error>(char* buf, size_t n)>;

  explicit StreamReader(Source src) : src_(std::move(src)) {}
  // A reader over bytes held in memory (the whole of them is the stream).
  static StreamReader Over(std::string_view bytes);

  // Nothing is sized from these counts (see above).
  util::Error ReadMapHeader(uint32_t& n);
  util::Error ReadArrayHeader(uint32_t& n);
  // A key in str or bin form, copied into `scratch`; `key` views it.
  util::Error ReadKey(std::string& scratch, std::string_view& key);
  // str only / bin only, copied into out (its storage reused).
  util::Error ReadStrInto(std::string& out);
  util::Error ReadBinInto(std::string& out);
  util::Error ReadBool(bool& b);
  // float 64, or float 32 widened.
  util::Error ReadFloat(double& d);
  // Any integer kind; `isUint` tells a uint kind from an int kind.
  util::Error ReadAnyInt(uint64_t& bits, bool& isUint);
  // Strict integer reads with msgp::Reader's range errors.
  util::Error ReadInt64(int64_t& v);
  util::Error ReadInt32(int32_t& v);
  util::Error ReadUint64(uint64_t& v);
  util::Error ReadUint32(uint32_t& v);
  // Consumes a nil and returns true when the next value is nil (false also
  // at the end of the source: the next read reports it).
  bool TryNil();
  // Skips one value whole, nested maps and arrays included, without recursion.
  util::Error Skip();

 private:
  // Makes n bytes (n <= 9) available at buf_[pos_]; atStart tells whether
  // an end of source here falls between values.
  util::Error Fill(size_t n, bool atStart);
  // One scalar value whole (its lead byte and fixed-size payload) read by
  // `read` with a memory reader over it; `wanted` names the kind in the
  // error for a value that is no scalar.
  template <class Read>
  util::Error Scalar(Kind wanted, Read read);
  util::Error ReadHeader(Kind kind, uint32_t& n);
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

}  // namespace kelvane::msgp
