/*
 * Looks up message names and file descriptors in tables fixed at build time. The .inc arrays
 * supply the descriptor bytes, kMessages ties full message names to file names, and nothing here
 * changes at run time, so lookups need no lock.
 */
#include "pkg/trace/pb/internal/registry.h"

namespace kelvane::trace::pb::internal {

namespace {

// Generated at build time from proto/trace (kelvane_proto_descriptors).
#include "descriptors_model.inc"
#include "descriptors_pb.inc"

struct MessageEntry {
  std::string_view name;
  std::string_view file;
};

constexpr MessageEntry kMessages[] = {
    {"pb.Span", "span.proto"},
    {"pb.TraceChunk", "tracer_payload.proto"},
    {"pb.TracerPayload", "tracer_payload.proto"},
    {"pb.AgentPayload", "relaypack.proto"},
    {"pb.TargetTPS", "remote_rates.proto"},
    {"pb.APMSampling", "remote_rates.proto"},
    {"pb.StatsPayload", "stats.proto"},
    {"pb.ClientStatsPayload", "stats.proto"},
    {"pb.ClientStatsBucket", "stats.proto"},
    {"pb.ClientGroupedStats", "stats.proto"},
    {"model.Span", "span.proto"},
    {"model.APITrace", "trace.proto"},
    {"model.TracePayload", "trace_payload.proto"},
};

}  // namespace

// Matches the package as well as the file, since both pb and model have a span.proto; a pair found
// in neither table gives an empty span.
std::span<const uint8_t> FileDescriptor(std::string_view file, std::string_view package) {
  for (const auto& table : {std::span<const DescriptorFile>(kDescriptorFiles_pb),
                            std::span<const DescriptorFile>(kDescriptorFiles_model)}) {
    for (const DescriptorFile& f : table) {
      if (f.name == file && f.package == package) return {f.data, f.size};
    }
  }
  return {};
}

// The result is a C string only because the table is filled from literals, which end in a zero
// byte.
const char* MessageFile(std::string_view fullName) {
  for (const MessageEntry& m : kMessages) {
    if (m.name == fullName) return m.file.data();
  }
  return nullptr;
}

std::vector<std::string_view> MessageNames() {
  std::vector<std::string_view> out;
  for (const MessageEntry& m : kMessages) out.push_back(m.name);
  return out;
}

}  // namespace kelvane::trace::pb::internal
