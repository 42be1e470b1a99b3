// AgentPayload: the tracer payloads of one host with the host's name, its
// environment, the program's version and two rates (message
// "pb.AgentPayload" of "relaypack.proto"). Protobuf only; nothing in the
// program builds or sends one, but peers may.
//
//   pb::AgentPayload p;
//   if (auto err = p.Unmarshal(bytes)) ...
//   std::string wire = p.Marshal();
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/trace/pb/tracer_payload.h"

namespace kelvane::trace::pb {

struct AgentPayload {
  std::string HostName;
  std::string Env;
  std::vector<std::unique_ptr<TracerPayload>> TracerPayloads;
  std::optional<StringMap> Tags;
  std::string AgentVersion;
  double TargetTPS = 0;
  double ErrorTPS = 0;

  // An empty tracer payload entry is written as an empty message.
  size_t Size() const;
  size_t MarshalTo(char* buf) const;
  std::string Marshal() const;
  util::Error Unmarshal(std::string_view in);
  void Reset() { *this = AgentPayload(); }
  std::string String() const;
  void ProtoMessage() const {}
  static DescriptorRef Descriptor();
};

}  // namespace kelvane::trace::pb
