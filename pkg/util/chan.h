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

#include <algorithm>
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
#include <vector>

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
  // A send blocked on a full buffer is taken in only once this many slots
  // are free (a batch sender then fills many at one wake-up); 0 or 1: at
  // the first free slot.
  size_t minRoom = 0;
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
  // Batch moves under one lock, never blocking. TakeMany receives up to
  // `max` values, each into `slot` (a std::optional<T>*) then handed to
  // `take(ctx)`; it returns how many, and sets *closed once the channel is
  // closed and drained. PutMany sends values[0..n) (through `at(ctx, i)`,
  // a T*) while there is room and returns how many went, or -1 when the
  // channel is closed. Waiting peers are woken once the lock is released.
  size_t TakeMany(size_t max, void* slot, void (*take)(void* ctx), void* ctx, bool* closed);
  int64_t PutMany(size_t n, void* (*at)(void* ctx, size_t i), void* ctx);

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
  explicit Chan(size_t capacity = 0) : ChanCore(capacity) {}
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

  // Batches: one lock and at most one wake-up of the peer per batch instead
  // of one per value, for stages that move many values at a time.
  //
  // TryRecvMany appends to `out` up to `max` values that are ready (the
  // buffer, then waiting senders) without blocking; it returns how many.
  size_t TryRecvMany(std::vector<T>& out, size_t max) {
    std::optional<T> slot;
    struct Ctx {
      std::vector<T>* out;
      std::optional<T>* slot;
    } ctx{&out, &slot};
    bool closed = false;
    return TakeMany(
        max, &slot,
        [](void* p) {
          auto* c = static_cast<Ctx*>(p);
          c->out->push_back(std::move(**c->slot));
          c->slot->reset();
        },
        &ctx, &closed);
  }
  // RecvMany blocks until a value arrives, then takes what else is ready,
  // `max` values at most (max >= 1). 0 once the channel is closed and
  // drained.
  size_t RecvMany(std::vector<T>& out, size_t max) {
    auto first = Recv();
    if (!first) return 0;
    out.push_back(std::move(*first));
    return 1 + (max > 1 ? TryRecvMany(out, max - 1) : 0);
  }
  // SendMany sends every value in order, blocking while the channel is
  // full, and empties `values`. False when the channel is or becomes
  // closed: the values not sent are dropped.
  bool SendMany(std::vector<T>& values) {
    size_t i = 0;
    bool ok = true;
    while (i < values.size()) {
      struct Ctx {
        std::vector<T>* v;
        size_t base;
      } ctx{&values, i};
      int64_t n = PutMany(
          values.size() - i,
          [](void* p, size_t k) -> void* {
            auto* c = static_cast<Ctx*>(p);
            return &(*c->v)[c->base + k];
          },
          &ctx);
      if (n < 0) {
        ok = false;
        break;
      }
      i += static_cast<size_t>(n);
      if (i == values.size()) break;
      // Full: wait until the receiver has freed half the buffer, then fill
      // it at once (not one wake-up per slot freed).
      detail::SelectCase c{this, true, &values[i++]};
      c.minRoom = Cap() / 2;
      detail::SelectImpl(&c, 1, true, nullptr);
      if (!c.ok) {
        ok = false;
        break;
      }
    }
    values.clear();
    return ok;
  }

 private:
  // The ring grows as values wait, doubling up to the capacity: a wide
  // channel that holds few values costs little memory.
  static constexpr size_t kFirstSlots = 16;
  void Grow() {
    const size_t n = std::min(Cap(), std::max(kFirstSlots, alloc_ * 2));
    auto grown = std::make_unique<std::optional<T>[]>(n);
    for (size_t k = 0; k < count_; ++k) {
      size_t i = head_ + k;
      if (i >= alloc_) i -= alloc_;
      grown[k].emplace(std::move(*buf_[i]));
      buf_[i].reset();
    }
    buf_ = std::move(grown);
    alloc_ = n;
    head_ = 0;
  }
  void BufPush(void* src) override {
    if (count_ == alloc_) Grow();
    size_t i = head_ + count_;
    if (i >= alloc_) i -= alloc_;
    buf_[i].emplace(std::move(*static_cast<T*>(src)));
  }
  void BufPopInto(void* dst) override {
    auto& slot = buf_[head_];
    static_cast<std::optional<T>*>(dst)->emplace(std::move(*slot));
    slot.reset();
    if (++head_ == alloc_) head_ = 0;
  }
  void Hand(void* src, void* dst) override {
    static_cast<std::optional<T>*>(dst)->emplace(std::move(*static_cast<T*>(src)));
  }
  std::unique_ptr<std::optional<T>[]> buf_;
  size_t alloc_ = 0;  // slots of buf_ (at most Cap())
  size_t head_ = 0;
};

}  // namespace kelvane::util
