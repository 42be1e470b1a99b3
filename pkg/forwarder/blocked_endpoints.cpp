#include "pkg/forwarder/blocked_endpoints.h"

#include <algorithm>

#include "pkg/config/config.h"
#include "pkg/util/log/log.h"

namespace kelvane::forwarder {

std::shared_ptr<blockedEndpoints> newBlockedEndpoints(const config::Config& cfg, util::Clock& clock) {
  double backoffFactor = cfg.GetFloat64("forwarder_backoff_factor");
  if (backoffFactor < 2) {
    log::Warnf("Configured forwarder_backoff_factor (%v) is less than 2; 2 will be used", backoffFactor);
    backoffFactor = 2;
  }
  double backoffBase = cfg.GetFloat64("forwarder_backoff_base");
  if (backoffBase <= 0) {
    log::Warnf("Configured forwarder_backoff_base (%v) is not positive; 2 will be used", backoffBase);
    backoffBase = 2;
  }
  double backoffMax = cfg.GetFloat64("forwarder_backoff_max");
  if (backoffMax <= 0) {
    log::Warnf("Configured forwarder_backoff_max (%v) is not positive; 64 seconds will be used", backoffMax);
    backoffMax = 64;
  }
  int64_t recoveryInterval = cfg.GetInt("forwarder_recovery_interval");
  if (recoveryInterval <= 0) {
    log::Warnf("Configured forwarder_recovery_interval (%v) is not positive; %v will be used", recoveryInterval, 2);
    recoveryInterval = 2;
  }
  const bool recoveryReset = cfg.GetBool("forwarder_recovery_reset");
  return std::make_shared<blockedEndpoints>(
      backoff::NewPolicy(backoffFactor, backoffBase, backoffMax, static_cast<int>(recoveryInterval), recoveryReset),
      clock);
}

void blockedEndpoints::close(const std::string& target) {
  util::WriterLock lock(mu_);
  block& b = errorPerEndpoint_[target];
  b.nbError = backoffPolicy.IncError(b.nbError);
  b.until = clock_.Now() + backoffPolicy.GetBackoffDuration(b.nbError);
}

void blockedEndpoints::recover(const std::string& target) {
  util::WriterLock lock(mu_);
  block& b = errorPerEndpoint_[target];
  b.nbError = backoffPolicy.DecError(b.nbError);
  b.until = clock_.Now() + backoffPolicy.GetBackoffDuration(b.nbError);
}

bool blockedEndpoints::isBlock(const std::string& target) const {
  util::ReaderLock lock(mu_);
  auto it = errorPerEndpoint_.find(target);
  return it != errorPerEndpoint_.end() && clock_.Now() < it->second.until;
}

int blockedEndpoints::errorCount(const std::string& target) const {
  util::ReaderLock lock(mu_);
  auto it = errorPerEndpoint_.find(target);
  return it == errorPerEndpoint_.end() ? 0 : it->second.nbError;
}

util::Time blockedEndpoints::blockedUntil(const std::string& target) const {
  util::ReaderLock lock(mu_);
  auto it = errorPerEndpoint_.find(target);
  return it == errorPerEndpoint_.end() ? util::Time{} : it->second.until;
}

}  // namespace kelvane::forwarder
