// The forwarder's health checker: at start and on every validation
// interval it asks the intake whether the configured API keys are valid.
// While at least one key is valid (or no answer was obtained) it keeps
// taking the forwarder's readiness heartbeats; once no key is valid it
// stops for good and the forwarder is reported not ready.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/config/resolver/resolver.h"
#include "pkg/forwarder/forwarder.h"
#include "pkg/status/health/health.h"
#include "pkg/util/chan.h"
#include "pkg/util/clock.h"
#include "pkg/util/context.h"
#include "pkg/util/duration.h"
#include "pkg/util/error.h"
#include "pkg/util/mutex.h"
#include "pkg/util/timer_service.h"

namespace kelvane::forwarder {

// The four key statuses filed under "APIKeyStatus".
inline constexpr const char* kAPIKeyValid = "API Key valid";
inline constexpr const char* kAPIKeyInvalid = "API Key invalid";
inline constexpr const char* kAPIKeyStatusUnknown = "Unable to validate API Key";
inline constexpr const char* kAPIKeyFake = "Fake API Key that skips validation";

// "https://api." + the matched public intake domain.
inline constexpr const char* kAPIHostPrefix = "https://api.";

class forwarderHealth {
 public:
  forwarderHealth(ResolverMap domainResolvers, bool disableAPIKeyChecking, util::Duration validationInterval,
                  util::Clock& clock = util::RealClock());
  ~forwarderHealth();
  forwarderHealth(const forwarderHealth&) = delete;
  forwarderHealth& operator=(const forwarderHealth&) = delete;

  // Registers "forwarder" for readiness and schedules the checks on the
  // shared timer service; returns at once. Nothing when API-key checking
  // is disabled.
  void Start();
  // Deregisters and ends the checks, waiting for one in progress.
  void Stop();

  // One validation pass over every key.
  bool hasValidAPIKey();
  // Whether one key is valid against one validation base URL, or the error
  // when the validation could not conclude.
  [[nodiscard]] std::expected<bool, util::Error> validateAPIKey(const std::string& apiKey, const std::string& domain);
  void setAPIKeyStatus(const std::string& apiKey, const std::string& domain, const char* status);

  // Fills keysPerAPIEndpoint from the resolvers.
  void computeDomainsURL();
  void init();

  // Validation base URL -> keys validated there.
  std::map<std::string, std::vector<std::string>, std::less<>> keysPerAPIEndpoint;
  util::Duration timeout = std::chrono::seconds(10);
  // Tests: the handle in the readiness catalog, and whether the loop has
  // ended (no valid key, or Stop).
  const health::Handle& HealthHandle() const { return health_; }
  bool LoopEnded() const EXCLUDES(mu_);

 private:
  // How often the readiness heartbeats are taken (the catalog sends one
  // every 15 s into a queue of two).
  static constexpr util::Duration kHeartbeatReadInterval = std::chrono::seconds(5);

  // The validation at start; on success, schedules the heartbeats and the
  // periodic validations.
  void firstPass() EXCLUDES(mu_);
  // Stops taking heartbeats and validating (the forwarder turns not ready).
  void end() EXCLUDES(mu_);

  health::Handle health_;
  ResolverMap domainResolvers_;
  bool disableAPIKeyChecking_;
  util::Duration validationInterval_;
  util::Clock& clock_;
  bool started_ = false;  // by the owner's Start and Stop
  util::TimerTask first_;
  // Ended by Stop: a validation request in flight ends with it instead of
  // holding the stop for its whole time limit.
  util::Context stopCtx_ = util::Background();
  util::CancelFunc cancelStop_ = [] {};
  mutable util::Mutex mu_;
  bool ending_ GUARDED_BY(mu_) = false;
  bool ended_ GUARDED_BY(mu_) = false;
  util::TimerTask heartbeats_ GUARDED_BY(mu_);
  util::TimerTask validation_ GUARDED_BY(mu_);
};

// The key with only its last five characters readable, as the log
// scrubber writes API keys.
std::string HideAPIKey(const std::string& key);

}  // namespace kelvane::forwarder
