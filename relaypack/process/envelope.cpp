/*
 * Builds the bytes of an agent message: EncodeMessage takes the fixed prefix from EncodeHeader,
 * then appends the body in the encoding the header names. One table ties type numbers, message
 * names and short names together; DetectMessageType searches it by message name, MessageTypeString
 * by number. The functions share no mutable state. Failures come back as errors in the result, so
 * a caller gets a whole envelope or none.
 */
#include "relaypack/process/envelope.h"

#include <array>

#include "pkg/schema/zstd.h"
#include "pkg/util/strfmt.h"

namespace kelvane::relaypack::process {

namespace {

struct TypeEntry {
  MessageType number;
  std::string_view message;
  std::string_view name;  // empty: the number is its text
};

// The message column leaves out the package, because DetectMessageType compares it with what
// follows kPackage. Both lookups stop at the first match, so a number or message belongs in one
// row.
constexpr std::array<TypeEntry, 25> kTypes = {{
    {12, "CollectorProc", "process"},
    {22, "CollectorConnections", "network"},
    {23, "ResCollector", ""},
    {27, "CollectorRealTime", "process-rt"},
    {39, "CollectorContainer", "container"},
    {40, "CollectorContainerRealTime", "container-rt"},
    {41, "CollectorPod", "pod"},
    {42, "CollectorReplicaSet", "replica-set"},
    {43, "CollectorDeployment", "deployment"},
    {44, "CollectorService", "service"},
    {45, "CollectorNode", "node"},
    {46, "CollectorCluster", "cluster"},
    {47, "CollectorJob", "job"},
    {48, "CollectorCronJob", "cron-job"},
    {49, "CollectorDaemonSet", "daemon-set"},
    {50, "CollectorStatefulSet", "stateful-set"},
    {51, "CollectorPersistentVolume", "persistent-volume"},
    {52, "CollectorPersistentVolumeClaim", "persistent-volume-claim"},
    {53, "CollectorProcDiscovery", "process-discovery"},
    {54, "CollectorRole", "role"},
    {55, "CollectorRoleBinding", "role-binding"},
    {56, "CollectorClusterRole", "cluster-role"},
    {57, "CollectorClusterRoleBinding", "cluster-role-binding"},
    {58, "CollectorServiceAccount", "service-account"},
    {80, "CollectorManifest", "manifest"},
}};

constexpr std::string_view kPackage = "zephrel.taskwatch.";

// Writes the low n bytes of v, lowest first: 300 with n = 4 gives 2c 01 00 00. n must not exceed
// 8, or the shift would reach the width of v.
void PutLE(std::string& out, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out += static_cast<char>(v >> (8 * i));
}

}  // namespace

std::string MessageTypeString(MessageType t) {
  for (const auto& e : kTypes) {
    // A row with an empty name does not match, so 23 falls through to the text "23".
    if (e.number == t && !e.name.empty()) return std::string(e.name);
  }
  return std::to_string(t);
}

std::expected<MessageType, util::Error> DetectMessageType(const schema::BodyView& body) {
  if (body && body.full_name.starts_with(kPackage)) {
    const std::string_view name = body.full_name.substr(kPackage.size());
    for (const auto& e : kTypes) {
      if (e.message == name) return e.number;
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
  out.reserve(16);
  out += static_cast<char>(h.Version);
  out += static_cast<char>(h.Encoding);
  out += static_cast<char>(h.Type);
  out += static_cast<char>(h.Reserved);
  // The unsigned cast keeps the bit pattern: an OrgID of -1 is written as ff ff ff ff.
  PutLE(out, static_cast<uint32_t>(h.OrgID), 4);
  PutLE(out, static_cast<uint64_t>(h.Timestamp), 8);
  return out;
}

std::expected<std::string, util::Error> EncodeMessage(const MessageHeader& h, const schema::BodyView& body) {
  auto header = EncodeHeader(h);
  if (!header) {
    return std::unexpected(util::Error(util::Sprintf("could not encode header: %s", header.error().message())));
  }
  // An absent body stops here, before its marshal or json is called. DetectMessageType has no
  // value for it, so error() may be read.
  if (!body) return std::unexpected(DetectMessageType(body).error());
  std::string out = std::move(*header);
  switch (h.Encoding) {
    case kEncodingProtobuf:
      out += body.marshal(body.msg);
      return out;
    case kEncodingJSON:
      out += body.json(body.msg);
      return out;
    case kEncodingZstd05:
      schema::AppendZstd05Frame(out, body.marshal(body.msg));
      return out;
    case kEncodingZstd:
      // On failure the string that already holds the header is dropped and the error alone goes
      // back.
      if (auto err = schema::AppendZstdCompressed(out, body.marshal(body.msg), kZstdLevel)) {
        return std::unexpected(err);
      }
      return out;
    default:
      return std::unexpected(util::Error(util::Sprintf("unknown message encoding: %d", h.Encoding)));
  }
}

}  // namespace kelvane::relaypack::process
