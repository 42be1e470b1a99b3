// The collector message envelope of the process program: a 16-byte header
// (version 3, encoding, type, an extra byte, then the organisation and the
// timestamp, both big-endian) and the body in one of three encodings.
//
//   model::CollectorProc proc;
//   auto type = model::DetectMessageType(proc);           // 12
//   auto env = model::EncodeMessage({.Version = 3, .Encoding = model::kEncodingZstd05,
//                                    .Type = *type, .Timestamp = start_ms}, proc);
//
// Encodings: 0 protobuf, 1 JSON (defaults written), 2 protobuf in a zstd
// frame of the 0.5 generation (compressed, see schema/zstd.h); an empty
// protobuf body cannot be framed under 2 ("Bytes slice is empty").
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "pkg/schema/body.h"
#include "pkg/util/error.h"

namespace kelvane::taskwatch::model {

using MessageVersion = uint8_t;
using MessageEncoding = uint8_t;

inline constexpr MessageVersion kMessageV3 = 3;
inline constexpr MessageEncoding kEncodingProtobuf = 0;
inline constexpr MessageEncoding kEncodingJSON = 1;
inline constexpr MessageEncoding kEncodingZstd05 = 2;

struct MessageHeader {
  MessageVersion Version = 0;
  MessageEncoding Encoding = 0;
  uint8_t Type = 0;
  uint8_t Extra = 0;
  int32_t OrgID = 0;
  int64_t Timestamp = 0;
};

// The type number of a body's message; 0 and "unknown message body type: %s"
// (with the full name) for any other message or an absent body.
std::expected<uint8_t, ::kelvane::util::Error> DetectMessageType(const schema::BodyView& body);
template <class T>
std::expected<uint8_t, ::kelvane::util::Error> DetectMessageType(const T& body) {
  return DetectMessageType(schema::View(body));
}

std::expected<std::string, ::kelvane::util::Error> EncodeMessage(const MessageHeader& h, const schema::BodyView& body);
template <class T>
std::expected<std::string, ::kelvane::util::Error> EncodeMessage(const MessageHeader& h, const T& body) {
  return EncodeMessage(h, schema::View(body));
}

// The 16 header bytes; "invalid message version: %d" for a version other
// than 3.
std::expected<std::string, ::kelvane::util::Error> EncodeHeader(const MessageHeader& h);

}  // namespace kelvane::taskwatch::model
