#include "pkg/util/timer_service.h"

#include <chrono>
#include <deque>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/util/mutex.h"
#include "pkg/util/thread.h"

namespace kelvane::util {
namespace detail {

// The threads of one service: a queue of due calls, served by threads
// started as the calls need them.
class TimerPool : public std::enable_shared_from_this<TimerPool> {
 public:
  TimerPool(std::string name, size_t maxThreads) : name_(std::move(name)), max_(std::max<size_t>(maxThreads, 1)) {}

  void Post(std::function<void()> fn) {
    MutexLock lock(mu_);
    if (quit_) return;
    q_.push_back(std::move(fn));
    if (threads_.empty()) {
      if (!StartOneLocked()) {
        // No thread at all: run the call here rather than never.
        auto call = std::move(q_.back());
        q_.pop_back();
        lock.Unlock();
        call();
        return;
      }
    } else {
      GrowLocked();
    }
    cv_.NotifyOne();
  }

  void Shutdown() {
    std::vector<std::thread> threads;
    {
      MutexLock lock(mu_);
      quit_ = true;
      recheck_.Stop();
      q_.clear();
      threads.swap(threads_);
      cv_.NotifyAll();
    }
    for (auto& t : threads) {
      if (t.get_id() == std::this_thread::get_id()) {
        LetGo(t);
      } else {
        t.join();
      }
    }
  }

  size_t Threads() {
    MutexLock lock(mu_);
    return threads_.size();
  }

 private:
  bool StartOneLocked() REQUIRES(mu_) {
    auto t = TryStartThread(name_, [this] { Loop(); });
    if (!t) return false;
    threads_.push_back(std::move(*t));
    ++idle_;  // idle until it takes a call
    return true;
  }

  // One more thread only when every thread is held up in a call that
  // blocks (none began or ended a call for a while) and calls wait: a
  // burst of short calls waits its turn on the threads there are. While
  // that may still happen, it is looked at again shortly.
  void GrowLocked() REQUIRES(mu_) {
    if (quit_ || q_.empty() || idle_ > 0 || threads_.size() >= max_) return;
    if (std::chrono::steady_clock::now() - lastProgress_ >= kHeldUp) {
      (void)StartOneLocked();  // refused: the threads there are serve the calls
      return;
    }
    if (recheck_) return;  // one look pending
    recheck_ = RealClock().AfterFunc(kHeldUp, [w = weak_from_this()] {
      if (auto p = w.lock()) {
        MutexLock lock(p->mu_);
        p->recheck_ = Timer();
        p->GrowLocked();
      }
    });
  }

  void Loop() {
    MutexLock lock(mu_);
    for (;;) {
      cv_.Wait(lock, [&]() REQUIRES(mu_) { return quit_ || !q_.empty(); });
      if (quit_) return;
      std::function<void()> call = std::move(q_.front());
      q_.pop_front();
      --idle_;
      lastProgress_ = std::chrono::steady_clock::now();
      // Calls still wait and this call may block: looked at again shortly
      // (a call posted while this thread was starting found it idle).
      GrowLocked();
      lock.Unlock();
      call();
      call = nullptr;  // drops what the call held before taking the lock
      lock.Lock();
      ++idle_;
      lastProgress_ = std::chrono::steady_clock::now();
    }
  }

  static constexpr auto kHeldUp = std::chrono::milliseconds(20);

  const std::string name_;
  const size_t max_;
  Mutex mu_;
  CondVar cv_;
  std::deque<std::function<void()>> q_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;  // threads not in a call (or starting)
  bool quit_ GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point lastProgress_ GUARDED_BY(mu_);
  Timer recheck_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
};

struct TimerTaskState : std::enable_shared_from_this<TimerTaskState> {
  TimerTaskState(Clock& c, std::weak_ptr<TimerPool> p, Duration per, std::function<void()> f)
      : clock(c), pool(std::move(p)), period(per), fn(std::move(f)) {}

  // Schedules the next call `d` from now.
  void Arm(Duration d) REQUIRES(mu) {
    timer = clock.AfterFunc(d, [w = weak_from_this()] {
      if (auto s = w.lock()) s->Fire();
    });
  }

  // The clock says the call is due.
  void Fire() {
    if (pool.expired() && !inlineCalls) return;  // the service is gone
    if (inlineCalls) {
      Run();
      return;
    }
    if (auto p = pool.lock()) p->Post([s = shared_from_this()] { s->Run(); });
  }

  void Run() {
    {
      MutexLock lock(mu);
      if (stopped) return;
      running = true;
      runner = std::this_thread::get_id();
    }
    fn();
    MutexLock lock(mu);
    running = false;
    runner = std::thread::id();
    cv.NotifyAll();
    if (stopped) return;
    if (period <= Duration::zero()) {
      stopped = true;
      return;
    }
    Time now = clock.Now();
    due += period;
    if (due <= now) {
      due += ((now - due) / period + 1) * period;  // skips the calls missed
    } else if (due - now > period) {
      due = now + period;  // the clock was set back
    }
    Arm(due - now);
  }

  void Stop() {
    MutexLock lock(mu);
    stopped = true;
    timer.Stop();
    if (running && runner != std::this_thread::get_id()) cv.Wait(lock, [&]() REQUIRES(mu) { return !running; });
  }

  Clock& clock;
  const std::weak_ptr<TimerPool> pool;
  const bool inlineCalls = pool.expired();
  const Duration period;
  const std::function<void()> fn;

  Mutex mu;
  CondVar cv;
  bool stopped GUARDED_BY(mu) = false;
  bool running GUARDED_BY(mu) = false;
  std::thread::id runner GUARDED_BY(mu);
  Time due GUARDED_BY(mu);
  Timer timer GUARDED_BY(mu);
};

}  // namespace detail

TimerTask& TimerTask::operator=(TimerTask&& other) noexcept {
  if (this != &other) {
    Stop();
    s_ = std::move(other.s_);
  }
  return *this;
}

TimerTask::~TimerTask() { Stop(); }

void TimerTask::Stop() {
  if (s_) s_->Stop();
}

bool TimerTask::Active() const {
  if (!s_) return false;
  MutexLock lock(s_->mu);
  return !s_->stopped;
}

TimerService::TimerService(std::string name, size_t maxThreads)
    : pool_(std::make_shared<detail::TimerPool>(std::move(name), maxThreads)) {}

TimerService::~TimerService() { pool_->Shutdown(); }

TimerTask TimerService::Every(Clock& clock, Duration first, Duration period, std::function<void()> fn) {
  // Only the real clock's calls go to the threads; a test clock calls on
  // the thread that moves it.
  std::weak_ptr<detail::TimerPool> pool;
  if (&clock == &RealClock()) pool = pool_;
  auto s = std::make_shared<detail::TimerTaskState>(clock, pool, period, std::move(fn));
  {
    MutexLock lock(s->mu);
    first = std::max(first, Duration::zero());
    s->due = clock.Now() + first;
    s->Arm(first);
  }
  return TimerTask(std::move(s));
}

size_t TimerService::Threads() const { return pool_->Threads(); }

TimerService& Timers() {
  static auto* service = new TimerService("timers", 4);
  return *service;
}

}  // namespace kelvane::util
