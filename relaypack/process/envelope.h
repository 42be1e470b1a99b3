// The collector message envelope of the agent's schema: a 16-byte header
// (version 3, encoding, type, a reserved byte, then the organisation and the
// timestamp, both little-endian) and the body in the chosen encoding.
//
//   process::CollectorPod pod;
//   auto type = process::DetectMessageType(pod);          // 41
//   auto env = process::EncodeMessage({.Version = 3, .Encoding = process::kEncodingZstd05,
//                                      .Type = *type}, pod);
//
// Encodings: 0 protobuf, 1 JSON (defaults written), 2 protobuf in a zstd
// frame of the 0.5 generation (compressed, see schema/zstd.h), 4 protobuf
// in a standard zstd frame at level 5.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "pkg/schema/body.h"
#include "pkg/util/error.h"

namespace kelvane::relaypack::process {

using MessageVersion = uint8_t;
using MessageEncoding = uint8_t;
using MessageType = uint8_t;

inline constexpr MessageVersion kMessageV3 = 3;
inline constexpr MessageEncoding kEncodingProtobuf = 0;
inline constexpr MessageEncoding kEncodingJSON = 1;
inline constexpr MessageEncoding kEncodingZstd05 = 2;
inline constexpr MessageEncoding kEncodingZstd = 4;
// The level of encoding 4.
inline constexpr int kZstdLevel = 5;

struct MessageHeader {
  MessageVersion Version = 0;
  MessageEncoding Encoding = 0;
  MessageType Type = 0;
  uint8_t Reserved = 0;
  int32_t OrgID = 0;
  int64_t Timestamp = 0;
};

// The name of a type number ("process", "pod", ...); the number in decimal
// for one without a name (23 included).
std::string MessageTypeString(MessageType t);

// The type number of a body's message, from its full name; 0 and
// "unknown message body type: %s" for any other message or an absent body.
std::expected<MessageType, util::Error> DetectMessageType(const schema::BodyView& body);
template <class T>
std::expected<MessageType, util::Error> DetectMessageType(const T& body) {
  return DetectMessageType(schema::View(body));
}

// The whole envelope, header then body.
std::expected<std::string, util::Error> EncodeMessage(const MessageHeader& h, const schema::BodyView& body);
template <class T>
std::expected<std::string, util::Error> EncodeMessage(const MessageHeader& h, const T& body) {
  return EncodeMessage(h, schema::View(body));
}

// The 16 header bytes; "invalid message version: %d" for a version other
// than 3.
std::expected<std::string, util::Error> EncodeHeader(const MessageHeader& h);

}  // namespace kelvane::relaypack::process
