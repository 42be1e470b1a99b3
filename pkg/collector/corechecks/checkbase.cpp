#include "pkg/collector/corechecks/checkbase.h"

#include <map>

#include "pkg/aggregator/sender.h"
#include "pkg/collector/loaders/loaders.h"
#include "pkg/config/keys.h"
#include "pkg/telemetry/utils/utils.h"

namespace kelvane::collector::corechecks {

namespace {

util::Error SenderError(const check::ID& id, const util::Error& err) {
  return log::Errorf("failed to retrieve a sender for check %s: %s", id, err);
}

}  // namespace

CheckBase::CheckBase(std::string name) : CheckBase(std::move(name), kDefaultCheckInterval) {}

CheckBase::CheckBase(std::string name, util::Duration interval)
    : checkName_(std::move(name)), checkID_(checkName_), checkInterval_(interval) {
  telemetry_ = utils::IsCheckEnabled(config::Global(), checkName_);
}

check::ID CheckBase::ID() const {
  std::lock_guard lk(mu_);
  return checkID_;
}

util::Duration CheckBase::Interval() const {
  std::lock_guard lk(mu_);
  return checkInterval_;
}

std::string CheckBase::ConfigSource() const {
  std::lock_guard lk(mu_);
  return source_;
}

void CheckBase::BuildID(const integration::Data& instance, const integration::Data& initConfig) {
  auto id = check::BuildID(checkName_, instance, initConfig);
  std::lock_guard lk(mu_);
  checkID_ = std::move(id);
}

void CheckBase::Cancel() { CommonCancel(); }

void CheckBase::CommonCancel() { aggregator::DestroySender(ID()); }

util::Error CheckBase::Configure(const integration::Data& instance, const integration::Data& initConfig,
                                 const std::string& source) {
  const check::ID id = ID();
  auto global = integration::ParseCommonGlobalConfig(initConfig);
  if (!global) return log::Errorf("invalid init_config section for check %s: %s", id, global.error());
  if (!global->Service.empty()) {
    auto s = aggregator::GetSender(id);
    if (!s) return SenderError(id, s.error());
    (*s)->SetCheckService(global->Service);
  }
  if (auto err = CommonConfigure(instance, source)) return err;
  auto s = aggregator::GetSender(id);
  if (!s) return SenderError(id, s.error());
  (*s)->FinalizeCheckServiceTag();
  return {};
}

util::Error CheckBase::CommonConfigure(const integration::Data& instance, const std::string& source) {
  const check::ID id = ID();
  auto common = integration::ParseCommonInstanceConfig(instance);
  if (!common) return log::Errorf("invalid instance section for check %s: %s", id, common.error());

  const int64_t seconds = common->GetCollectionInterval();
  if (seconds > 0) {
    std::lock_guard lk(mu_);
    checkInterval_ = std::chrono::seconds(seconds);
  }
  if (common->EmptyDefaultHostname) {
    auto s = aggregator::GetSender(id);
    if (!s) return SenderError(id, s.error());
    (*s)->DisableDefaultHostname(true);
  }
  if (!common->Tags.empty()) {
    auto s = aggregator::GetSender(id);
    if (!s) return SenderError(id, s.error());
    (*s)->SetCheckCustomTags(common->Tags);
  }
  if (!common->Service.empty()) {
    auto s = aggregator::GetSender(id);
    if (!s) return SenderError(id, s.error());
    (*s)->SetCheckService(common->Service);
  }
  std::lock_guard lk(mu_);
  source_ = source;
  return {};
}

std::expected<check::SenderStats, util::Error> CheckBase::GetSenderStats() {
  auto s = aggregator::GetSender(ID());
  if (!s) return std::unexpected(util::Errorf("failed to retrieve a sender: %v", s.error()));
  return (*s)->GetSenderStats();
}

std::vector<util::Error> CheckBase::GetWarnings() {
  std::lock_guard lk(mu_);
  return std::exchange(latestWarnings_, {});
}

util::Error CheckBase::keep(util::Error err) {
  std::lock_guard lk(mu_);
  latestWarnings_.push_back(err);
  return err;
}

// ---- Factory catalog and loader --------------------------------------------

namespace {

std::mutex catalogMu;
std::map<std::string, CheckFactory>& catalog() {
  static std::map<std::string, CheckFactory> c;
  return c;
}

// The core loader registers itself with the loader catalog when this file
// is linked, which it is as soon as any built-in check registers.
const bool kCoreLoaderRegistered = [] {
  loaders::RegisterLoader(30, [] { return loaders::LoaderFactoryResult{std::make_shared<GoCheckLoader>(), {}}; });
  return true;
}();

}  // namespace

void RegisterCheck(const std::string& name, CheckFactory factory) {
  (void)kCoreLoaderRegistered;
  std::lock_guard lk(catalogMu);
  catalog()[name] = std::move(factory);
}

std::vector<std::string> GetRegisteredFactoryKeys() {
  std::lock_guard lk(catalogMu);
  std::vector<std::string> keys;
  for (const auto& [k, _] : catalog()) keys.push_back(k);
  return keys;
}

CheckFactory GetCheckFactory(const std::string& name) {
  std::lock_guard lk(catalogMu);
  auto it = catalog().find(name);
  return it == catalog().end() ? CheckFactory{} : it->second;
}

check::LoadResult GoCheckLoader::Load(const integration::Config& config, const integration::Data& instance) {
  auto factory = GetCheckFactory(config.Name);
  if (!factory) return {nullptr, util::Errorf("Check %s not found in Catalog", config.Name)};
  check::CheckPtr c = factory();
  if (!c) return {nullptr, util::Errorf("Check %s not found in Catalog", config.Name)};
  if (auto err = c->Configure(instance, config.InitConfig, config.Source)) {
    log::Errorf("core.loader: could not configure check %s: %s", config.Name, err);
    return {c, util::Errorf("Could not configure check %s: %s", config.Name, err)};
  }
  return {c, {}};
}

}  // namespace kelvane::collector::corechecks
