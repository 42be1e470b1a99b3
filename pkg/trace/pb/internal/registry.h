// The process-wide registry of the trace schema: full message names
// ("pb.Span", "model.TracePayload") with their schema file, and the gzipped
// file descriptor of every schema file (generated from proto/trace at build
// time by protoc-gen-kelvane). It serves reflection-style lookups
// only; the codecs do not use it.
//
//   auto gz = internal::FileDescriptor("span.proto");          // package pb
//   auto gz2 = internal::FileDescriptor("span.proto", "model");
//   const char* file = internal::MessageFile("pb.TraceChunk"); // "tracer_payload.proto"
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kelvane::trace::pb::internal {

struct DescriptorFile {
  const char* package;
  const char* name;
  const uint8_t* data;
  size_t size;
};

// The gzipped descriptor of a schema file; empty when unknown.
std::span<const uint8_t> FileDescriptor(std::string_view file, std::string_view package = "pb");
// The schema file that declares a full message name; null when unknown.
const char* MessageFile(std::string_view fullName);
// Every registered full message name.
std::vector<std::string_view> MessageNames();

}  // namespace kelvane::trace::pb::internal
