/*
 * Builds a collector message as one string: EncodeMessage takes the 16 bytes from EncodeHeader and
 * appends the body in the encoding the header names. DetectMessageType supplies the number for the
 * header's Type, which the caller fills in before encoding.
 */
#include "cmd/taskwatch/model/envelope.h"

#include <array>
#include <string_view>

#include "pkg/schema/zstd.h"
#include "pkg/util/strfmt.h"

namespace kelvane::taskwatch::model {

namespace {

struct TypeEntry {
  uint8_t number;
  std::string_view full_name;
};

// Looked up by full name, which must match exactly; the numbers go out on the wire as the header's
// type byte.
constexpr std::array<TypeEntry, 7> kTypes = {{
    {12, "zephrel.taskwatch.CollectorProc"},
    {13, "zephrel.taskwatch.CollectorCommands"},
    {22, "zephrel.taskwatch.CollectorConnections"},
    {23, "zephrel.taskwatch.ResCollector"},
    {27, "zephrel.taskwatch.CollectorRealTime"},
    {39, "zephrel.taskwatch.CollectorContainer"},
    {40, "zephrel.taskwatch.CollectorContainerRealTime"},
}};

// Appends the low n bytes of v, highest first: v = 258 with n = 4 gives 0, 0, 1, 2. n must not
// exceed 8, the width of v.
void PutBE(std::string& out, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out += static_cast<char>(v >> (8 * i));
}

}  // namespace

std::expected<uint8_t, util::Error> DetectMessageType(const schema::BodyView& body) {
  if (body) {
    for (const auto& e : kTypes) {
      if (e.full_name == body.full_name) return e.number;
    }
  }
  const std::string_view shown = body ? body.full_name : std::string_view("<nil>");
  return std::unexpected(util::Error(util::Sprintf("unknown message body type: %s", shown)));
}

std::expected<std::string, util::Error> EncodeHeader(const MessageHeader& h) {
  if (h.Version != kMessageV3) {
    return std::unexpected(util::Error(util::Sprintf("invalid message version: %d", h.Version)));
  }
  std::string out;
  // Four single bytes, 4 for the organisation and 8 for the timestamp make 16.
  out.reserve(16);
  out += static_cast<char>(h.Version);
  out += static_cast<char>(h.Encoding);
  out += static_cast<char>(h.Type);
  out += static_cast<char>(h.Extra);
  PutBE(out, static_cast<uint32_t>(h.OrgID), 4);
  PutBE(out, static_cast<uint64_t>(h.Timestamp), 8);
  return out;
}

std::expected<std::string, util::Error> EncodeMessage(const MessageHeader& h, const schema::BodyView& body) {
  auto header = EncodeHeader(h);
  if (!header) {
    return std::unexpected(util::Error(util::Sprintf("could not encode header: %s", header.error().message())));
  }
  // Borrows the lookup's error for an absent body, "unknown message body type: <nil>". The header
  // is checked first, so a wrong version is reported before a missing body.
  if (!body) return std::unexpected(DetectMessageType(body).error());
  std::string out = std::move(*header);
  switch (h.Encoding) {
    case kEncodingProtobuf:
      out += body.marshal(body.msg);
      return out;
    case kEncodingJSON:
      out += body.json(body.msg);
      return out;
    case kEncodingZstd05: {
      const std::string raw = body.marshal(body.msg);
      // Only this encoding refuses an empty body; plain protobuf returns the bare header.
      if (raw.empty()) return std::unexpected(util::Error("Bytes slice is empty"));
      schema::AppendZstd05Frame(out, raw);
      return out;
    }
    default:
      return std::unexpected(util::Error(util::Sprintf("unknown message encoding: %d", h.Encoding)));
  }
}

}  // namespace kelvane::taskwatch::model
