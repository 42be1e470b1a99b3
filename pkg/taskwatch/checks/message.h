// A generated collector message ready for the poster: the enveloped bytes
// (version 3, zstd body), its type number, its time stamp, and its plain
// record for the check command.
//
//   auto msg = checks::Envelope(std::move(proc), startMs);   // shared_ptr<const EncodedMessage> or error
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "cmd/taskwatch/model/envelope.h"
#include "pkg/schema/format.h"
#include "pkg/taskwatch/util/poster.h"
#include "pkg/util/error.h"

namespace kelvane::taskwatch::checks {

// The record's JSON without its default members, 64-bit integers and
// enumerations as numbers, indented by two blanks; empty when the text
// cannot be written ("marshal error").
std::string PlainRecord(const std::string& json);

template <class T>
class CollectorMessage final : public taskwatch::util::EncodedMessage {
 public:
  CollectorMessage(std::shared_ptr<const T> msg, std::string body, int type, int64_t ts)
      : msg_(std::move(msg)), body_(std::move(body)), type_(type), ts_(ts) {}
  const std::string& Body() const override { return body_; }
  int MessageType() const override { return type_; }
  int64_t TimestampMs() const override { return ts_; }
  std::string PlainJSON() const override {
    schema::JsonOut j(/*plain=*/true);
    msg_->WriteJson(j);
    return PlainRecord(j.out());
  }
  const T& message() const { return *msg_; }

 private:
  std::shared_ptr<const T> msg_;
  std::string body_;
  int type_;
  int64_t ts_;
};

template <class T>
std::expected<std::shared_ptr<const taskwatch::util::EncodedMessage>, ::kelvane::util::Error> Envelope(
    T msg, int64_t timestampMs) {
  auto type = model::DetectMessageType(msg);
  if (!type) return std::unexpected(type.error());
  auto body = model::EncodeMessage(
      {.Version = model::kMessageV3, .Encoding = model::kEncodingZstd05, .Type = *type, .Timestamp = timestampMs},
      msg);
  if (!body) return std::unexpected(body.error());
  return std::make_shared<const CollectorMessage<T>>(std::make_shared<const T>(std::move(msg)), std::move(*body),
                                                     *type, timestampMs);
}

}  // namespace kelvane::taskwatch::checks
