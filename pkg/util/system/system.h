// Host facts: the processor count (cached, with a bounded number of
// retries when its source fails) and whether a named pipe exists and
// answers.
#pragma once

#include <expected>
#include <functional>
#include <string_view>
#include <utility>

#include "pkg/util/context.h"
#include "pkg/util/duration.h"
#include "pkg/util/error.h"

namespace kelvane::system {

// The processor count of the host. Never fails: while the source fails it
// answers the runtime's count and asks the source again next time; after
// the third failure that count is kept for good.
int HostCPUCount();

// Where HostCPUCount asks: given a context that ends after one second and
// whether logical processors are wanted, a count or an error.
using CPUCountSource = std::function<std::expected<int, util::Error>(const util::Context& ctx, bool logical)>;

// Replaces the source and forgets the cached count and the failures
// (tests). Returns the previous source.
CPUCountSource SetCPUCountSourceForTest(CPUCountSource source);

// The processors available to this process, as learned at process start.
int RuntimeCPUCount();

// Whether the pipe (or socket) at `path` exists, and whether a client
// connection to it was accepted within `timeout`. A path that cannot be
// examined gives {false, false} without any connection attempt.
std::pair<bool, bool> CheckSocketAvailable(std::string_view path, util::Duration timeout);

}  // namespace kelvane::system
