/*
 * Holds the provider factories in one map per process: registering a name again replaces its
 * entry, and looking up an unknown one gives null.
 */
#include "pkg/autodiscovery/providers/provider.h"

namespace kelvane::providers {
namespace {

std::map<std::string, CatalogEntry>& Catalog() {
  static std::map<std::string, CatalogEntry> c;
  return c;
}

}  // namespace

void RegisterProvider(const std::string& name, ConfigProviderFactory factory, bool trusted) {
  Catalog()[name] = CatalogEntry{std::move(factory), trusted};
}

const CatalogEntry* LookupProvider(const std::string& name) {
  auto it = Catalog().find(name);
  return it == Catalog().end() ? nullptr : &it->second;
}

}  // namespace kelvane::providers
