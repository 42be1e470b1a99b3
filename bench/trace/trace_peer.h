// libprotobuf's generated code for the product trace payload, behind a
// small interface so that no protobuf header reaches the benchmark file.
//
//   auto peer = trace_peer::Build(traces, spansPerTrace);
//   std::string bytes = trace_peer::Serialize(*peer);
#pragma once

#include <memory>
#include <string>

#include "pkg/trace/pb/trace.h"

namespace kelvane::bench::trace_peer {

struct Payload;
struct PayloadDeleter {
  void operator()(Payload* p) const;
};

// The generated message holding the same traces.
std::unique_ptr<Payload, PayloadDeleter> Build(const trace::pb::Traces& traces);
std::string Serialize(const Payload& p);

}  // namespace kelvane::bench::trace_peer
