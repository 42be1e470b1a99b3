// The checks of this build in check-list order: process, rtprocess,
// container, rtcontainer, connections (the connections check shares the
// one process check).
#pragma once

#include <memory>
#include <vector>

#include "pkg/taskwatch/checks/check.h"

namespace kelvane::taskwatch::checks {

std::vector<std::shared_ptr<Check>> All();

}  // namespace kelvane::taskwatch::checks
