// The rates by service handed back to tracers: one rate per (service, env)
// pair, written by the priority sampler every 3 seconds and read by the
// trace receiver for every reply.
//
//   DynamicConfig dc("none");
//   dc.RateByService.SetAll({{{"web", "none"}, 0.5}});
//   dc.RateByService.GetAll();   // {"service:web,env:none": 0.5, "service:web,env:": 0.5}
#pragma once

#include <string>
#include <unordered_map>

#include "pkg/trace/sampler/signature.h"
#include "pkg/util/mutex.h"

namespace kelvane::trace::sampler {

class RateByService {
 public:
  explicit RateByService(std::string defaultEnv) : defaultEnv_(std::move(defaultEnv)) {}

  // Replaces the whole table; rates are clamped into [0, 1], and a pair in
  // the default environment is also stored under the empty environment.
  void SetAll(const std::unordered_map<ServiceSignature, double, ServiceSignatureHash>& rates);
  // A copy of the table (empty before the first SetAll).
  std::unordered_map<std::string, double> GetAll();

 private:
  const std::string defaultEnv_;
  util::SharedMutex mu_;
  std::unordered_map<std::string, double> rates_ GUARDED_BY(mu_);
};

struct DynamicConfig {
  explicit DynamicConfig(std::string defaultEnv) : RateByService(std::move(defaultEnv)) {}
  sampler::RateByService RateByService;
};

}  // namespace kelvane::trace::sampler
