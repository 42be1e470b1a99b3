// Encoders: turn one processed message into the bytes its destination
// ships. JSON for HTTP endpoints (one object per message), the protobuf
// `pb.Log` record or an RFC 5424 line for TCP endpoints.
//
//   const processor::Encoder& enc = processor::JsonEncoderInstance();
//   std::string out;
//   if (auto err = enc.Encode(msg, redacted, out)) { ... }   // out: {"message":...}
//
// `msg.Content` is still the content as read; `redacted` is the content
// after the processing rules. Encode may set a missing status to "info";
// it changes nothing else. Encoders hold no state and are shared.
#pragma once

#include <string>
#include <string_view>

#include "pkg/logs/message/message.h"
#include "pkg/util/clock.h"
#include "pkg/util/error.h"

namespace kelvane::logs::processor {

// While one is alive on a thread, the encoders of that thread read the
// current time once and give it to every message they encode until it
// ends: the messages of one batch, encoded together, get one time (and the
// raw form one formatted time), not one clock read each.
//
//   { processor::EncodeBatch batch; for (auto& m : msgs) enc.Encode(*m, ...); }
class EncodeBatch {
 public:
  EncodeBatch();
  ~EncodeBatch();
  EncodeBatch(const EncodeBatch&) = delete;
  EncodeBatch& operator=(const EncodeBatch&) = delete;
};

class Encoder {
 public:
  virtual ~Encoder() = default;
  // Replaces `out` with the encoded message.
  virtual util::Error Encode(message::Message& msg, std::string_view redacted, std::string& out) const = 0;
};

// One JSON object: message, status, timestamp (ms), hostname, service,
// zrsource, zrtags.
class JsonEncoder final : public Encoder {
 public:
  explicit JsonEncoder(util::Clock& clock = util::RealClock()) : clock_(clock) {}
  util::Error Encode(message::Message& msg, std::string_view redacted, std::string& out) const override;

 private:
  util::Clock& clock_;
};

// The serverless form: "message" is an object with the invocation context.
class JsonServerlessEncoder final : public Encoder {
 public:
  explicit JsonServerlessEncoder(util::Clock& clock = util::RealClock()) : clock_(clock) {}
  util::Error Encode(message::Message& msg, std::string_view redacted, std::string& out) const override;

 private:
  util::Clock& clock_;
};

// The protobuf `pb.Log` record, stamped with the current time.
class ProtoEncoder final : public Encoder {
 public:
  explicit ProtoEncoder(util::Clock& clock = util::RealClock()) : clock_(clock) {}
  util::Error Encode(message::Message& msg, std::string_view redacted, std::string& out) const override;

 private:
  util::Clock& clock_;
};

// An RFC 5424 line: "<46>0 2006-01-02T15:04:05.000000000Z host service - - [sd] content".
// Content that already starts with such a header is passed unchanged.
class RawEncoder final : public Encoder {
 public:
  explicit RawEncoder(util::Clock& clock = util::RealClock()) : clock_(clock) {}
  util::Error Encode(message::Message& msg, std::string_view redacted, std::string& out) const override;

 private:
  util::Clock& clock_;
};

const Encoder& JsonEncoderInstance();
const Encoder& JsonServerlessEncoderInstance();
const Encoder& ProtoEncoderInstance();
const Encoder& RawEncoderInstance();

// Whether the first 8 bytes of `content` hold a priority and version
// ("<13>1 "); false for content shorter than 8 bytes.
bool IsRFC5424Formatted(std::string_view content);

}  // namespace kelvane::logs::processor
