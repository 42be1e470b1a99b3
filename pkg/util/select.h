// Waiting on several channels (and timers, whose C() is a channel) at once.
//
//   util::Select()
//       .Recv(work, [&](std::optional<Job> j) { ... })      // nullopt: closed
//       .Recv(ticker.C(), [&] { Flush(); })                  // value ignored
//       .Recv(ctx.Done(), [&] { stop = true; })
//       .Send(out, std::move(item), [&](bool sent) { ... })  // false: closed
//       .Wait();
//
//   util::Select().SendFrom(out, &item, [&] { ... }).Recv(stop).Wait();
//   // item is still here unless the send won
//
// Wait performs exactly one ready case and then runs its handler (outside
// every lock). When several are ready it picks one at random, so no case
// starves. It blocks until one is ready, unless a Default handler is given
// (runs at once when nothing is ready) or a deadline passes (its handler
// runs). A case on a null channel pointer is never ready, which is how a
// case is switched off. Wait returns the index of the case that ran, in
// the order the cases were added, or kDefault / kTimeout.
//
// A Select holds its cases and handlers inline (no allocation for a few
// small handlers) and is used once.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "pkg/util/chan.h"

namespace kelvane::util {

class Select {
 public:
  static constexpr int kDefault = detail::kSelectDefault;
  static constexpr int kTimeout = detail::kSelectTimeout;

  Select() = default;
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;
  ~Select() {
    for (int i = 0; i < n_; ++i) Destroy(Handler(i));
    Destroy(default_);
    Destroy(timeout_);
  }

  // Receive case. `fn` takes std::optional<T> (nullopt: closed and
  // drained) or nothing; without `fn` the value is dropped.
  template <class T, class F>
  Select& Recv(Chan<T>* ch, F&& fn) {
    using Fn = std::decay_t<F>;
    struct H final : HandlerBase {
      explicit H(F&& f) : fn(std::forward<F>(f)) {}
      void Run(bool) override {
        if constexpr (std::is_invocable_v<Fn&, std::optional<T>>) {
          fn(std::move(slot));
        } else {
          fn();
        }
      }
      Fn fn;
      std::optional<T> slot;
    };
    H* h = Make<H>(std::forward<F>(fn));
    return Add(ch, false, &h->slot, h);
  }
  template <class T, class F>
  Select& Recv(Chan<T>& ch, F&& fn) {
    return Recv(&ch, std::forward<F>(fn));
  }
  template <class T>
  Select& Recv(Chan<T>* ch) {
    return Recv(ch, [] {});
  }
  template <class T>
  Select& Recv(Chan<T>& ch) {
    return Recv(&ch, [] {});
  }
  // Receive case that stores the value in *out (nullopt when closed).
  template <class T>
  Select& RecvInto(Chan<T>& ch, std::optional<T>* out) {
    struct H final : HandlerBase {
      void Run(bool) override {}
    };
    return Add(&ch, false, out, Make<H>());
  }

  // Send case; the value is dropped when another case wins. `fn` takes a
  // bool (false: the channel is closed) or nothing.
  template <class T, class F>
  Select& Send(Chan<T>* ch, std::type_identity_t<T> value, F&& fn) {
    struct H final : SendHandler<F> {
      H(F&& f, T&& v) : SendHandler<F>(std::forward<F>(f)), value(std::move(v)) {}
      T value;
    };
    H* h = Make<H>(std::forward<F>(fn), std::move(value));
    return Add(ch, true, &h->value, h);
  }
  template <class T, class F>
  Select& Send(Chan<T>& ch, std::type_identity_t<T> value, F&& fn) {
    return Send(&ch, std::move(value), std::forward<F>(fn));
  }
  template <class T>
  Select& Send(Chan<T>* ch, std::type_identity_t<T> value) {
    return Send(ch, std::move(value), [] {});
  }
  template <class T>
  Select& Send(Chan<T>& ch, std::type_identity_t<T> value) {
    return Send(&ch, std::move(value), [] {});
  }

  // Send case from the caller's variable: `*value` is moved from only when
  // this case wins, so a value another case beat stays with the caller.
  // `*value` must outlive Wait. `fn` takes a bool (false: closed) or nothing.
  template <class T, class F>
  Select& SendFrom(Chan<T>& ch, T* value, F&& fn) {
    return Add(&ch, true, value, Make<SendHandler<F>>(std::forward<F>(fn)));
  }

  // Runs `fn` (if any) and returns kDefault when no case is ready at once.
  template <class F>
  Select& Default(F&& fn) {
    Destroy(default_);
    default_ = MakeCallback(std::forward<F>(fn));
    hasDefault_ = true;
    return *this;
  }
  Select& Default() {
    hasDefault_ = true;
    return *this;
  }

  // Gives up at `deadline` (steady clock): runs `fn` (if any) and returns
  // kTimeout. Tests drive time with a fake clock's timer channel instead.
  template <class F>
  Select& Deadline(std::chrono::steady_clock::time_point deadline, F&& fn) {
    Destroy(timeout_);
    timeout_ = MakeCallback(std::forward<F>(fn));
    return Deadline(deadline);
  }
  Select& Deadline(std::chrono::steady_clock::time_point deadline) {
    deadline_ = deadline;
    hasDeadline_ = true;
    return *this;
  }
  template <class Rep, class Period, class F>
  Select& Timeout(std::chrono::duration<Rep, Period> d, F&& fn) {
    return Deadline(Later(d), std::forward<F>(fn));
  }
  template <class Rep, class Period>
  Select& Timeout(std::chrono::duration<Rep, Period> d) {
    return Deadline(Later(d));
  }

  // Performs one case (see above) and runs its handler. Call once.
  int Wait() {
    int won = detail::SelectImpl(Cases(), n_, !hasDefault_, hasDeadline_ ? &deadline_ : nullptr);
    if (won >= 0) {
      Handler(won)->Run(Cases()[won].ok);
    } else if (won == kDefault) {
      if (default_) default_->Run(false);
    } else if (timeout_) {
      timeout_->Run(false);
    }
    return won;
  }

 private:
  struct HandlerBase {
    virtual void Run(bool ok) = 0;
    virtual ~HandlerBase() = default;
    bool onHeap = false;
  };

  // A send case's handler: `fn` takes the outcome (false: closed) or nothing.
  template <class F>
  struct SendHandler : HandlerBase {
    explicit SendHandler(F&& f) : fn(std::forward<F>(f)) {}
    void Run(bool ok) override {
      if constexpr (std::is_invocable_v<std::decay_t<F>&, bool>) {
        fn(ok);
      } else {
        fn();
      }
    }
    std::decay_t<F> fn;
  };

  template <class F>
  HandlerBase* MakeCallback(F&& fn) {
    using Fn = std::decay_t<F>;
    struct H final : HandlerBase {
      explicit H(F&& f) : fn(std::forward<F>(f)) {}
      void Run(bool) override { fn(); }
      Fn fn;
    };
    return Make<H>(std::forward<F>(fn));
  }

  template <class Rep, class Period>
  static std::chrono::steady_clock::time_point Later(std::chrono::duration<Rep, Period> d) {
    return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }

  // Handlers live in an inline arena, or on the heap once it is full.
  template <class H, class... Args>
  H* Make(Args&&... args) {
    if constexpr (alignof(H) <= alignof(std::max_align_t) && sizeof(H) <= kArena) {
      size_t at = (used_ + alignof(H) - 1) & ~(alignof(H) - 1);
      if (at + sizeof(H) <= kArena) {
        used_ = at + sizeof(H);
        return ::new (static_cast<void*>(arena_ + at)) H(std::forward<Args>(args)...);
      }
    }
    H* h = new H(std::forward<Args>(args)...);
    h->onHeap = true;
    return h;
  }
  static void Destroy(HandlerBase* h) {
    if (!h) return;
    if (h->onHeap) {
      delete h;
    } else {
      h->~HandlerBase();
    }
  }

  Select& Add(detail::ChanCore* ch, bool send, void* elem, HandlerBase* h) {
    if (n_ == cap_) Grow();
    detail::SelectCase& c = Cases()[n_++];
    c.ch = ch;
    c.send = send;
    c.elem = elem;
    c.user = h;
    return *this;
  }
  void Grow() {
    int cap = cap_ * 2;
    auto more = std::make_unique<detail::SelectCase[]>(cap);
    for (int i = 0; i < n_; ++i) more[i] = Cases()[i];
    more_ = std::move(more);
    cap_ = cap;
  }
  detail::SelectCase* Cases() { return more_ ? more_.get() : inline_; }
  HandlerBase* Handler(int i) { return static_cast<HandlerBase*>(Cases()[i].user); }

  static constexpr int kInlineCases = 6;
  detail::SelectCase inline_[kInlineCases];
  std::unique_ptr<detail::SelectCase[]> more_;
  int n_ = 0;
  int cap_ = kInlineCases;

  static constexpr size_t kArena = 320;
  alignas(std::max_align_t) unsigned char arena_[kArena];
  size_t used_ = 0;

  HandlerBase* default_ = nullptr;
  HandlerBase* timeout_ = nullptr;
  bool hasDefault_ = false;
  bool hasDeadline_ = false;
  std::chrono::steady_clock::time_point deadline_{};
};

}  // namespace kelvane::util
