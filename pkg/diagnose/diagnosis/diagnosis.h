// The registry of self-diagnosis tests. Components that depend on an
// outside service register a named availability test during start-up;
// the `diagnose` command and the flare run them all (see RunAll in
// pkg/diagnose).
//
//   diagnosis::Register("Docker availability", [] { return docker::Ping(); });
#pragma once

#include <functional>
#include <map>
#include <string>

#include "pkg/util/error.h"

namespace kelvane::diagnosis {

// A test: no error means it passed.
using Diagnosis = std::function<util::Error()>;

// Test name to test.
using Catalog = std::map<std::string, Diagnosis>;

// The process-wide catalog: empty at start, filled by Register during
// start-up; entries are never removed. Not locked: registration happens
// before any run.
Catalog& GlobalCatalog();

// Stores `diagnosis` under `name`; a name already present is replaced,
// with the warning "Diagnosis <name> already registered, overriding it".
void Register(const std::string& name, Diagnosis diagnosis);

}  // namespace kelvane::diagnosis
