/*
 * Reads msgpack values from a source that delivers bytes piece by piece, or from a fixed byte
 * range when there is no src_. Unread bytes are those from pos_ up to size_ at data_; each read
 * first asks Fill for what it needs, and Refill drops consumed bytes and calls the source for
 * more. Scalars are gathered whole and then decoded by the in-memory Reader, so both share their
 * range rules and errors. Long strings and skipped values pass through in pieces. At the end,
 * StreamWriter hands its buffered output to a sink.
 */
#include "pkg/util/msgp/stream.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace kelvane::msgp {

const util::Error& ErrEOF() {
  static const util::Error err("EOF");
  return err;
}

namespace {

constexpr size_t kChunk = 4096;

// Bytes of the fixed-size payload after a scalar's lead byte (an integer,
// a float, a bool or nil).
size_t ScalarWidth(uint8_t lead) {
  switch (lead) {
    case 0xcc:
    case 0xd0:
      return 1;
    case 0xcd:
    case 0xd1:
      return 2;
    case 0xca:
    case 0xce:
    case 0xd2:
      return 4;
    case 0xcb:
    case 0xcf:
    case 0xd3:
      return 8;
    default:
      return 0;
  }
}

// Width of the length or count that follows a lead byte (0 for fix forms).
size_t LenWidth(uint8_t lead) {
  switch (lead) {
    case 0xd9:
    case 0xc4:
    case 0xc7:
      return 1;
    case 0xda:
    case 0xc5:
    case 0xc8:
    case 0xdc:
    case 0xde:
      return 2;
    case 0xdb:
    case 0xc6:
    case 0xc9:
    case 0xdd:
    case 0xdf:
      return 4;
    default:
      return 0;
  }
}

uint32_t LoadBE(const char* p, size_t w) {
  uint32_t v = 0;
  for (size_t i = 0; i < w; ++i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

// The error a memory reader gives for this lead byte when `kind` is wanted.
util::Error MismatchOf(uint8_t lead, Kind wanted) {
  // The callers have already found the wrong kind, so the memory reader fails on the lead byte and
  // one byte of input is enough. Its error is reused to keep the texts the same.
  const char b = static_cast<char>(lead);
  Reader r(std::string_view(&b, 1));
  uint32_t n = 0;
  uint64_t bits = 0;
  bool x = false;
  double d = 0;
  std::string_view s;
  switch (wanted) {
    case Kind::Map:
      return r.ReadMapHeader(n);
    case Kind::Array:
      return r.ReadArrayHeader(n);
    case Kind::Bin:
      return r.ReadBin(s);
    case Kind::Bool:
      return r.ReadBool(x);
    case Kind::Float64:
      return r.ReadFloat64(d);
    case Kind::Int:
      return r.ReadAnyInt(bits, x);
    default:
      return r.ReadStr(s);
  }
}

}  // namespace

// Nothing is copied: the bytes must outlive the reader and any key view taken from it.
StreamReader StreamReader::Over(std::string_view bytes) {
  StreamReader r;
  r.data_ = bytes.data();
  r.size_ = bytes.size();
  return r;
}

StreamReader::StreamReader(StreamReader&& o) noexcept
    : src_(std::move(o.src_)),
      buf_(std::move(o.buf_)),
      data_(o.data_),
      size_(o.size_),
      pos_(o.pos_),
      dropped_(o.dropped_),
      msgStart_(o.msgStart_) {
  // With a source, data_ points into buf_, and moving a short string can put its bytes at a new
  // address. Without one, data_ points at the caller's bytes and stays valid.
  if (src_) Sync();
}

// dropped_ + pos_ is the position in the whole stream, which stays comparable with msgStart_ when
// consumed bytes are erased. With pos_ = 4090, size_ = 4096 and n = 9, the six unread bytes move
// to the front and up to 4096 more are read behind them.
util::Error StreamReader::Refill(size_t n, bool atStart) {
  // Nothing of the message read yet: its end here is the stream's end.
  const bool before = atStart && dropped_ + pos_ == msgStart_;
  while (size_ - pos_ < n) {
    if (!src_) return before && pos_ == size_ ? ErrEOF() : ErrUnexpectedEOF();
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      dropped_ += pos_;
      pos_ = 0;
    }
    const size_t have = buf_.size();
    buf_.resize(have + kChunk);
    auto got = src_(buf_.data() + have, kChunk);
    // Cuts the buffer back to what really arrived, or to the old unread bytes on failure. The
    // resize may have moved the buffer, so Sync runs before either return.
    buf_.resize(have + (got ? *got : 0));
    Sync();
    if (!got) return got.error();
    if (*got == 0) return before && have == 0 ? ErrEOF() : ErrUnexpectedEOF();
  }
  return {};
}

bool StreamReader::TryNilSlow() {
  if (Fill(1, true)) return false;
  if (Lead() != 0xc0) return false;
  ++pos_;
  return true;
}

template <class Read>
util::Error StreamReader::Scalar(Kind wanted, Read read) {
  if (auto err = Fill(1, true)) return err;
  const auto lead = Lead();
  const Kind k = KindOf(lead);
  if (k != Kind::Int && k != Kind::Uint && k != Kind::Float32 && k != Kind::Float64 && k != Kind::Bool) {
    return MismatchOf(lead, wanted);
  }
  const size_t w = ScalarWidth(lead);
  // pos_ stays on the lead byte until the whole value is in the buffer, so the Reader below gets
  // one contiguous slice. The value is consumed before read runs, and stays so if read reports a
  // wrong kind or range.
  if (auto err = Fill(1 + w, false)) return err;
  Reader r(std::string_view(data_ + pos_, 1 + w));
  pos_ += 1 + w;
  return read(r);
}

util::Error StreamReader::ReadBool(bool& b) {
  return Scalar(Kind::Bool, [&](Reader& r) { return r.ReadBool(b); });
}
util::Error StreamReader::ReadFloat(double& d) {
  return Scalar(Kind::Float64, [&](Reader& r) { return r.ReadFloat(d); });
}
util::Error StreamReader::ReadAnyInt(uint64_t& bits, bool& isUint) {
  return Scalar(Kind::Int, [&](Reader& r) { return r.ReadAnyInt(bits, isUint); });
}
util::Error StreamReader::ReadInt64(int64_t& v) {
  return Scalar(Kind::Int, [&](Reader& r) { return r.ReadInt64(v); });
}
util::Error StreamReader::ReadInt32(int32_t& v) {
  return Scalar(Kind::Int, [&](Reader& r) { return r.ReadInt32(v); });
}
util::Error StreamReader::ReadUint64Slow(uint64_t& v) {
  return Scalar(Kind::Int, [&](Reader& r) { return r.ReadUint64(v); });
}
util::Error StreamReader::ReadUint32Slow(uint32_t& v) {
  return Scalar(Kind::Int, [&](Reader& r) { return r.ReadUint32(v); });
}

util::Error StreamReader::ReadHeader(Kind kind, uint32_t& n) {
  if (auto err = Fill(1, true)) return err;
  const auto lead = Lead();
  if (KindOf(lead) != kind) return MismatchOf(lead, kind);
  const size_t w = LenWidth(lead);
  if (auto err = Fill(1 + w, false)) return err;
  // A fix form has its count in the low four bits. The count is not compared with the buffered
  // bytes, since more may still come from the source.
  n = w == 0 ? (lead & 0x0f) : LoadBE(data_ + pos_ + 1, w);
  pos_ += 1 + w;
  return {};
}

// want: Str (str only), Bin (bin only) or Nil (either, for keys).
util::Error StreamReader::ReadLenBytes(Kind want, std::string* out, std::string_view* view) {
  if (auto err = Fill(1, true)) return err;
  const auto lead = Lead();
  const Kind k = KindOf(lead);
  const bool ok = want == Kind::Nil ? (k == Kind::Str || k == Kind::Bin) : k == want;
  if (!ok) return MismatchOf(lead, want == Kind::Bin ? Kind::Bin : Kind::Str);
  const size_t w = LenWidth(lead);
  if (auto err = Fill(1 + w, false)) return err;
  uint64_t n = w == 0 ? (lead & 0x1f) : LoadBE(data_ + pos_ + 1, w);
  pos_ += 1 + w;
  // Without a source the input is complete, so the length can be checked at once and the bytes
  // handed out in place.
  if (!src_) {
    if (n > size_ - pos_) return ErrUnexpectedEOF();
    if (view) {
      *view = std::string_view(data_ + pos_, n);
    } else {
      out->assign(data_ + pos_, n);
    }
    pos_ += n;
    return {};
  }
  out->clear();
  // The bytes are appended as they arrive, never sized from the header.
  while (n > 0) {
    if (pos_ == size_) {
      if (auto err = Fill(1, false)) return err;
    }
    const size_t take = static_cast<size_t>(std::min<uint64_t>(n, size_ - pos_));
    out->append(data_ + pos_, take);
    pos_ += take;
    n -= take;
  }
  return {};
}

util::Error StreamReader::ReadKeySlow(std::string& scratch, std::string_view& key) {
  // Here key points straight into the input. With a source a later refill would move the buffered
  // bytes, so the key is copied and stays valid only until scratch changes.
  if (!src_) return ReadLenBytes(Kind::Nil, &scratch, &key);
  if (auto err = ReadLenBytes(Kind::Nil, &scratch)) return err;
  key = scratch;
  return {};
}

// Works for lengths beyond the buffer: each round drops what is there and refills only once that
// is used up.
util::Error StreamReader::Discard(uint64_t n) {
  while (n > 0) {
    if (pos_ == size_) {
      if (auto err = Fill(1, false)) return err;
    }
    const size_t take = static_cast<size_t>(std::min<uint64_t>(n, size_ - pos_));
    pos_ += take;
    n -= take;
  }
  return {};
}

util::Error StreamReader::Skip() {
  uint64_t pending = 1;
  bool first = true;
  while (pending > 0) {
    if (auto err = Fill(1, first)) return err;
    // Only the first lead byte may meet a regular end of stream; any later end falls inside the
    // value.
    first = false;
    const auto lead = Lead();
    --pending;
    const Kind k = KindOf(lead);
    if (k == Kind::Invalid) return ErrInvalidPrefix(lead);
    if (k == Kind::Map || k == Kind::Array) {
      const size_t w = LenWidth(lead);
      if (auto err = Fill(1 + w, false)) return err;
      const uint64_t n = w == 0 ? (lead & 0x0f) : LoadBE(data_ + pos_ + 1, w);
      pos_ += 1 + w;
      pending += k == Kind::Map ? 2 * n : n;
      continue;
    }
    // 0xc9 is the last ext form with a length field; the fixext leads start at 0xd4.
    if (k == Kind::Str || k == Kind::Bin || (k == Kind::Ext && lead <= 0xc9)) {
      const size_t w = LenWidth(lead);
      if (auto err = Fill(1 + w, false)) return err;
      uint64_t n = w == 0 ? (lead & 0x1f) : LoadBE(data_ + pos_ + 1, w);
      if (k == Kind::Ext) ++n;  // the type byte
      pos_ += 1 + w;
      if (auto err = Discard(n)) return err;
      continue;
    }
    if (k == Kind::Ext) {  // fixext: type byte and 1..16 data bytes
      pos_ += 1;
      if (auto err = Discard(1 + (uint64_t{1} << (lead - 0xd4)))) return err;
      continue;
    }
    pos_ += 1;
    if (auto err = Discard(ScalarWidth(lead))) return err;
  }
  return {};
}

// The first sink error is kept and returned by every later call without another write. The buffer
// is emptied after the sink call whether or not it succeeded.
util::Error StreamWriter::Flush() {
  if (err_) return err_;
  if (!buf_.empty()) {
    err_ = sink_(buf_);
    buf_.clear();
  }
  return err_;
}

}  // namespace kelvane::msgp
