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
// grow as their bytes do. The end of the source gives ErrEOF() before the
// first byte of a message (StartMessage marks where one begins; a new
// reader is at the start of one) and the shared util::ErrUnexpectedEOF()
// anywhere after it, between two of its values too: a message cut short is
// never taken for one that ended.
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
  // A reader over bytes held in memory (the whole of them is the stream),
  // read where they lie: the bytes outlive the reader.
  static StreamReader Over(std::string_view bytes);
  StreamReader(StreamReader&& o) noexcept;
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;
  StreamReader& operator=(StreamReader&&) = delete;

  // Nothing is sized from these counts (see above). The common forms
  // whose bytes are at hand are read inline, the others out of line.
  util::Error ReadMapHeader(uint32_t& n) { return FixHeader(0x80, n) ? util::Error() : ReadHeader(Kind::Map, n); }
  util::Error ReadArrayHeader(uint32_t& n) { return FixHeader(0x90, n) ? util::Error() : ReadHeader(Kind::Array, n); }
  // A key in str or bin form; `key` views it in the bytes of a reader
  // over memory, else in its copy in `scratch`.
  util::Error ReadKey(std::string& scratch, std::string_view& key) {
    if (!src_ && FixStr(key)) return {};
    return ReadKeySlow(scratch, key);
  }
  // str only / bin only, copied into out (its storage reused).
  util::Error ReadStrInto(std::string& out) {
    std::string_view s;
    if (!FixStr(s) && !Sized(0xd9, s)) return ReadLenBytes(Kind::Str, &out);
    out.assign(s.data(), s.size());
    return {};
  }
  util::Error ReadBinInto(std::string& out) {
    std::string_view s;
    if (!Sized(0xc4, s)) return ReadLenBytes(Kind::Bin, &out);
    out.assign(s.data(), s.size());
    return {};
  }
  util::Error ReadBool(bool& b);
  // float 64, or float 32 widened.
  util::Error ReadFloat(double& d);
  // Any integer kind; `isUint` tells a uint kind from an int kind.
  util::Error ReadAnyInt(uint64_t& bits, bool& isUint);
  // Strict integer reads with msgp::Reader's range errors.
  util::Error ReadInt64(int64_t& v);
  util::Error ReadInt32(int32_t& v);
  util::Error ReadUint64(uint64_t& v) {
    uint32_t width = 0;
    return SmallUint(v, width) ? util::Error() : ReadUint64Slow(v);
  }
  util::Error ReadUint32(uint32_t& v) {
    uint64_t u = 0;
    uint32_t width = 0;
    if (SmallUint(u, width) && width <= 4) {
      v = static_cast<uint32_t>(u);
      return {};
    }
    return ReadUint32Slow(v);
  }
  // Consumes a nil and returns true when the next value is nil (false also
  // at the end of the source: the next read reports it).
  bool TryNil() {
    if (pos_ < size_) {
      if (Lead() != 0xc0) return false;
      ++pos_;
      return true;
    }
    return TryNilSlow();
  }
  // Skips one value whole, nested maps and arrays included, without recursion.
  util::Error Skip();
  // A message begins here: the end of the source before its first byte is
  // ErrEOF(), after it ErrUnexpectedEOF(). Each DecodeMsg calls it.
  void StartMessage() { msgStart_ = dropped_ + pos_; }

 private:
  StreamReader() = default;
  // Makes n bytes (n <= 9) available at data_[pos_]; atStart tells whether
  // the bytes begin a value (an end of source there, at the start of a
  // message, is ErrEOF()).
  util::Error Fill(size_t n, bool atStart) { return size_ - pos_ >= n ? util::Error() : Refill(n, atStart); }
  util::Error Refill(size_t n, bool atStart);
  // The window is the source's bytes read and not yet dropped.
  void Sync() {
    data_ = buf_.data();
    size_ = buf_.size();
  }
  uint8_t Lead() const { return static_cast<uint8_t>(data_[pos_]); }
  // A fixmap (0x80) or fixarray (0x90) header at hand.
  bool FixHeader(uint8_t form, uint32_t& n) {
    if (pos_ >= size_ || (Lead() & 0xf0) != form) return false;
    n = Lead() & 0x0f;
    ++pos_;
    return true;
  }
  // A fixstr at hand, viewed where it lies.
  bool FixStr(std::string_view& s) {
    if (pos_ >= size_ || (Lead() & 0xe0) != 0xa0) return false;
    const size_t n = Lead() & 0x1f;
    if (n >= size_ - pos_) return false;
    s = std::string_view(data_ + pos_ + 1, n);
    pos_ += n + 1;
    return true;
  }
  // A str or bin (`form8`: its 8-bit length form) whose 8- or 16-bit
  // length and bytes are at hand, viewed where it lies.
  bool Sized(uint8_t form8, std::string_view& s) {
    if (pos_ >= size_) return false;
    const uint32_t width = Lead() == form8 ? 1 : Lead() == form8 + 1 ? 2 : 0;
    if (width == 0 || width >= size_ - pos_) return false;
    const auto* p = reinterpret_cast<const uint8_t*>(data_ + pos_ + 1);
    const size_t n = width == 1 ? p[0] : (size_t{p[0]} << 8) | p[1];
    if (n > size_ - pos_ - 1 - width) return false;
    s = std::string_view(data_ + pos_ + 1 + width, n);
    pos_ += 1 + width + n;
    return true;
  }
  // A positive fixint or a uint 8 to 64 at hand; `width` is its payload's.
  bool SmallUint(uint64_t& v, uint32_t& width) {
    if (pos_ >= size_) return false;
    const uint8_t lead = Lead();
    if (lead < 0x80) {
      v = lead;
      width = 0;
      ++pos_;
      return true;
    }
    if (lead < 0xcc || lead > 0xcf) return false;
    width = 1u << (lead - 0xcc);
    if (width >= size_ - pos_) return false;
    v = 0;
    for (uint32_t i = 1; i <= width; ++i) v = (v << 8) | static_cast<uint8_t>(data_[pos_ + i]);
    pos_ += 1 + width;
    return true;
  }
  util::Error ReadKeySlow(std::string& scratch, std::string_view& key);
  util::Error ReadUint64Slow(uint64_t& v);
  util::Error ReadUint32Slow(uint32_t& v);
  bool TryNilSlow();
  // One scalar value whole (its lead byte and fixed-size payload) read by
  // `read` with a memory reader over it; `wanted` names the kind in the
  // error for a value that is no scalar.
  template <class Read>
  util::Error Scalar(Kind wanted, Read read);
  util::Error ReadHeader(Kind kind, uint32_t& n);
  // The bytes of a str or bin value: copied into `out`, or, given `view`
  // over memory, viewed where they lie.
  util::Error ReadLenBytes(Kind want, std::string* out, std::string_view* view = nullptr);
  util::Error Discard(uint64_t n);

  Source src_;  // none for a reader over memory
  std::string buf_;
  // The bytes at hand: the memory read over, or buf_.
  const char* data_ = nullptr;
  size_t size_ = 0;
  size_t pos_ = 0;
  // The source's bytes dropped from buf_ before pos_, and where the current
  // message began among all the bytes read.
  size_t dropped_ = 0;
  size_t msgStart_ = 0;
};

// One message decoded by its stream decoder (DecodeMsg) from the front of
// a byte stream held in memory; what follows it is left unread. The
// stream's failures come back as DecodeMsg gives them: an empty stream
// ErrEOF(), one cut anywhere in the message ErrUnexpectedEOF().
template <class T>
util::Error Decode(std::string_view bytes, T& msg) {
  StreamReader r = StreamReader::Over(bytes);
  return msg.DecodeMsg(r);
}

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
