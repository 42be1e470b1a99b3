// The panic guard: a failure that nothing handles (an exception that
// leaves a thread's body or the main routine) is reported before the
// program ends: the log gets "Unexpected panic: " with the failure's text
// and the stack, the metrics client the gauge "zephrel.spanhub.panic"
// tagged "err:" and the text's first 17 bytes ("..." when longer), both
// are flushed, then the program aborts as before.
//
//   watchdog::InstallPanicHandler();            // once, at start-up
//   auto t = util::StartThread("spanhub-worker", watchdog::Guard([this] { work(); }));
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace kelvane::trace::watchdog {

// Reports `what` and aborts; never returns.
[[noreturn]] void LogOnPanic(std::string_view what);

// The text of an exception as the report gives it.
std::string PanicText(const std::exception_ptr& e);

// The "err:" tag of the report.
std::string PanicTag(std::string_view what);

// Makes std::terminate report the failure in flight first.
void InstallPanicHandler();

// A thread body that reports what escapes `f`.
template <class F>
auto Guard(F f) {
  return [f = std::move(f)]() mutable {
    try {
      f();
    } catch (...) {
      LogOnPanic(PanicText(std::current_exception()));
    }
  };
}

}  // namespace kelvane::trace::watchdog
