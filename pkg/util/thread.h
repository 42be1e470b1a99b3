// Starting the project's threads. Every thread of the programs is started
// here, with a name that says what it runs: `top -H`, `ps -L` and
// /proc/<pid>/task/*/comm show it.
//
//   thread_ = util::StartThread("fwd-worker", [this] { Run(); });
//   ...
//   thread_.join();
//
//   auto th = util::TryStartThread("check-runner", [this] { Run(); });
//   if (!th) return th.error();   // the system refused a thread
//
// Names hold at most 15 characters (the kernel's limit); a longer name is
// cut; an empty name leaves the inherited one. A thread whose owner gives up on it at stop (a check stuck in Python,
// a Stop that never returns) is handed to LetGo: it goes on in the
// background, is never joined, and ends with the process.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string_view>
#include <thread>

#include "pkg/util/error.h"

namespace kelvane::util {

// The longest thread name the kernel keeps.
inline constexpr size_t kMaxThreadNameLength = 15;

// Starts `body` on a new thread named `name`. Throws std::system_error when
// the system cannot create a thread, as std::thread does.
[[nodiscard]] std::thread StartThread(std::string_view name, std::function<void()> body);

// Like StartThread; a thread the system refuses is an error naming it.
[[nodiscard]] std::expected<std::thread, Error> TryStartThread(std::string_view name, std::function<void()> body);

// Names the calling thread (for threads a library starts, such as an
// Asio pool's, named from inside their first handler).
void SetCurrentThreadName(std::string_view name);

// Asks the scheduler to run the calling thread as soon as it wakes: a
// normal thread's request for a `slice` (the kernel grants 100 us to
// 100 ms) shorter than the default one (about 3 ms) lets it preempt, on
// waking, a task that would otherwise finish its slice first. It changes
// when the thread runs, not its share of the processor. Needs no
// privilege. True when the kernel keeps the slice, as read back after the
// request; false where it refuses or ignores it (kernels before Linux 6.12
// accept a normal thread's request and ignore it): the thread then runs as
// before. Threads this thread starts with StartThread run with the default
// slice.
bool RequestPromptWakeUps(std::chrono::microseconds slice);

// Gives up on `t`: it goes on running and is never joined (a stop that did
// not end in time). The count is read by LetGoThreads.
void LetGo(std::thread& t);

// How many threads were let go since the start of the process.
[[nodiscard]] size_t LetGoThreads();

}  // namespace kelvane::util
