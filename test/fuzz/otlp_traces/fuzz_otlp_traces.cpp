// spanhub's two OTLP trace roads: the OTLP receiver's conversion of an
// export request (as its gRPC handler gets it) into payloads, and the
// "/open-telemetry" route's decoding and mapping. Any bytes either fail to
// decode or give payloads whose spans all carry meta, one chunk per trace;
// the receiver's own reader of the bytes takes exactly what libprotobuf's
// parse takes.
//
// Input: an encoded ExportTraceServiceRequest.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "pkg/trace/api/opentelemetry.h"
#include "otlppb/trace_service.pb.h"
#include "pkg/trace/api/otlp.h"
#include "pkg/trace/api/otlp/otlp_spans.h"
#include "test/fuzz/driver/fuzz_check.h"

namespace api = kelvane::trace::api;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string wire(reinterpret_cast<const char*>(data), size);
  {
    std::pmr::monotonic_buffer_resource arena;
    api::OTLPTraces t(&arena);
    otlppb::ExportTraceServiceRequest req;
    const bool read = api::DecodeOTLPTraces(wire, t);
    KELVANE_FUZZ_CHECK(read == req.ParseFromString(wire), "the reader %s what libprotobuf %s",
                       read ? "takes" : "refuses", read ? "refuses" : "takes");
  }
  kelvane::util::Chan<std::unique_ptr<api::Payload>> in(1 << 16);
  api::OTLPReceiver r(&in, nullptr);
  if (r.ExportForTest(wire, std::chrono::milliseconds(0))) {
    while (auto p = in.TryRecv()) {
      for (size_t i = 0; i < (*p)->Chunks(); ++i) {
        KELVANE_FUZZ_CHECK((*p)->Chunk(i)->Priority == 1, "chunk priority %d", (*p)->Chunk(i)->Priority);
        for (const auto& s : (*p)->Chunk(i)->Spans) KELVANE_FUZZ_CHECK(s && s->Meta, "a span without meta");
      }
    }
  }
  if (auto traces = api::DecodeOpenTelemetry(wire)) {
    for (const auto& t : *traces) {
      for (const auto& s : t) {
        KELVANE_FUZZ_CHECK(s->Meta && s->Meta->Find("source"), "a span without source");
      }
    }
  }
  return 0;
}
