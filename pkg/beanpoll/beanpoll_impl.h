// Internals of the fetcher's launcher, for its own code and tests.
//
//   const bool ended = beanpoll::detail::EndsWithin(pidfd, std::chrono::seconds(1));
#pragma once

#include <chrono>

namespace kelvane::beanpoll::detail {

// Whether the process behind `pidfd` ends within `d` (without reaping it);
// a signal taken meanwhile does not shorten the wait. False without a pidfd.
bool EndsWithin(int pidfd, std::chrono::milliseconds d);

}  // namespace kelvane::beanpoll::detail
