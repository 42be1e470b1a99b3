// The trace intake's request decoding, apart from the network: a body of
// any route version and media type becomes a tracer payload or an error,
// with the meta hook run over what it decoded; the Content-Type and
// X-Kelvane-Trace-Count header values are read as the receiver reads them.
// A decoded payload must survive its msgpack and protobuf round trips.
//
// Input: one byte choosing the route (version and media type) or the
// header, then the body or header value.
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/trace/api/decode.h"
#include "pkg/trace/pb/span.h"
#include "test/fuzz/driver/fuzz_check.h"
#include "test/fuzz/driver/quiet_log.h"
#include "test/fuzz/driver/trace_compare.h"

namespace api = kelvane::trace::api;
namespace tpb = kelvane::trace::pb;
namespace info = kelvane::trace::info;
namespace util = kelvane::util;

namespace {

struct Route {
  const char* version;
  const char* mediaType;
};

constexpr Route kRoutes[] = {
    {"v0.1", "application/json"},    {"v0.2", "application/json"},    {"v0.3", "application/msgpack"},
    {"v0.4", "application/msgpack"}, {"v0.4", "text/json"},           {"v0.4", "application/x-unknown"},
    {"v0.5", "application/msgpack"}, {"v0.6", "application/msgpack"},
};
constexpr size_t kRouteCount = sizeof(kRoutes) / sizeof(kRoutes[0]);

void CheckPayload(const tpb::TracerPayload& p) {
  std::string msg;
  p.MarshalMsg(msg);
  KELVANE_FUZZ_CHECK(msg.size() <= p.Msgsize(), "Msgsize() %zu below the encoding's %zu bytes", p.Msgsize(),
                     msg.size());
  tpb::TracerPayload back;
  auto rest = back.UnmarshalMsg(msg);
  KELVANE_FUZZ_CHECK(rest && rest->empty(), "a decoded payload's msgpack does not read back");
  KELVANE_FUZZ_CHECK(kelvane::fuzz::Same(p, back), "the msgpack round trip changed the payload");

  const std::string wire = p.Marshal();
  KELVANE_FUZZ_CHECK(wire.size() == p.Size(), "Size() %zu, encoding %zu bytes", p.Size(), wire.size());
  tpb::TracerPayload fromWire;
  util::Error err = fromWire.Unmarshal(wire);
  KELVANE_FUZZ_CHECK(!err, "a decoded payload's protobuf does not read back: %s", err.message().c_str());
  KELVANE_FUZZ_CHECK(fromWire.Marshal() == wire, "the protobuf re-encoding is not stable");
}

void Body(const Route& route, std::string_view body) {
  info::Tags tags;
  tags.Lang = "python";
  tags.TracerVersion = "1.0";
  auto d = api::decodeTracerPayload(route.version, route.mediaType, body, tags, "container-1");
  if (!d) {
    // Every decoding error has an answer for the client.
    const api::ErrorReply reply = api::httpDecodingError(d.error());
    KELVANE_FUZZ_CHECK(reply.status == 400 || reply.status == 408 || reply.status == 413, "status %d", reply.status);
    return;
  }
  KELVANE_FUZZ_CHECK(d->payload != nullptr, "a decoded body without a payload");
  (void)tpb::DropEmpty(*d->payload);
  if (!d->metaHookRan) api::runMetaHook(d->payload->Chunks);
  CheckPayload(*d->payload);
}

void Headers(std::string_view value) {
  const std::string media = api::getMediaType(value);
  KELVANE_FUZZ_CHECK(media.find('/') != std::string::npos, "media type %s has no '/'", media.c_str());
  for (unsigned char c : media) {
    KELVANE_FUZZ_CHECK(c != ';' && !std::isupper(c), "media type %s not reduced", media.c_str());
  }
  const std::string text(value);
  (void)api::traceCount(&text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kelvane::fuzz::QuietLogs();
  // A meta hook like the card filter's: it rewrites some values, so decoders
  // that run it and the intake's own pass are both exercised.
  tpb::SetMetaHook([](std::string_view key, std::string_view value) {
    if (key == "card") return std::string("?");
    return std::string(value);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t pick = data[0] % (kRouteCount + 1);
  if (pick == kRouteCount) {
    Headers(body);
  } else {
    Body(kRoutes[pick], body);
  }
  return 0;
}
