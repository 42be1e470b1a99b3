// Cancellation with deadlines, passed down a call tree.
//
//   auto [ctx, cancel] = util::WithTimeout(util::Background(), std::chrono::seconds(5));
//   if (!out.Send(ctx, item)) return ctx.Err();   // gave up: cancelled or timed out
//   util::Select().Recv(work, ...).Recv(ctx.Done(), ...).Wait();
//   cancel();                                      // always release what the context holds
//
// Done() is a channel closed when the context ends; Err() then tells why:
// ErrCanceled() ("context canceled") or ErrDeadlineExceeded() ("context
// deadline exceeded"), both sentinels to test with util::Is. Ending a
// context ends every context derived from it. Contexts are cheap handles:
// copies share one state and may be used from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "pkg/util/chan.h"
#include "pkg/util/clock.h"
#include "pkg/util/error.h"

namespace kelvane::util {

namespace detail {
class ContextState;
}

const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

class Context {
 public:
  // The background context: never ends.
  Context();

  // Closed when the context ends; never closed for Background().
  Chan<Signal>& Done() const;
  // Empty while the context runs; why it ended afterwards.
  Error Err() const;
  // The deadline, when one applies (its own or an ancestor's).
  std::optional<Time> Deadline() const;

 private:
  friend class detail::ContextState;
  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> s_;
};

using CancelFunc = std::function<void()>;

// Calls `fn` once when `ctx` ends (at once when it has ended already),
// until the returned registration is dropped. `fn` runs on the thread
// that ends the context and must not wait on it; dropping the
// registration waits for a call in progress, so nothing `fn` uses may go
// before it. A Background() context never calls it.
class DoneCallback {
 public:
  DoneCallback() = default;
  DoneCallback(DoneCallback&&) noexcept;
  DoneCallback& operator=(DoneCallback&&) noexcept;
  DoneCallback(const DoneCallback&) = delete;
  DoneCallback& operator=(const DoneCallback&) = delete;
  ~DoneCallback();

 private:
  friend DoneCallback OnDone(const Context& ctx, std::function<void()> fn);
  std::shared_ptr<detail::ContextState> s_;
  uint64_t id_ = 0;
};
[[nodiscard]] DoneCallback OnDone(const Context& ctx, std::function<void()> fn);

// The root context; never ends.
Context Background();

// A child that ends when `cancel` is called or the parent ends. Calling
// cancel more than once is harmless.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);

// A child that also ends at `deadline` (by `clock`; tests pass a FakeClock)
// with ErrDeadlineExceeded. A parent with an earlier deadline wins.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline, Clock& clock = RealClock());
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout, Clock& clock = RealClock());

}  // namespace kelvane::util
