// Channels: bounded queues between threads.
//
//   util::Chan<int> ch(16);          // capacity 16; 0 means hand-over
//   ch.Send(1);                      // blocks while full; false once closed
//   ch.TrySend(2);                   // never blocks; false when full or closed
//   std::optional<int> v = ch.Recv();// blocks; nullopt once closed and drained
//   ch.Close();                      // wakes every waiting sender and receiver
//
// With capacity 0 a send completes only when a receiver takes the value.
// Send and Recv also take a Context (anything with a `Done()` channel):
// a blocked call then gives up when the context ends.
//
// Waiting on several channels at once is util::Select (select.h); this
// header holds the machinery that Select and the channel calls share.
//
// A channel must outlive every thread that waits on it; it cannot be
// copied or moved.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

namespace kelvane::util {

// The value of channels that only signal (like a context's Done()).
struct Signal {};

namespace detail {

class ChanCore;
struct WaitNode;

// What one blocked Send, Recv or Select waits on. The first party that
// claims it (a channel operation, a close or the select's own deadline)
// decides which case won.
struct SelectState;

// One case of a select, as the shared machinery sees it.
struct SelectCase {
  ChanCore* ch = nullptr;  // nullptr: a case that is never ready
  bool send = false;
  // send: the T to move from; receive: the std::optional<T> to fill.
  void* elem = nullptr;
  // Result: send -> the value went into the channel (false: closed);
  // receive -> a value arrived (false: closed and drained).
  bool ok = false;
  // Free for the caller (Select keeps its handler here).
  void* user = nullptr;
};

inline constexpr int kSelectDefault = -1;
inline constexpr int kSelectTimeout = -2;

// Runs a select over `cases`: performs one ready case (chosen from a
// random starting point so no case starves) and returns its index. When
// nothing is ready: returns kSelectDefault at once if `block` is false;
// otherwise waits, until `deadline` when given (then kSelectTimeout).
int SelectImpl(SelectCase* cases, int n, bool block,
               const std::chrono::steady_clock::time_point* deadline);

struct SelectRunner;

// Intrusive list of waiting operations of one channel.
struct WaitQueue {
  WaitNode* head = nullptr;
  WaitNode* tail = nullptr;
  size_t size = 0;
  void PushBack(WaitNode* n);
  void Remove(WaitNode* n);
  bool Empty() const { return head == nullptr; }
};

// The untyped part of a channel: lock, waiters, counts and the hand-over
// rules. Chan<T> adds the storage of its element type.
class ChanCore {
 public:
  ChanCore(const ChanCore&) = delete;
  ChanCore& operator=(const ChanCore&) = delete;

  // Closes the channel and wakes every waiting sender (their sends fail)
  // and receiver (they get nullopt once the buffer is drained). Values
  // already buffered can still be received. Closing twice is harmless;
  // returns false when the channel was already closed.
  bool Close();
  bool Closed() const { return closedFlag_.load(std::memory_order_acquire); }
  // Values buffered now.
  size_t Len() const;
  size_t Cap() const { return cap_; }
  // Operations blocked on this channel right now (selects included); for
  // tests that must wait until a thread has reached its Send or Recv.
  size_t WaitingSenders() const;
  size_t WaitingReceivers() const;

 protected:
  explicit ChanCore(size_t cap) : cap_(cap) {}
  virtual ~ChanCore() = default;

  // Element moves, called with mu_ held. `src` is a T*, `dst` a
  // std::optional<T>*.
  virtual void BufPush(void* src) = 0;     // to the tail (count_ not yet raised)
  virtual void BufPopInto(void* dst) = 0;  // from the head (count_ not yet lowered)
  virtual void Hand(void* src, void* dst) = 0;

  // A channel that never becomes ready (the Done() of a context that can
  // never end): selects skip it without locking.
  void MarkNever() { never_ = true; }

  // Under one lock, the values at `first` (`n` of them, `stride` bytes
  // apart) as TrySend would take each, stopping at the first that does not
  // fit; the receivers that got one are woken once the lock is released,
  // after all of them went in. Returns how many were taken.
  size_t TrySendMany(void* first, size_t n, size_t stride);

  size_t count_ = 0;  // values buffered; guarded by mu_

 private:
  friend struct SelectRunner;

  // With mu_ held: completes the operation when it can, returning true
  // and setting *ok; a waiter taken over is returned in *wake, to be
  // woken once mu_ is released.
  bool TrySendLocked(void* src, bool* ok, WaitNode** wake);
  bool TryRecvLocked(void* dst, bool* ok, WaitNode** wake);

  mutable std::mutex mu_;
  const size_t cap_;
  bool closed_ = false;
  bool never_ = false;
  std::atomic<bool> closedFlag_{false};
  WaitQueue recvq_;
  WaitQueue sendq_;
};

}  // namespace detail

template <class T>
class Chan : public detail::ChanCore {
  static_assert(std::is_nothrow_move_constructible_v<T>,
                "channel elements must be nothrow move-constructible");

 public:
  explicit Chan(size_t capacity = 0)
      : ChanCore(capacity), buf_(capacity ? std::make_unique<std::optional<T>[]>(capacity) : nullptr) {}
  ~Chan() override = default;

  // Blocks until the value is taken (capacity 0) or buffered. Returns false
  // when the channel is or becomes closed; the value is then dropped.
  bool Send(T value) {
    detail::SelectCase c{this, true, &value};
    detail::SelectImpl(&c, 1, true, nullptr);
    return c.ok;
  }

  // Like Send, but gives up when `ctx` ends (returns false). A context that
  // has already ended sends nothing.
  template <class Ctx>
  bool Send(const Ctx& ctx, T value) {
    auto& done = ctx.Done();
    if (done.Closed()) return false;
    std::optional<Signal> sig;
    detail::SelectCase c[2] = {{this, true, &value}, {&done, false, &sig}};
    return detail::SelectImpl(c, 2, true, nullptr) == 0 && c[0].ok;
  }

  // Never blocks: true when a waiting receiver took the value or it was
  // buffered; false when the channel is full (or has no waiting receiver
  // at capacity 0) or closed.
  bool TrySend(T value) {
    detail::SelectCase c{this, true, &value};
    return detail::SelectImpl(&c, 1, false, nullptr) == 0 && c.ok;
  }

  // Never blocks: TrySend of each value in order, stopping at the first
  // that does not fit; returns how many went in (moved from `values`). A
  // waiting receiver is woken once, when all of them are in: it finds the
  // rest buffered behind the one it got, instead of being woken for each.
  size_t TrySendAll(std::span<T> values) { return TrySendMany(values.data(), values.size(), sizeof(T)); }

  // Blocks until a value arrives; nullopt once closed and drained.
  std::optional<T> Recv() {
    std::optional<T> out;
    detail::SelectCase c{this, false, &out};
    detail::SelectImpl(&c, 1, true, nullptr);
    return out;
  }

  // Like Recv, but nullopt also when `ctx` ends first. A context that has
  // already ended receives nothing.
  template <class Ctx>
  std::optional<T> Recv(const Ctx& ctx) {
    auto& done = ctx.Done();
    std::optional<T> out;
    if (done.Closed()) return out;
    std::optional<Signal> sig;
    detail::SelectCase c[2] = {{this, false, &out}, {&done, false, &sig}};
    detail::SelectImpl(c, 2, true, nullptr);
    return out;
  }

  // Waits until `deadline` at most; nullopt on time-out or close.
  std::optional<T> RecvUntil(std::chrono::steady_clock::time_point deadline) {
    std::optional<T> out;
    detail::SelectCase c{this, false, &out};
    detail::SelectImpl(&c, 1, true, &deadline);
    return out;
  }
  template <class Rep, class Period>
  std::optional<T> RecvFor(std::chrono::duration<Rep, Period> timeout) {
    return RecvUntil(std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
  }

  // Never blocks: a buffered value or one from a waiting sender; nullopt
  // when there is none (or the channel is closed and drained: see Closed()).
  std::optional<T> TryRecv() {
    std::optional<T> out;
    detail::SelectCase c{this, false, &out};
    detail::SelectImpl(&c, 1, false, nullptr);
    return out;
  }

 private:
  void BufPush(void* src) override {
    size_t i = head_ + count_;
    if (i >= Cap()) i -= Cap();
    buf_[i].emplace(std::move(*static_cast<T*>(src)));
  }
  void BufPopInto(void* dst) override {
    auto& slot = buf_[head_];
    static_cast<std::optional<T>*>(dst)->emplace(std::move(*slot));
    slot.reset();
    if (++head_ == Cap()) head_ = 0;
  }
  void Hand(void* src, void* dst) override {
    static_cast<std::optional<T>*>(dst)->emplace(std::move(*static_cast<T*>(src)));
  }
  std::unique_ptr<std::optional<T>[]> buf_;
  size_t head_ = 0;
};

}  // namespace kelvane::util
