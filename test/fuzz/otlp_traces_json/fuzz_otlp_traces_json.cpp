// spanhub's OTLP/HTTP traces route with JSON bodies ("/v1/traces" as the
// exporters send them, "Content-Type: application/json"), through the same
// receiver call the HTTP server makes. Any text gets a 200, a 503 (the
// queue is full) or a 400 with a reason, and a body nested deeper than the
// bound gets the 400 whatever else it holds.
//
// A walk that recurses per level only ends the process tens of thousands
// of levels down, past the fuzzer's input length (8 KiB): the depth check
// finds a missing bound within it, and the corpus holds bodies of 50,000
// levels for the regression run.
//
// Input: the body.
#include <cstdint>
#include <memory>
#include <string>

#include "pkg/trace/api/otlp.h"
#include "pkg/util/json_depth.h"
#include "test/fuzz/driver/fuzz_check.h"

namespace api = kelvane::trace::api;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kelvane::util::Chan<std::unique_ptr<api::Payload>> out(1 << 10);
  static api::OTLPReceiver receiver(&out, nullptr);
  const std::string body(reinterpret_cast<const char*>(data), size);
  const api::HeaderMap headers{{"Content-Type", {"application/json"}}};
  const api::OTLPHTTPAnswer a = receiver.ServeHTTP(headers, body);
  while (out.TryRecv()) {
  }
  KELVANE_FUZZ_CHECK(a.status == 200 || a.status == 503 || (a.status == 400 && a.body.size() > 1), "status %d: %s",
                     a.status, a.body.c_str());
  KELVANE_FUZZ_CHECK(!kelvane::util::JSONNestedDeeper(body) || a.status == 400, "status %d for a body nested too deep",
                     a.status);
  return 0;
}
