/*
 * Collects loader factories by priority and runs them once, on the first request for the catalog.
 * Registration and building share one mutex and the built flag, which closes the catalog for good.
 */
#include "pkg/collector/loaders/loaders.h"

#include <map>
#include <mutex>

#include "pkg/util/log/log.h"

namespace kelvane::collector::loaders {

namespace {

struct Catalog {
  std::mutex mu;
  std::map<int, std::vector<LoaderFactory>> factories;
  bool built = false;
  std::vector<check::LoaderPtr> loaders;
};

Catalog& catalog() {
  static Catalog c;
  return c;
}

}  // namespace

void RegisterLoader(int priority, LoaderFactory factory) {
  auto& c = catalog();
  std::lock_guard lk(c.mu);
  if (c.built) {
    log::Warnf("loader registered with priority %d after the loader catalog was built, ignoring it", priority);
    return;
  }
  c.factories[priority].push_back(std::move(factory));
}

const std::vector<check::LoaderPtr>& LoaderCatalog() {
  auto& c = catalog();
  std::lock_guard lk(c.mu);
  if (!c.built) {
    // Factories run with mu held, so they must not call RegisterLoader or LoaderCatalog:
    // std::mutex is not recursive.
    c.built = true;
    for (auto& [priority, factories] : c.factories) {
      for (auto& f : factories) {
        auto r = f();
        if (r.err || !r.loader) {
          log::Infof("Failed to instantiate %s: %v", r.loader ? r.loader->String() : std::string("<nil>"), r.err);
          continue;
        }
        c.loaders.push_back(std::move(r.loader));
      }
    }
  }
  // The reference is used after the lock is gone, which works because nothing changes the vector
  // once it is built.
  return c.loaders;
}

}  // namespace kelvane::collector::loaders
