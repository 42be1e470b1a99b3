// Remote sampling targets: per service and environment, the traces per
// second to keep ("pb.TargetTPS" and "pb.APMSampling" of
// "remote_rates.proto"). Target files carry one APMSampling in msgpack,
// keyed by the field names with their capitals ("TargetTps", "Service",
// "Env", "Value").
//
//   pb::APMSampling s;
//   auto rest = s.UnmarshalMsg(file);   // errors carry "TargetTps/0/Value"
//   for (const pb::TargetTPS& t : s.TargetTps) use(t.Service, t.Env, t.Value);
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/trace/pb/msgp.h"
#include "pkg/trace/pb/span.h"
#include "pkg/util/msgp/stream.h"

namespace kelvane::trace::pb {

struct TargetTPS {
  std::string Service;
  std::string Env;
  double Value = 0;

  util::Error EncodeMsg(msgp::StreamWriter& w) const;
  void MarshalMsg(std::string& out) const;
  util::Error DecodeMsg(msgp::StreamReader& r);
  std::expected<std::string_view, util::Error> UnmarshalMsg(std::string_view in);
  size_t Msgsize() const { return 38 + Service.size() + Env.size(); }

  size_t Size() const;
  size_t MarshalTo(char* buf) const;
  std::string Marshal() const;
  util::Error Unmarshal(std::string_view in);
  void Reset() { *this = TargetTPS(); }
  std::string String() const;
  void ProtoMessage() const {}
  static DescriptorRef Descriptor();

  friend bool operator==(const TargetTPS&, const TargetTPS&) = default;
};

struct APMSampling {
  std::vector<TargetTPS> TargetTps;

  util::Error EncodeMsg(msgp::StreamWriter& w) const;
  void MarshalMsg(std::string& out) const;
  util::Error DecodeMsg(msgp::StreamReader& r);
  std::expected<std::string_view, util::Error> UnmarshalMsg(std::string_view in);
  size_t Msgsize() const;

  size_t Size() const;
  size_t MarshalTo(char* buf) const;
  std::string Marshal() const;
  util::Error Unmarshal(std::string_view in);
  void Reset() { *this = APMSampling(); }
  std::string String() const;
  void ProtoMessage() const {}
  static DescriptorRef Descriptor();
};

}  // namespace kelvane::trace::pb
