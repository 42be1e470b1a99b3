// Error values of the cluster-check dispatching side, made at start.
//
//   if (err == clusterchecks::ErrNotCompiled()) ...
#pragma once

#include "pkg/util/error.h"

namespace kelvane::clusterchecks {

// "cluster-check support not compiled in".
const util::Error& ErrNotCompiled();

void Register();

}  // namespace kelvane::clusterchecks
