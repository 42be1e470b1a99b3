#include "pkg/diagnose/diagnosis/diagnosis.h"

#include "pkg/util/log/log.h"

namespace kelvane::diagnosis {

Catalog& GlobalCatalog() {
  // Built on first use: other packages register from their start-up code.
  static Catalog catalog;
  return catalog;
}

void Register(const std::string& name, Diagnosis diagnosis) {
  Catalog& catalog = GlobalCatalog();
  if (catalog.contains(name)) (void)log::Warnf("Diagnosis %s already registered, overriding it", name);
  catalog[name] = std::move(diagnosis);
}

}  // namespace kelvane::diagnosis
