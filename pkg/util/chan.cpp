#include "pkg/util/chan.h"

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <vector>

namespace kelvane::util::detail {

struct SelectState {
  // The index of the case that won, or kSelectTimeout; -1 while open.
  std::atomic<int> winner{-1};
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // the winner has finished its transfer
  // `done`, readable without the lock: the owner spins on it briefly
  // before parking, so a hand-over between two busy threads costs no
  // futex round trip.
  std::atomic<bool> doneFast{false};
  // The owner's reference, and one held by Complete while it runs: the
  // last to let go frees the state.
  std::atomic<int> refs{1};

  bool TryClaim(int idx) {
    int open = -1;
    return winner.compare_exchange_strong(open, idx, std::memory_order_acq_rel);
  }
  void Unref() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  // Wakes the owner. The notification comes after the lock is released:
  // woken under it, the owner would at once block again on the lock still
  // held (two switches per hand-over instead of one). The owner may return
  // as soon as it sees `done`, so Complete holds its own reference, taken
  // while the owner's is sure to be there (before `done`).
  void Complete() {
    refs.fetch_add(1, std::memory_order_relaxed);
    doneFast.store(true, std::memory_order_release);
    {
      std::lock_guard<std::mutex> lk(mu);
      done = true;
    }
    cv.notify_one();
    Unref();
  }
};

namespace {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// A peer that is running usually answers within a few microseconds; parking
// on the condition variable and being woken costs more than that. So a wait
// first spins a short, bounded while, but only on a thread whose waits were
// lately answered that fast: a thread that waits on a slow source (a socket,
// a ticker) soon stops spinning and only probes now and then, so idle and
// lightly loaded threads burn no CPU on it. Spinning needs a second CPU for
// the peer to run on meanwhile.
constexpr auto kSpinFor = std::chrono::microseconds(10);
constexpr int kSpinScoreMax = 8;
constexpr int kSpinBackoff = -64;  // parks without spinning after a miss
thread_local int tSpinScore = 0;

bool SpinUntilDone(const SelectState& st) {
  static const bool kMultiCore = std::thread::hardware_concurrency() > 1;
  if (!kMultiCore) return false;
  if (tSpinScore < 0) {
    ++tSpinScore;
    return false;
  }
  const auto until = std::chrono::steady_clock::now() + kSpinFor;
  for (;;) {
    for (int i = 0; i < 32; ++i) {
      if (st.doneFast.load(std::memory_order_acquire)) {
        tSpinScore = std::min(tSpinScore + 1, kSpinScoreMax);
        return true;
      }
      CpuRelax();
    }
    if (std::chrono::steady_clock::now() >= until) break;
  }
  tSpinScore = tSpinScore > 0 ? tSpinScore / 2 - 1 : kSpinBackoff;
  return false;
}

}  // namespace

struct WaitNode {
  SelectState* sel = nullptr;
  int index = 0;
  void* elem = nullptr;
  size_t minRoom = 0;  // a sender: the free slots it waits for
  bool ok = false;
  bool linked = false;
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
};

void WaitQueue::PushBack(WaitNode* n) {
  n->prev = tail;
  n->next = nullptr;
  if (tail) {
    tail->next = n;
  } else {
    head = n;
  }
  tail = n;
  n->linked = true;
  ++size;
}

void WaitQueue::Remove(WaitNode* n) {
  if (n->prev) {
    n->prev->next = n->next;
  } else {
    head = n->next;
  }
  if (n->next) {
    n->next->prev = n->prev;
  } else {
    tail = n->prev;
  }
  n->prev = n->next = nullptr;
  n->linked = false;
  --size;
}

namespace {

// Takes the first waiter of `q` whose select can still be won; waiters
// whose select was already decided elsewhere are dropped on the way.
WaitNode* ClaimFirst(WaitQueue& q) {
  while (WaitNode* n = q.head) {
    q.Remove(n);
    if (n->sel->TryClaim(n->index)) return n;
  }
  return nullptr;
}

// ClaimFirst for the senders of a buffer with `room` free slots: the first
// waiter is taken only when the room it waits for is there (later ones
// wait behind it, in order).
WaitNode* ClaimFirstSender(WaitQueue& q, size_t room) {
  while (WaitNode* n = q.head) {
    if (n->minRoom > room && n->sel->winner.load(std::memory_order_acquire) == -1) return nullptr;
    q.Remove(n);
    if (n->sel->TryClaim(n->index)) return n;
  }
  return nullptr;
}

uint64_t NextRandom() {
  thread_local uint64_t s = [] {
    uint64_t seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    seed ^= reinterpret_cast<uintptr_t>(&seed);
    return seed | 1;
  }();
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

// Completes the waiters claimed under the lock, chained through `next`; runs
// after the lock is released so a woken thread never blocks on it at once.
void WakeAll(WaitNode* woken) {
  while (woken) {
    WaitNode* next = woken->next;
    woken->sel->Complete();
    woken = next;
  }
}

}  // namespace

struct SelectRunner {
  static int Run(SelectCase* cases, int n, bool block, const std::chrono::steady_clock::time_point* deadline);

  static ChanCore* Usable(ChanCore* c) { return c && !c->never_ ? c : nullptr; }

// Channels of one select, locked together in address order so that two
// selects over the same channels never deadlock.
class LockSet {
 public:
  LockSet(SelectCase* cases, int n) {
    if (n > kInline) {
      heap_.resize(n);
      chans_ = heap_.data();
    }
    for (int i = 0; i < n; ++i) {
      if (ChanCore* c = Usable(cases[i].ch)) chans_[n_++] = c;
    }
    if (n_ > 1) {
      std::sort(chans_, chans_ + n_);
      n_ = static_cast<int>(std::unique(chans_, chans_ + n_) - chans_);
    }
  }
  void Lock() {
    for (int i = 0; i < n_; ++i) chans_[i]->mu_.lock();
  }
  void Unlock() {
    for (int i = n_; i-- > 0;) chans_[i]->mu_.unlock();
  }

 private:
  static constexpr int kInline = 8;
  ChanCore* inline_[kInline];
  std::vector<ChanCore*> heap_;
  ChanCore** chans_ = inline_;
  int n_ = 0;
};
};

bool ChanCore::TrySendLocked(void* src, bool* ok, WaitNode** wake) {
  if (closed_) {
    *ok = false;
    return true;
  }
  if (WaitNode* r = ClaimFirst(recvq_)) {
    Hand(src, r->elem);
    r->ok = true;
    *wake = r;
    *ok = true;
    return true;
  }
  if (count_ < cap_) {
    BufPush(src);
    ++count_;
    *ok = true;
    return true;
  }
  return false;
}

bool ChanCore::TryRecvLocked(void* dst, bool* ok, WaitNode** wake) {
  if (count_ > 0) {
    BufPopInto(dst);
    --count_;
    // A sender waiting on a full buffer moves into the freed slot.
    if (WaitNode* s = ClaimFirstSender(sendq_, cap_ - count_)) {
      BufPush(s->elem);
      ++count_;
      s->ok = true;
      *wake = s;
    }
    *ok = true;
    return true;
  }
  if (WaitNode* s = ClaimFirstSender(sendq_, cap_)) {
    Hand(s->elem, dst);
    s->ok = true;
    *wake = s;
    *ok = true;
    return true;
  }
  if (closed_) {
    *ok = false;
    return true;
  }
  return false;
}

bool ChanCore::Close() {
  WaitNode* woken = nullptr;  // chained through `next` once unlinked
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return false;
    closed_ = true;
    closedFlag_.store(true, std::memory_order_release);
    for (WaitQueue* q : {&recvq_, &sendq_}) {
      while (WaitNode* n = ClaimFirst(*q)) {
        n->ok = false;
        n->next = woken;
        woken = n;
      }
    }
  }
  WakeAll(woken);
  return true;
}

size_t ChanCore::TakeMany(size_t max, void* slot, void (*take)(void* ctx), void* ctx, bool* closed) {
  WaitNode* woken = nullptr;  // chained through `next` once unlinked
  size_t n = 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    while (n < max) {
      bool ok = false;
      WaitNode* wake = nullptr;
      if (!TryRecvLocked(slot, &ok, &wake)) break;
      if (!ok) {
        *closed = true;
        break;
      }
      take(ctx);
      ++n;
      if (wake) {
        wake->next = woken;
        woken = wake;
      }
    }
  }
  WakeAll(woken);
  return n;
}

int64_t ChanCore::PutMany(size_t n, void* (*at)(void* ctx, size_t i), void* ctx) {
  WaitNode* woken = nullptr;
  int64_t sent = 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    while (static_cast<size_t>(sent) < n) {
      bool ok = false;
      WaitNode* wake = nullptr;
      if (!TrySendLocked(at(ctx, static_cast<size_t>(sent)), &ok, &wake)) break;
      if (!ok) {
        sent = -1;
        break;
      }
      ++sent;
      if (wake) {
        wake->next = woken;
        woken = wake;
      }
    }
  }
  WakeAll(woken);
  return sent;
}

size_t ChanCore::TrySendMany(void* first, size_t n, size_t stride) {
  struct At {
    char* first;
    size_t stride;
  } at{static_cast<char*>(first), stride};
  // Under the one lock a closed channel is seen at the first value, so a
  // refusal means none went.
  const int64_t sent = PutMany(
      n, [](void* ctx, size_t i) -> void* {
        auto* a = static_cast<At*>(ctx);
        return a->first + i * a->stride;
      },
      &at);
  return sent < 0 ? 0 : static_cast<size_t>(sent);
}

size_t ChanCore::Len() const {
  std::lock_guard<std::mutex> lk(mu_);
  return count_;
}

size_t ChanCore::WaitingSenders() const {
  std::lock_guard<std::mutex> lk(mu_);
  return sendq_.size;
}

size_t ChanCore::WaitingReceivers() const {
  std::lock_guard<std::mutex> lk(mu_);
  return recvq_.size;
}

int SelectImpl(SelectCase* cases, int n, bool block, const std::chrono::steady_clock::time_point* deadline) {
  return SelectRunner::Run(cases, n, block, deadline);
}

int SelectRunner::Run(SelectCase* cases, int n, bool block,
                      const std::chrono::steady_clock::time_point* deadline) {
  LockSet locks(cases, n);
  locks.Lock();

  // Perform the first ready case, starting at a random one.
  int start = n > 1 ? static_cast<int>(NextRandom() % static_cast<uint64_t>(n)) : 0;
  for (int k = 0; k < n; ++k) {
    int i = start + k;
    if (i >= n) i -= n;
    SelectCase& c = cases[i];
    ChanCore* ch = Usable(c.ch);
    if (!ch) continue;
    WaitNode* wake = nullptr;
    bool ready = c.send ? ch->TrySendLocked(c.elem, &c.ok, &wake) : ch->TryRecvLocked(c.elem, &c.ok, &wake);
    if (ready) {
      locks.Unlock();
      if (wake) wake->sel->Complete();
      return i;
    }
  }
  if (!block) {
    locks.Unlock();
    return kSelectDefault;
  }

  // Nothing ready: wait on every channel at once. Other parties claim the
  // select through one of these nodes, move the value and wake us.
  constexpr int kInline = 8;
  WaitNode inline_nodes[kInline];
  std::unique_ptr<WaitNode[]> heap_nodes;
  WaitNode* nodes = inline_nodes;
  if (n > kInline) {
    heap_nodes = std::make_unique<WaitNode[]>(n);
    nodes = heap_nodes.get();
  }
  // On the heap: a completing party may still be waking it after we leave.
  SelectState* st = new SelectState;
  struct OwnerRef {
    SelectState* st;
    ~OwnerRef() { st->Unref(); }
  } ownerRef{st};
  for (int i = 0; i < n; ++i) {
    ChanCore* ch = Usable(cases[i].ch);
    if (!ch) continue;
    nodes[i].sel = st;
    nodes[i].index = i;
    nodes[i].elem = cases[i].elem;
    nodes[i].minRoom = cases[i].minRoom;
    (cases[i].send ? ch->sendq_ : ch->recvq_).PushBack(&nodes[i]);
  }
  locks.Unlock();

  int won = -1;
  if (!SpinUntilDone(*st)) {
    std::unique_lock<std::mutex> lk(st->mu);
    if (deadline) {
      if (!st->cv.wait_until(lk, *deadline, [&] { return st->done; })) {
        if (st->TryClaim(kSelectTimeout)) {
          won = kSelectTimeout;
        } else {
          // Claimed just now by another party: its transfer is under way.
          st->cv.wait(lk, [&] { return st->done; });
        }
      }
    } else {
      st->cv.wait(lk, [&] { return st->done; });
    }
  }
  if (won != kSelectTimeout) won = st->winner.load(std::memory_order_acquire);

  // Leave the queues we are still in.
  for (int i = 0; i < n; ++i) {
    ChanCore* ch = Usable(cases[i].ch);
    if (!ch) continue;
    std::lock_guard<std::mutex> lk(ch->mu_);
    if (nodes[i].linked) (cases[i].send ? ch->sendq_ : ch->recvq_).Remove(&nodes[i]);
  }
  if (won >= 0) cases[won].ok = nodes[won].ok;
  return won;
}

}  // namespace kelvane::util::detail
