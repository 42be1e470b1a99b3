// What every config provider offers, and the provider catalog that maps a
// configured provider name to its factory and tells whether the provider's
// templates are trusted (their %%env_…%% variables and ENC[] handles are
// resolved) or come from workloads (labels, annotations: left as written).
//
//   providers::RegisterProvider("consul", NewConsulConfigProvider, /*trusted=*/true);
//   if (const auto* e = providers::LookupProvider("consul")) {
//     auto p = e->factory(settings);
//   }
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pkg/autodiscovery/integration/integration.h"
#include "pkg/config/derived.h"
#include "pkg/util/context.h"
#include "pkg/util/error.h"

namespace kelvane::providers {

// A set of error texts.
using ErrorMsgSet = std::set<std::string>;

class ConfigProvider {
 public:
  virtual ~ConfigProvider() = default;
  // The provider's whole current set. A call cut short by its context
  // returns the context's error, never the part it read.
  [[nodiscard]] virtual std::expected<std::vector<integration::Config>, util::Error> Collect(
      const util::Context& ctx) = 0;
  // Problems met while building configurations, by object name.
  virtual std::map<std::string, ErrorMsgSet> GetConfigErrors() = 0;
  // True when Collect would return what it returned last time.
  [[nodiscard]] virtual std::expected<bool, util::Error> IsUpToDate(const util::Context& ctx) = 0;
  virtual std::string String() const = 0;
};

using ConfigProviderPtr = std::shared_ptr<ConfigProvider>;
using ConfigProviderFactory =
    std::function<std::expected<ConfigProviderPtr, util::Error>(const config::ConfigurationProviders&)>;

struct CatalogEntry {
  ConfigProviderFactory factory;
  // The provider's templates are written by the operator (files, key-value
  // stores), not by the workloads it watches.
  bool trusted = false;
};

// A later registration under the same name replaces the earlier one.
void RegisterProvider(const std::string& name, ConfigProviderFactory factory, bool trusted);
// The entry registered under the name, or null.
const CatalogEntry* LookupProvider(const std::string& name);

}  // namespace kelvane::providers
