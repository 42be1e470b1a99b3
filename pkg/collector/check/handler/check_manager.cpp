#include <utility>

#include "pkg/collector/check/handler/handler.h"
#include "pkg/collector/check/handler/handler_impl.h"
#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/util/log/log.h"

namespace kelvane::collector::check::handler {

const std::string_view kNotInitialized = "CheckManager not initialized, initialize it using handler.InitCheckManager()";

std::shared_ptr<CheckIdentifier> NewCheckIdentifier(check::ID checkID) {
  return std::make_shared<IDOnlyCheckIdentifier>(std::move(checkID));
}

Config GetCheckManagerConfig(const config::Config& cfg) {
  return Config{.CheckTransactionalityEnabled = cfg.GetBool("check_transactionality_enabled")};
}

Config GetCheckManagerConfig() { return GetCheckManagerConfig(config::Global()); }

// ---- The manager ---------------------------------------------------------------------

CheckManagerImpl::CheckManagerImpl(Config config) : CheckManagerImpl(config, true) {}

CheckManagerImpl::CheckManagerImpl(Config config, bool initialised)
    : config_(config), initialised_(initialised), transactionalFactory_(NewTransactionalCheckHandler) {}

CheckManagerImpl::~CheckManagerImpl() {
  std::map<check::ID, std::shared_ptr<CheckHandler>> handlers;
  {
    util::MutexLock lock(mu_);
    handlers.swap(checkHandlers_);
  }
  for (auto& [id, h] : handlers) h->Stop();
}

bool CheckManagerImpl::Initialised() const {
  util::MutexLock lock(mu_);
  return initialised_;
}

size_t CheckManagerImpl::Size() const {
  util::MutexLock lock(mu_);
  return checkHandlers_.size();
}

void CheckManagerImpl::SetTransactionalFactoryForTest(HandlerFactory factory) {
  util::MutexLock lock(mu_);
  transactionalFactory_ = std::move(factory);
}

std::shared_ptr<CheckHandler> CheckManagerImpl::registerNonTransactionalCheckHandler(
    std::shared_ptr<CheckIdentifier> identifier, integration::Data config, integration::Data initConfig,
    std::shared_ptr<CheckHandler>* replaced) {
  std::shared_ptr<CheckHandler> h =
      MakeNonTransactionalCheckHandler(std::move(identifier), std::move(config), std::move(initConfig));
  std::shared_ptr<CheckHandler>& slot = checkHandlers_[h->ID()];
  *replaced = std::exchange(slot, h);
  return h;
}

std::shared_ptr<CheckHandler> CheckManagerImpl::GetCheckHandler(const check::ID& checkID) {
  util::MutexLock lock(mu_);
  if (!initialised_) {
    log::Error(kNotInitialized);
    return nullptr;
  }
  if (auto it = checkHandlers_.find(checkID); it != checkHandlers_.end()) return it->second;
  log::Debugf("No check handler found for %s. Registering a non-transactional check handler.", checkID);
  std::shared_ptr<CheckHandler> none;
  return registerNonTransactionalCheckHandler(NewCheckIdentifier(checkID), integration::Data(), integration::Data(),
                                              &none);
}

std::shared_ptr<CheckHandler> CheckManagerImpl::RegisterCheckHandler(std::shared_ptr<CheckIdentifier> identifier,
                                                                 integration::Data config,
                                                                 integration::Data initConfig) {
  std::shared_ptr<CheckHandler> h, replaced;
  {
    util::MutexLock lock(mu_);
    if (!initialised_) {
      log::Error(kNotInitialized);
      return nullptr;
    }
    h = registerNonTransactionalCheckHandler(std::move(identifier), std::move(config), std::move(initConfig),
                                             &replaced);
  }
  log::Debugf("Registering Check Handler for: %s", h->ID());
  // A transactional handler replaced here would otherwise run on unseen.
  if (replaced) replaced->Stop();
  return h;
}

std::shared_ptr<CheckHandler> CheckManagerImpl::MakeCheckHandlerTransactional(const check::ID& checkID) {
  if (!config_.CheckTransactionalityEnabled) {
    log::Warnf("Check transaction is disabled, defaulting %s to non-transactional check", checkID);
    return nullptr;
  }
  std::shared_ptr<CheckHandler> replaced, h;
  {
    util::MutexLock lock(mu_);
    auto it = checkHandlers_.find(checkID);
    if (it == checkHandlers_.end()) {
      log::Errorf("No check handler found for %s.", checkID);
      return nullptr;
    }
    replaced = it->second;
    auto [config, initConfig] = replaced->GetConfig();
    // The old handler answers for the check's identity from now on.
    h = transactionalFactory_(replaced, std::move(config), std::move(initConfig));
    it->second = h;
  }
  replaced->Stop();
  return h;
}

void CheckManagerImpl::Stop() {
  std::map<check::ID, std::shared_ptr<CheckHandler>> handlers;
  {
    util::MutexLock lock(mu_);
    log::Debug("Removing all Check Handlers");
    handlers.swap(checkHandlers_);
    initialised_ = false;
  }
  for (auto& [id, h] : handlers) h->Stop();
  if (onStop_) onStop_();
}

// ---- The process-wide manager -----------------------------------------------------

namespace {

util::Mutex g_mu;
std::shared_ptr<CheckManager> g_manager GUARDED_BY(g_mu);
// Whether the next InitCheckManager creates a manager.
bool g_armed GUARDED_BY(g_mu) = true;

std::shared_ptr<CheckManager> NotInitialisedManager() { return std::make_shared<CheckManagerImpl>(Config{}, false); }

}  // namespace

void InitCheckManager() {
  std::shared_ptr<CheckManager> previous;
  util::MutexLock lock(g_mu);
  if (!g_armed) return;
  g_armed = false;
  auto manager = std::make_shared<CheckManagerImpl>(GetCheckManagerConfig());
  manager->SetOnStop([raw = manager.get()] {
    util::MutexLock relock(g_mu);
    if (g_manager.get() == raw) g_armed = true;
  });
  // Declared before the lock: the previous manager stops its handlers
  // unlocked.
  previous = std::exchange(g_manager, std::move(manager));
}

std::shared_ptr<CheckManager> GetCheckManager() {
  util::MutexLock lock(g_mu);
  if (g_manager == nullptr) g_manager = NotInitialisedManager();
  return g_manager;
}

void SetCheckManagerForTest(std::shared_ptr<CheckManager> manager) {
  std::shared_ptr<CheckManager> previous;
  util::MutexLock lock(g_mu);
  g_armed = manager == nullptr;
  previous = std::exchange(g_manager, manager ? std::move(manager) : NotInitialisedManager());
}

}  // namespace kelvane::collector::check::handler
