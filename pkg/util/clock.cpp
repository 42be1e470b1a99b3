#include "pkg/util/clock.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/util/thread.h"

namespace kelvane::util {
namespace detail {

class TimerBackend;

enum class EntryKind { Timer, Ticker, Func };

struct TimerEntry {
  TimerEntry(std::shared_ptr<TimerBackend> b, EntryKind k, std::function<void()> f)
      : backend(std::move(b)), kind(k), fn(std::move(f)) {}

  std::shared_ptr<TimerBackend> backend;
  const EntryKind kind;
  const std::function<void()> fn;
  Chan<Time> ch{1};
  // Guarded by the backend's lock:
  int64_t period = 0;  // tickers
  bool active = false;
  int64_t when = 0;
  uint64_t seq = 0;
};

// The schedule of one clock: entries ordered by due time, fired by the
// real clock's thread or by FakeClock::Add. Channel values are delivered
// under the schedule's lock, which is what lets Stop and Reset promise that
// no value from before them is received afterwards.
class TimerBackend : public std::enable_shared_from_this<TimerBackend> {
 public:
  virtual ~TimerBackend() = default;

  std::shared_ptr<TimerEntry> Start(EntryKind kind, Duration d, std::function<void()> fn = nullptr) {
    auto e = std::make_shared<TimerEntry>(shared_from_this(), kind, std::move(fn));
    std::lock_guard<std::mutex> lk(mu_);
    Arm(e, d);
    return e;
  }

  // Stops `e` and drops an undelivered value; true when it was pending.
  bool Stop(TimerEntry& e) {
    std::lock_guard<std::mutex> lk(mu_);
    bool was = e.active;
    Remove(e);
    e.ch.TryRecv();
    return was;
  }

  bool Reset(const std::shared_ptr<TimerEntry>& e, Duration d) {
    std::lock_guard<std::mutex> lk(mu_);
    bool was = e->active;
    Remove(*e);
    e->ch.TryRecv();
    Arm(e, d);
    return was;
  }

  size_t Pending() const {
    std::lock_guard<std::mutex> lk(mu_);
    return q_.size();
  }

 protected:
  using Key = std::pair<int64_t, uint64_t>;

  virtual int64_t NowLocked() const = 0;
  virtual Time ValueAt(int64_t when) const = 0;
  // Called with mu_ held after the schedule changed; `new_first` when an
  // entry became the earliest.
  virtual void Changed(bool new_first) = 0;

  void Arm(const std::shared_ptr<TimerEntry>& e, Duration d) {
    switch (e->kind) {
      case EntryKind::Ticker:
        if (d <= Duration::zero()) return;  // never ticks
        e->period = d.count();
        Insert(e, NowLocked() + d.count());
        return;
      case EntryKind::Timer:
        if (d <= Duration::zero()) {
          e->ch.TrySend(ValueAt(NowLocked()));
          return;
        }
        Insert(e, NowLocked() + d.count());
        return;
      case EntryKind::Func:
        Insert(e, NowLocked() + std::max(d, Duration::zero()).count());
        return;
    }
  }

  void Insert(const std::shared_ptr<TimerEntry>& e, int64_t when) {
    e->when = when;
    e->seq = ++seq_;
    e->active = true;
    auto it = q_.emplace(Key{when, e->seq}, e).first;
    Changed(it == q_.begin());
  }

  void Remove(TimerEntry& e) {
    if (!e.active) return;
    q_.erase(Key{e.when, e.seq});
    e.active = false;
    Changed(false);
  }

  // Fires the earliest entry, with mu_ held. A function to run is appended
  // to `fns`, to be run without the lock. A ticker whose tick was dropped
  // (or, with `skip_lag`, that fell behind) moves to its first tick after
  // `skip_past`, keeping its phase.
  void FireFirst(int64_t skip_past, bool skip_lag, std::vector<std::function<void()>>& fns) {
    auto it = q_.begin();
    std::shared_ptr<TimerEntry> e = std::move(it->second);
    q_.erase(it);
    e->active = false;
    if (e->kind == EntryKind::Func) {
      fns.push_back(e->fn);
      Changed(false);
      return;
    }
    bool delivered = e->ch.TrySend(ValueAt(e->when));
    if (e->kind == EntryKind::Ticker) {
      int64_t p = e->period;
      int64_t next = e->when + p;
      if (next <= skip_past && (!delivered || skip_lag)) next += ((skip_past - next) / p + 1) * p;
      Insert(e, next);
    } else {
      Changed(false);
    }
  }

  mutable std::mutex mu_;
  std::map<Key, std::shared_ptr<TimerEntry>> q_;
  uint64_t seq_ = 0;
};

// Real time: the steady clock schedules, values carry the wall time. One
// thread serves every real timer in the process.
class RealBackend final : public TimerBackend {
 public:
  RealBackend() : thread_(StartThread("clock", [this] { Loop(); })) {}
  ~RealBackend() override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      quit_ = true;
      cv_.notify_all();
    }
    thread_.join();
  }

 private:
  static int64_t SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  int64_t NowLocked() const override { return SteadyNs(); }
  Time ValueAt(int64_t) const override { return util::Now(); }
  void Changed(bool new_first) override {
    if (new_first) cv_.notify_one();
  }

  void Loop() {
    std::unique_lock<std::mutex> lk(mu_);
    std::vector<std::function<void()>> fns;
    while (!quit_) {
      if (q_.empty()) {
        cv_.wait(lk);
        continue;
      }
      int64_t first = q_.begin()->first.first;
      int64_t now = SteadyNs();
      if (first > now) {
        cv_.wait_until(lk, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(first)));
        continue;
      }
      while (!q_.empty() && q_.begin()->first.first <= now) FireFirst(now, true, fns);
      if (!fns.empty()) {
        lk.unlock();
        for (auto& fn : fns) fn();
        fns.clear();
        lk.lock();
      }
    }
  }

  std::condition_variable cv_;
  bool quit_ = false;
  std::thread thread_;  // last: starts once the rest is built
};

// The real clock and its timer task live as long as the process: threads
// that still use a ticker or the clock while the process exits must not
// find them destroyed.
std::shared_ptr<RealBackend> TheRealBackend() {
  static auto* b = new std::shared_ptr<RealBackend>(std::make_shared<RealBackend>());
  return *b;
}

class FakeBackend final : public TimerBackend {
 public:
  explicit FakeBackend(Time start) : now_(start.time_since_epoch().count()) {}

  int64_t Now() const {
    std::lock_guard<std::mutex> lk(mu_);
    return now_;
  }

  void AdvanceTo(int64_t target) {
    std::vector<std::function<void()>> fns;
    for (;;) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        if (q_.empty() || q_.begin()->first.first > target) {
          now_ = std::max(now_, target);
          return;
        }
        now_ = std::max(now_, q_.begin()->first.first);
        FireFirst(target, false, fns);
      }
      for (auto& fn : fns) fn();
      fns.clear();
    }
  }

  void SetBack(int64_t t) {
    std::lock_guard<std::mutex> lk(mu_);
    now_ = t;
  }

  bool WaitPending(size_t n, Duration timeout) const {
    std::unique_lock<std::mutex> lk(mu_);
    return changed_.wait_for(lk, timeout, [&] { return q_.size() >= n; });
  }

 private:
  int64_t NowLocked() const override { return now_; }
  Time ValueAt(int64_t when) const override { return Time(std::chrono::nanoseconds(when)); }
  void Changed(bool) override { changed_.notify_all(); }

  int64_t now_;
  mutable std::condition_variable changed_;
};

}  // namespace detail

// Timer and Ticker.

namespace {

// What C() gives for an empty Timer or Ticker: a channel that never
// receives.
Chan<Time>& NeverChan() {
  struct Never final : Chan<Time> {
    Never() { MarkNever(); }
  };
  static Never ch;
  return ch;
}

}  // namespace

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    if (e_) e_->backend->Stop(*e_);
    e_ = std::move(other.e_);
  }
  return *this;
}

Timer::~Timer() {
  if (e_) e_->backend->Stop(*e_);
}

Chan<Time>& Timer::C() const { return e_ ? e_->ch : NeverChan(); }

bool Timer::Stop() { return e_ ? e_->backend->Stop(*e_) : false; }

bool Timer::Reset(Duration d) { return e_ ? e_->backend->Reset(e_, d) : false; }

Ticker& Ticker::operator=(Ticker&& other) noexcept {
  if (this != &other) {
    if (e_) e_->backend->Stop(*e_);
    e_ = std::move(other.e_);
  }
  return *this;
}

Ticker::~Ticker() {
  if (e_) e_->backend->Stop(*e_);
}

Chan<Time>& Ticker::C() const { return e_ ? e_->ch : NeverChan(); }

void Ticker::Stop() {
  if (e_) e_->backend->Stop(*e_);
}

void Ticker::Reset(Duration period) {
  if (e_) e_->backend->Reset(e_, period);
}

// The real clock.

class RealClockImpl final : public Clock {
 public:
  Time Now() const override { return util::Now(); }
  Ticker NewTicker(Duration period) override {
    return Ticker(detail::TheRealBackend()->Start(detail::EntryKind::Ticker, period));
  }
  Timer NewTimer(Duration d) override { return Timer(detail::TheRealBackend()->Start(detail::EntryKind::Timer, d)); }
  Timer AfterFunc(Duration d, std::function<void()> fn) override {
    return Timer(detail::TheRealBackend()->Start(detail::EntryKind::Func, d, std::move(fn)));
  }
  std::shared_ptr<Chan<Time>> After(Duration d) override {
    auto e = detail::TheRealBackend()->Start(detail::EntryKind::Timer, d);
    return std::shared_ptr<Chan<Time>>(e, &e->ch);
  }
  void Sleep(Duration d) override {
    if (d > Duration::zero()) std::this_thread::sleep_for(d);
  }
};

Clock& RealClock() {
  static auto* clock = new RealClockImpl;
  return *clock;
}

// The fake clock.

FakeClock::FakeClock() : FakeClock(Time(std::chrono::seconds(1609459200))) {}

FakeClock::FakeClock(Time start) : b_(std::make_shared<detail::FakeBackend>(start)) {}

FakeClock::~FakeClock() = default;

Time FakeClock::Now() const { return Time(std::chrono::nanoseconds(b_->Now())); }

Ticker FakeClock::NewTicker(Duration period) { return Ticker(b_->Start(detail::EntryKind::Ticker, period)); }

Timer FakeClock::NewTimer(Duration d) { return Timer(b_->Start(detail::EntryKind::Timer, d)); }

Timer FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  return Timer(b_->Start(detail::EntryKind::Func, d, std::move(fn)));
}

std::shared_ptr<Chan<Time>> FakeClock::After(Duration d) {
  auto e = b_->Start(detail::EntryKind::Timer, d);
  return std::shared_ptr<Chan<Time>>(e, &e->ch);
}

void FakeClock::Sleep(Duration d) {
  if (d <= Duration::zero()) return;
  Timer t = NewTimer(d);
  t.C().Recv();
}

void FakeClock::Add(Duration d) { b_->AdvanceTo(b_->Now() + std::max(d, Duration::zero()).count()); }

void FakeClock::Set(Time t) {
  int64_t target = t.time_since_epoch().count();
  if (target < b_->Now()) {
    b_->SetBack(target);
  } else {
    b_->AdvanceTo(target);
  }
}

size_t FakeClock::Waiters() const { return b_->Pending(); }

bool FakeClock::BlockUntil(size_t n, Duration timeout) const { return b_->WaitPending(n, timeout); }

}  // namespace kelvane::util
