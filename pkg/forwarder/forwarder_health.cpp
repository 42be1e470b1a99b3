#include "pkg/forwarder/forwarder_health.h"

#include <tuple>

#include <re2/re2.h>

#include "pkg/config/endpoints.h"
#include "pkg/expvar/expvar.h"
#include "pkg/forwarder/forwarder_expvars.h"
#include "pkg/util/http/http.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"
#include "pkg/version/version.h"

namespace kelvane::forwarder {

namespace {

constexpr const char* kValidateRoute = "/api/v1/validate";

const RE2& publicIntakeDomain() {
  // Region ("us"/"eu", a digit, a dot), then the public site domain, any
  // character and lower-case letters; anchored at the end only.
  static const RE2 re("(((us|eu)[0-9]\\.)?kelvane.[a-z]+)$");
  return re;
}

bool isFakeKey(const std::string& key) {
  return key.size() == 32 && key.find_first_not_of('0') == std::string::npos;
}

}  // namespace

std::string HideAPIKey(const std::string& key) {
  if (key.size() <= 5) return std::string(key.size(), '*');
  return std::string(27, '*') + key.substr(key.size() - 5);
}

forwarderHealth::forwarderHealth(ResolverMap resolvers, bool disable, util::Duration interval, util::Clock& clock)
    : domainResolvers_(std::move(resolvers)),
      disableAPIKeyChecking_(disable),
      validationInterval_(interval),
      clock_(clock) {
  GetForwarderCounters();
}

forwarderHealth::~forwarderHealth() { Stop(); }

void forwarderHealth::init() {
  keysPerAPIEndpoint.clear();
  computeDomainsURL();
  int64_t keys = 0;
  for (const auto& [_, r] : domainResolvers_) keys += static_cast<int64_t>(r->GetAPIKeys().size());
  timeout = std::chrono::seconds(10);
  if (keys > 0) timeout = util::Duration(timeout.count() / keys);
}

void forwarderHealth::computeDomainsURL() {
  for (const auto& [domain, r] : domainResolvers_) {
    std::string matched;
    std::string apiDomain = domain;
    if (RE2::PartialMatch(domain, publicIntakeDomain(), &matched)) apiDomain = kAPIHostPrefix + matched;
    auto& keys = keysPerAPIEndpoint[apiDomain];
    for (const auto& k : r->GetAPIKeys()) keys.push_back(k);
  }
}

void forwarderHealth::Start() {
  if (disableAPIKeyChecking_ || started_) return;
  started_ = true;
  health_ = health::RegisterReadiness("forwarder");
  init();
  std::tie(stopCtx_, cancelStop_) = util::WithCancel(util::Background());
  {
    util::MutexLock lock(mu_);
    ending_ = false;
    ended_ = false;
  }
  // The first pass runs at once (in real time: the catalog's heartbeats
  // are real too); the next ones every validation interval of clock_.
  first_ = util::Timers().After(util::RealClock(), util::Duration::zero(), [this] { firstPass(); });
}

void forwarderHealth::Stop() {
  if (disableAPIKeyChecking_ || !started_) return;
  started_ = false;
  if (health_) (void)health_.Deregister();  // registered by Start: cannot be unknown
  {
    util::MutexLock lock(mu_);
    ending_ = true;
  }
  cancelStop_();  // a validation in flight ends now
  first_.Stop();  // waits for a first pass in progress
  end();
}

void forwarderHealth::firstPass() {
  log::Debugf("Waiting for APIkey validity to be confirmed.");
  if (!hasValidAPIKey()) {
    log::Errorf("No valid api key found, reporting the forwarder as unhealthy.");
    end();
    return;
  }
  util::MutexLock lock(mu_);
  if (ending_) return;
  // Reads the heartbeats often enough that the catalog never finds the
  // queue full while the forwarder is healthy.
  heartbeats_ = util::Timers().Every(util::RealClock(), util::Duration::zero(), kHeartbeatReadInterval, [this] {
    while (health_.C()->TryRecv()) {
    }
  });
  validation_ = util::Timers().Every(clock_, validationInterval_, [this] {
    if (!hasValidAPIKey()) {
      log::Errorf("No valid api key found, reporting the forwarder as unhealthy.");
      end();
    }
  });
}

void forwarderHealth::end() {
  util::TimerTask heartbeats, validation;
  {
    util::MutexLock lock(mu_);
    ending_ = true;
    heartbeats = std::move(heartbeats_);
    validation = std::move(validation_);
  }
  heartbeats.Stop();
  validation.Stop();  // from inside its own call: returns at once
  util::MutexLock lock(mu_);
  ended_ = true;
}

bool forwarderHealth::LoopEnded() const {
  util::MutexLock lock(mu_);
  return ended_;
}

void forwarderHealth::setAPIKeyStatus(const std::string& apiKey, const std::string&, const char* status) {
  const std::string tail = apiKey.size() > 5 ? apiKey.substr(apiKey.size() - 5) : apiKey;
  GetForwarderCounters().APIKeyStatus->Set(util::Sprintf("API key ending with %s", tail),
                                           std::make_shared<expvar::String>(status));
}

std::expected<bool, util::Error> forwarderHealth::validateAPIKey(const std::string& apiKey, const std::string& domain) {
  if (isFakeKey(apiKey)) {
    setAPIKeyStatus(apiKey, domain, kAPIKeyFake);
    return true;
  }
  // The receiver expects the key in the query; it never reaches a log line
  // unmasked (errors below name only the masked URL).
  const std::string url = util::Sprintf("%s%s?api_key=%s", domain, kValidateRoute, apiKey);
  http::Client client(http::CreateHTTPTransport(), timeout);
  http::Request req;
  req.method = "GET";
  req.url = url;
  req.ctx = stopCtx_;
  req.headers = {{"User-Agent", util::Sprintf("zephrel-agent/%s", version::StampedVersionOrDefault(version::BuildVersion))}};
  auto resp = client.Do(req);
  if (!resp) {
    setAPIKeyStatus(apiKey, domain, kAPIKeyStatusUnknown);
    std::string msg = resp.error().message();
    // An empty key is found everywhere: nothing to mask then. The search
    // goes on after each mask, which may itself end like the key.
    const std::string masked = HideAPIKey(apiKey);
    for (size_t pos = 0; !apiKey.empty() && (pos = msg.find(apiKey, pos)) != std::string::npos; pos += masked.size()) {
      msg.replace(pos, apiKey.size(), masked);
    }
    return std::unexpected(util::Error(msg));
  }
  if (resp->status == 200) {
    setAPIKeyStatus(apiKey, domain, kAPIKeyValid);
    return true;
  }
  if (resp->status == 403) {
    setAPIKeyStatus(apiKey, domain, kAPIKeyInvalid);
    return false;
  }
  setAPIKeyStatus(apiKey, domain, kAPIKeyStatusUnknown);
  return std::unexpected(
      util::Errorf("Unexpected response code from the apikey validation endpoint: %v", resp->status));
}

bool forwarderHealth::hasValidAPIKey() {
  bool validKey = false;
  bool apiError = false;
  for (const auto& [domain, keys] : keysPerAPIEndpoint) {
    for (const auto& key : keys) {
      auto valid = validateAPIKey(key, domain);
      if (!valid) {
        log::Debugf("%v", valid.error());
        apiError = true;
      } else if (*valid) {
        log::Debugf("api_key '%s' for domain %s is valid", HideAPIKey(key), domain);
        validKey = true;
      } else {
        log::Warnf("api_key '%s' for domain %s is invalid", HideAPIKey(key), domain);
      }
    }
  }
  // An error means the validation could not conclude: assume the
  // forwarder can deliver.
  return apiError || validKey;
}

}  // namespace kelvane::forwarder
