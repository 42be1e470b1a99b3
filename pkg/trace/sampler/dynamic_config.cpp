/*
 * Swaps in a whole new rate table under the writer lock, so GetAll copies either the old one or
 * the new one.
 */
#include "pkg/trace/sampler/dynamic_config.h"

#include <algorithm>

namespace kelvane::trace::sampler {

void RateByService::SetAll(const std::unordered_map<ServiceSignature, double, ServiceSignatureHash>& rates) {
  util::WriterLock lock(mu_);
  // Without this, pairs absent from the new rates would keep their old ones.
  rates_.clear();
  for (const auto& [key, rate] : rates) {
    const double r = std::clamp(rate, 0.0, 1.0);
    rates_[key.String()] = r;
    if (key.Env == defaultEnv_) rates_[ServiceSignature{key.Name, ""}.String()] = r;
  }
}

std::unordered_map<std::string, double> RateByService::GetAll() {
  util::ReaderLock lock(mu_);
  return rates_;
}

}  // namespace kelvane::trace::sampler
