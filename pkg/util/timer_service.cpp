#include "pkg/util/timer_service.h"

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
class TimerPool {
 public:
  TimerPool(std::string name, size_t maxThreads) : name_(std::move(name)), max_(std::max<size_t>(maxThreads, 1)) {}

  void Post(std::function<void()> fn) {
    MutexLock lock(mu_);
    if (quit_) return;
    q_.push_back(std::move(fn));
    if (q_.size() > idle_ && threads_.size() < max_) {
      auto t = TryStartThread(name_, [this] { Loop(); });
      if (t) {
        threads_.push_back(std::move(*t));
        return;
      }
      if (threads_.empty()) {
        // No thread at all: run the call here rather than never.
        auto call = std::move(q_.back());
        q_.pop_back();
        lock.Unlock();
        call();
        return;
      }
    }
    cv_.NotifyOne();
  }

  void Shutdown() {
    std::vector<std::thread> threads;
    {
      MutexLock lock(mu_);
      quit_ = true;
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
  void Loop() {
    MutexLock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.Wait(lock, [&]() REQUIRES(mu_) { return quit_ || !q_.empty(); });
      --idle_;
      if (quit_) return;
      std::function<void()> call = std::move(q_.front());
      q_.pop_front();
      lock.Unlock();
      call();
      call = nullptr;  // drops what the call held before taking the lock
      lock.Lock();
    }
  }

  const std::string name_;
  const size_t max_;
  Mutex mu_;
  CondVar cv_;
  std::deque<std::function<void()>> q_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;
  bool quit_ GUARDED_BY(mu_) = false;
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
