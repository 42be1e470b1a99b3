/*
 * Implements the reading half of the wire runtime: a cursor that moves over one message body and
 * returns an Error instead of throwing on malformed input. A decoder alternates NextField with the
 * read matching the wire type, or with Skip for a field it does not know. Tags and lengths go
 * through ReadVarint, so truncation and overflow are detected in one place.
 */
#include "relaypack/wire.h"

#include "pkg/util/strfmt.h"

namespace kelvane::relaypack::wire {

// Built once on first use and shared by reference, as is the one below.
const util::Error& ErrIntOverflow() {
  static const util::Error err("proto: integer overflow");
  return err;
}
const util::Error& ErrInvalidLength() {
  static const util::Error err("proto: negative length found during unmarshaling");
  return err;
}
util::Error ErrWrongWireType(int wt, std::string_view field) {
  return util::Errorf("proto: wrong wireType = %d for field %s", wt, field);
}

util::Error Reader::ReadVarint(uint64_t& v) {
  v = 0;
  for (unsigned shift = 0;; shift += 7) {
    // Ten bytes use shifts 0 to 63; an eleventh would need shift 70 and is refused before it is
    // read. For ac 02 the loop adds 44 and then 2 << 7, giving 300.
    if (shift >= 64) return ErrIntOverflow();
    if (pos_ >= data_.size()) return ErrUnexpectedEOF();
    const auto b = static_cast<uint8_t>(data_[pos_++]);
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (b < 0x80) return {};
  }
}

util::Error Reader::NextField(int32_t& field, int& wt) {
  uint64_t tag = 0;
  if (auto err = ReadVarint(tag)) return err;
  // The number is cut to 32 bits, so a huge key can turn negative; the check below rejects it
  // together with 0.
  field = static_cast<int32_t>(tag >> 3);
  wt = static_cast<int>(tag & 7);
  if (wt == kEndGroup) return util::Errorf("proto: %s: wiretype end group for non-group", msg_);
  if (field <= 0) return util::Errorf("proto: %s: illegal tag %d (wire type %d)", msg_, field, wt);
  return {};
}

util::Error Reader::ReadFixed64(uint64_t& v) {
  // pos_ never passes the end, so this subtraction cannot wrap.
  if (data_.size() - pos_ < 8) return ErrUnexpectedEOF();
  v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(data_[pos_ + i])) << (8 * i);
  pos_ += 8;
  return {};
}

util::Error Reader::ReadFixed32(uint32_t& v) {
  if (data_.size() - pos_ < 4) return ErrUnexpectedEOF();
  v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(data_[pos_ + i])) << (8 * i);
  pos_ += 4;
  return {};
}

util::Error Reader::ReadBytes(std::string_view& v) {
  uint64_t len = 0;
  if (auto err = ReadVarint(len)) return err;
  // A length read as a signed 64-bit number must not be negative.
  if (static_cast<int64_t>(len) < 0) return ErrInvalidLength();
  // Comparing with the remaining bytes avoids adding a huge length to pos_, which could overflow.
  if (len > data_.size() - pos_) return ErrUnexpectedEOF();
  v = data_.substr(pos_, static_cast<size_t>(len));
  pos_ += static_cast<size_t>(len);
  return {};
}

util::Error Reader::Skip(int wt) {
  // Groups are skipped with a depth count, never by recursion.
  int depth = 0;
  for (;;) {
    switch (wt) {
      case kVarint: {
        uint64_t v;
        if (auto err = ReadVarint(v)) return err;
        break;
      }
      case kFixed64: {
        uint64_t v;
        if (auto err = ReadFixed64(v)) return err;
        break;
      }
      case kBytes: {
        std::string_view v;
        if (auto err = ReadBytes(v)) return err;
        break;
      }
      case kFixed32: {
        uint32_t v;
        if (auto err = ReadFixed32(v)) return err;
        break;
      }
      case kStartGroup:
        ++depth;
        break;
      case kEndGroup:
        if (depth == 0) return util::Error("proto: unexpected end of group");
        --depth;
        break;
      default:
        return util::Errorf("proto: illegal wireType %d", wt);
    }
    if (depth == 0) return {};
    uint64_t tag = 0;
    // Reads the tag directly because NextField would reject the end tag that closes a group.
    if (auto err = ReadVarint(tag)) return err;
    wt = static_cast<int>(tag & 7);
  }
}

}  // namespace kelvane::relaypack::wire
