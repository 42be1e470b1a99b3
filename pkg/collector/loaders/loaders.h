// The loader catalog: loader packages register a factory with a priority
// at process start; the first LoaderCatalog call turns them, once, into the
// ordered list of loaders (lower priorities first).
//
//   loaders::RegisterLoader(30, [] { return loaders::LoaderFactoryResult{std::make_shared<GoCheckLoader>(), {}}; });
//   for (auto& l : loaders::LoaderCatalog()) ...
#pragma once

#include <functional>
#include <vector>

#include "pkg/collector/check/check.h"

namespace kelvane::collector::loaders {

struct LoaderFactoryResult {
  check::LoaderPtr loader;
  util::Error err;
};
using LoaderFactory = std::function<LoaderFactoryResult()>;

// Appends the factory to the list of that priority. Before the first
// LoaderCatalog call only; later registrations are ignored with a warning.
void RegisterLoader(int priority, LoaderFactory factory);

// Built on the first call: priorities ascending, factories in registration
// order; a failing factory is logged "Failed to instantiate %s: %v" and left
// out for the life of the process.
const std::vector<check::LoaderPtr>& LoaderCatalog();

}  // namespace kelvane::collector::loaders
