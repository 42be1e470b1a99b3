#include "pkg/fleetward/admission/metrics/metrics.h"

#include <string>
#include <vector>

#include "pkg/telemetry/telemetry.h"

namespace kelvane::admission::metrics {

namespace {

struct Gauges {
  std::shared_ptr<telemetry::Gauge> reconcileSuccess, reconcileErrors, certificateExpiry, mutationAttempts,
      mutationErrors, webhooksReceived, ownerCacheHit, ownerCacheMiss;
};

std::shared_ptr<telemetry::Gauge> Make(const char* name, std::vector<std::string> tags, const char* help) {
  auto g = telemetry::NewGaugeWithOpts(kSubsystem, name, std::move(tags), help,
                                       telemetry::Options{.NoExtraSeparator = true});
  return g ? *g : telemetry::NoOpGauge();
}

const Gauges& All() {
  static const Gauges g{
      Make("reconcile_success", {"controller"}, "Number of reconcile success per controller."),
      Make("reconcile_errors", {"controller"}, "Number of reconcile errors per controller."),
      Make("certificate_expiry", {}, "Time left before the certificate expires in hours."),
      Make("mutation_attempts", {"mutation_type", "injected"},
           "Number of pod mutation attempts by mutation type (agent config, standard tags)."),
      Make("mutation_errors", {"mutation_type", "reason"},
           "Number of mutation failures by mutation type (agent config, standard tags)."),
      Make("webhooks_received", {}, "Number of mutation webhook requests received."),
      Make("owner_cache_hit", {"resource"}, "Number of cache hits while getting pod's owner object."),
      Make("owner_cache_miss", {"resource"}, "Number of cache misses while getting pod's owner object."),
  };
  return g;
}

}  // namespace

std::shared_ptr<telemetry::Gauge> ReconcileSuccess() { return All().reconcileSuccess; }
std::shared_ptr<telemetry::Gauge> ReconcileErrors() { return All().reconcileErrors; }
std::shared_ptr<telemetry::Gauge> CertificateExpiry() { return All().certificateExpiry; }
std::shared_ptr<telemetry::Gauge> MutationAttempts() { return All().mutationAttempts; }
std::shared_ptr<telemetry::Gauge> MutationErrors() { return All().mutationErrors; }
std::shared_ptr<telemetry::Gauge> WebhooksReceived() { return All().webhooksReceived; }
std::shared_ptr<telemetry::Gauge> OwnerCacheHit() { return All().ownerCacheHit; }
std::shared_ptr<telemetry::Gauge> OwnerCacheMiss() { return All().ownerCacheMiss; }

void Register() { (void)All(); }

}  // namespace kelvane::admission::metrics
