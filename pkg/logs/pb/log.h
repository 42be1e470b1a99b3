// The protobuf log record ("pb.Log" of agent_logs_payload.proto) that the
// protobuf encoder writes for TCP endpoints, with its own wire codec.
//
//   pb::Log l;
//   l.Message = "hi";
//   auto bytes = l.Marshal();         // 0A 02 68 69
//   pb::Log back;
//   if (auto err = back.Unmarshal(*bytes)) { ... }
//
// Unmarshal treats its input as hostile: every length is checked against
// the bytes that are there before anything is kept, unknown fields
// (groups included) are skipped without recursion, and the first problem
// is returned with the decoder's error texts.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/error.h"

namespace kelvane::logs::pb {

class Log {
 public:
  std::string Message;
  std::string Status;
  int64_t Timestamp = 0;
  std::string Hostname;
  std::string Service;
  std::string Source;
  std::vector<std::string> Tags;

  // Exactly Size() bytes.
  [[nodiscard]] std::expected<std::string, util::Error> Marshal() const;
  // Writes the wire form into `buf`; fails when it is shorter than Size().
  [[nodiscard]] std::expected<size_t, util::Error> MarshalTo(std::span<char> buf) const;
  // Appends the wire form to `out`.
  void AppendTo(std::string& out) const;
  size_t Size() const;
  // Replaces the record with the decoded one; on an error the record holds
  // what was read before it.
  util::Error Unmarshal(std::string_view data);
  void Reset() { *this = Log(); }
  // The compact text form: `message:"hi" timestamp:5 tags:"a"`.
  std::string String() const;

  const std::string& GetMessage() const { return Message; }
  const std::string& GetStatus() const { return Status; }
  int64_t GetTimestamp() const { return Timestamp; }
  const std::string& GetHostname() const { return Hostname; }
  const std::string& GetService() const { return Service; }
  const std::string& GetSource() const { return Source; }
  const std::vector<std::string>& GetTags() const { return Tags; }
};

// Appends the wire form of a record made of these values, without building
// the record (the encoder's path).
struct LogView {
  std::string_view Message;
  std::string_view Status;
  int64_t Timestamp = 0;
  std::string_view Hostname;
  std::string_view Service;
  std::string_view Source;
  std::span<const std::string> Tags;

  size_t Size() const;
  void AppendTo(std::string& out) const;
};

}  // namespace kelvane::logs::pb
