// The trace statistics records: a StatsPayload holds ClientStatsPayload
// records, which hold ClientStatsBucket records, which hold
// ClientGroupedStats records (counts and latency sketches of one group of
// spans). Lists hold the nested records by value. Each record has the
// msgpack codec statistics travel in (keys are the field names, every
// field written in order) and the protobuf codec of "stats.proto".
//
//   pb::ClientStatsPayload in;
//   msgp::StreamReader r(source);
//   if (auto err = in.DecodeMsg(r)) ...      // errors come back unchanged
//   pb::StatsPayload out;
//   msgp::StreamWriter w(sink);
//   if (auto err = out.EncodeMsg(w)) ...
//
// The sketch fields (OkSummary, ErrorSummary) are opaque bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/trace/pb/msgp.h"
#include "pkg/trace/pb/span.h"
#include "pkg/util/msgp/stream.h"

namespace kelvane::trace::pb {

// The operations every statistics record has.
#define KELVANE_TRACE_STATS_RECORD(T)                                             \
  util::Error EncodeMsg(msgp::StreamWriter& w) const;                             \
  void MarshalMsg(std::string& out) const;                                        \
  util::Error DecodeMsg(msgp::StreamReader& r);                                   \
  std::expected<std::string_view, util::Error> UnmarshalMsg(std::string_view in); \
  size_t Msgsize() const;                                                         \
  size_t Size() const;                                                            \
  size_t MarshalTo(char* buf) const;                                              \
  std::string Marshal() const;                                                    \
  util::Error Unmarshal(std::string_view in);                                     \
  void Reset() { *this = T(); }                                                   \
  std::string String() const;                                                     \
  void ProtoMessage() const {}                                                    \
  static DescriptorRef Descriptor();                                              \
  friend bool operator==(const T&, const T&) = default;

struct ClientGroupedStats {
  std::string Service;
  std::string Name;
  std::string Resource;
  uint32_t HTTPStatusCode = 0;
  std::string Type;
  std::string DBType;
  uint64_t Hits = 0;
  uint64_t Errors = 0;
  uint64_t Duration = 0;
  std::string OkSummary;  // bytes
  std::string ErrorSummary;
  bool Synthetics = false;
  uint64_t TopLevelHits = 0;

  KELVANE_TRACE_STATS_RECORD(ClientGroupedStats)
};

struct ClientStatsBucket {
  uint64_t Start = 0;
  uint64_t Duration = 0;
  std::vector<ClientGroupedStats> Stats;
  int64_t AgentTimeShift = 0;

  KELVANE_TRACE_STATS_RECORD(ClientStatsBucket)
};

struct ClientStatsPayload {
  std::string Hostname;
  std::string Env;
  std::string Version;
  std::vector<ClientStatsBucket> Stats;
  std::string Lang;
  std::string TracerVersion;
  std::string RuntimeID;
  uint64_t Sequence = 0;
  std::string AgentAggregation;
  std::string Service;
  std::string ContainerID;
  std::vector<std::string> Tags;

  KELVANE_TRACE_STATS_RECORD(ClientStatsPayload)
};

struct StatsPayload {
  std::string AgentHostname;
  std::string AgentEnv;
  std::vector<ClientStatsPayload> Stats;
  std::string AgentVersion;
  bool ClientComputed = false;

  KELVANE_TRACE_STATS_RECORD(StatsPayload)
};

#undef KELVANE_TRACE_STATS_RECORD

// The length of the whole field that begins at the front of `in` (its key
// included), for stepping over fields a decoder does not know. Groups are
// walked with a depth count, never by recursion.
std::expected<size_t, util::Error> SkipStats(std::string_view in);

}  // namespace kelvane::trace::pb
