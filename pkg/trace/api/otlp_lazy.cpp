// spanhub's side of the OTLP receiver and of "/open-telemetry": both are in
// spanhub's gRPC module (pkg/trace/api/otlp), made or called through its
// entries, loaded at the first use.
#include <utility>

#include "pkg/trace/api/opentelemetry.h"
#include "pkg/trace/api/otlp.h"
#include "pkg/util/grpcmod/grpcmod.h"
#include "pkg/util/log/log.h"

// The module's entries (pkg/trace/api/otlp); null unless this program links
// them.
extern "C" [[gnu::weak]] std::unique_ptr<kelvane::trace::api::OTLPReceiver::Backend> kelvane_grpcmod_otlp_receiver_new(
    kelvane::util::Chan<std::unique_ptr<kelvane::trace::api::Payload>>* out, const kelvane::trace::config::OTLP& cfg,
    kelvane::trace::api::OTLPReceiver::ContainerTagsFunc containerTags);
extern "C" [[gnu::weak]] std::expected<kelvane::trace::pb::Traces, kelvane::util::Error>
kelvane_grpcmod_decode_open_telemetry(std::string_view body);

namespace kelvane::trace::api {

// A null cfg leaves cfg_ at its defaults. The channel is only pointed to, so it must outlive the
// receiver.
OTLPReceiver::OTLPReceiver(util::Chan<std::unique_ptr<Payload>>* out, const config::OTLP* cfg) : out_(out) {
  if (cfg) cfg_ = *cfg;
}

// Stop keeps backend_, so after an explicit Stop the backend is stopped a second time here and
// must accept that.
OTLPReceiver::~OTLPReceiver() { Stop(); }

// Creates the backend once, under the lock. A failed load is remembered in failed_ and returned to
// later callers without another try.
std::expected<OTLPReceiver::Backend*, util::Error> OTLPReceiver::Get() {
  util::MutexLock lock(mu_);
  if (backend_) return backend_.get();
  if (failed_) return std::unexpected(*failed_);
  auto make = grpcmod::Entry("kelvane_grpcmod_otlp_receiver_new", &kelvane_grpcmod_otlp_receiver_new);
  if (!make) {
    failed_ = make.error();
    return std::unexpected(make.error());
  }
  // Config and container tags are handed over only here; later changes to them do not reach the
  // backend.
  backend_ = (*make)(out_, cfg_, containerTags_);
  return backend_.get();
}

void OTLPReceiver::Start() {
  // Port 0 means no gRPC server, and the module is not loaded for it. ServeHTTP can still load it
  // later.
  if (cfg_.GRPCPort == 0) return;
  auto b = Get();
  if (!b) {
    (void)log::Criticalf("Error starting OpenTelemetry gRPC server: %v", b.error());
    return;
  }
  (*b)->Start();
}

void OTLPReceiver::Stop() {
  Backend* b = nullptr;
  {
    // The lock covers only the read of the pointer, so GRPCPort and Get are not held up while the
    // backend stops.
    util::MutexLock lock(mu_);
    b = backend_.get();
  }
  if (b) b->Stop();
}

int OTLPReceiver::GRPCPort() const {
  util::MutexLock lock(mu_);
  return backend_ ? backend_->GRPCPort() : 0;
}

// Call it before Start or the first request, as Get passes the function on just once.
void OTLPReceiver::SetContainerTags(ContainerTagsFunc f) { containerTags_ = std::move(f); }

OTLPHTTPAnswer OTLPReceiver::ServeHTTP(const HeaderMap& headers, std::string body) {
  auto b = Get();
  if (!b) return OTLPHTTPAnswer{503, b.error().message() + "\n"};
  return (*b)->ServeHTTP(headers, std::move(body));
}

bool OTLPReceiver::ExportForTest(const std::string& wire, std::chrono::milliseconds budget) {
  auto b = Get();
  return b && (*b)->ExportForTest(wire, budget);
}

std::expected<pb::Traces, util::Error> DecodeOpenTelemetry(std::string_view body) {
  auto decode = grpcmod::Entry("kelvane_grpcmod_decode_open_telemetry", &kelvane_grpcmod_decode_open_telemetry);
  if (!decode) return std::unexpected(decode.error());
  return (*decode)(body);
}

// Resolves the decoder without running it, so a caller learns of a load error before it has a
// body.
util::Error LoadOpenTelemetryDecoder() {
  auto decode = grpcmod::Entry("kelvane_grpcmod_decode_open_telemetry", &kelvane_grpcmod_decode_open_telemetry);
  return decode ? util::Error{} : decode.error();
}

}  // namespace kelvane::trace::api
