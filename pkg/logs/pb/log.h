// The protobuf log record ("pb.Log" of proto/agent_logs_payload.proto) that
// the protobuf encoder writes for TCP endpoints. The record is a generated
// class (agent_logs_payload.kv.h); the encoder's path writes a LogView.
//
//   pb::Log l;
//   l.Message = "hi";
//   std::string bytes = l.Marshal();  // 0A 02 68 69
//   pb::Log back;
//   if (auto err = back.Unmarshal(bytes)) { ... }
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

#include "agent_logs_payload.kv.h"
#include "pkg/util/error.h"

namespace kelvane::logs::pb {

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
