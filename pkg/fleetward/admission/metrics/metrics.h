// The gauges of the admission webhooks, all under "admission_webhooks_".
// The agent registers them at start; nothing in it sets them.
//
//   admission::metrics::Register();
//   admission::metrics::ReconcileSuccess()->Set(1, {"secrets"});
#pragma once

#include <memory>

namespace kelvane::telemetry {
class Gauge;
}

namespace kelvane::admission::metrics {

inline constexpr const char* kSubsystem = "admission_webhooks";

std::shared_ptr<telemetry::Gauge> ReconcileSuccess();
std::shared_ptr<telemetry::Gauge> ReconcileErrors();
std::shared_ptr<telemetry::Gauge> CertificateExpiry();
std::shared_ptr<telemetry::Gauge> MutationAttempts();
std::shared_ptr<telemetry::Gauge> MutationErrors();
std::shared_ptr<telemetry::Gauge> WebhooksReceived();
std::shared_ptr<telemetry::Gauge> OwnerCacheHit();
std::shared_ptr<telemetry::Gauge> OwnerCacheMiss();

// Registers the eight gauges (once per process).
void Register();

}  // namespace kelvane::admission::metrics
