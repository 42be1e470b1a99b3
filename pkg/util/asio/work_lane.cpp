#include "pkg/util/asio/work_lane.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <thread>
#include <vector>

#include "pkg/util/mutex.h"
#include "pkg/util/thread.h"

namespace kelvane::asioutil {

// Everything the lane's threads touch: shared with them, so a thread let go
// at the stop may outlive the WorkLane.
struct WorkLane::Core {
  explicit Core(Options o) : opts(std::move(o)) {}

  const Options opts;
  mutable util::Mutex mu;
  util::CondVar work;   // a job or the stop
  util::CondVar ended;  // a thread ended
  std::deque<Job> queue GUARDED_BY(mu);
  std::vector<std::thread> threads GUARDED_BY(mu);
  // Threads that ended, to be joined outside the lock.
  std::vector<std::thread::id> endedIds GUARDED_BY(mu);
  // Of the jobs queued or running.
  std::vector<std::weak_ptr<Waiter>> waiters GUARDED_BY(mu);
  size_t alive GUARDED_BY(mu) = 0;
  size_t letGo GUARDED_BY(mu) = 0;
  bool stop GUARDED_BY(mu) = false;
  bool stopped GUARDED_BY(mu) = false;  // a Stop has run
};

namespace {

using Core = WorkLane::Core;

void Run(const std::shared_ptr<Core>& c) {
  for (;;) {
    WorkLane::Job job;
    {
      util::MutexLock l(c->mu);
      if (!c->opts.onDemand) c->work.Wait(l, [&c]() REQUIRES(c->mu) { return c->stop || !c->queue.empty(); });
      if (c->stop || c->queue.empty()) {
        c->alive--;
        c->endedIds.push_back(std::this_thread::get_id());
        c->ended.NotifyAll();
        return;
      }
      job = std::move(c->queue.front());
      c->queue.pop_front();
    }
    job();
  }
}

// `c` is `*self`, the core the new thread shares.
bool StartOne(Core& c, const std::shared_ptr<Core>& self) REQUIRES(c.mu) {
  auto body = [self] { Run(self); };
  auto t = c.opts.startThread ? c.opts.startThread(c.opts.name, body) : util::TryStartThread(c.opts.name, body);
  if (!t) return false;
  c.threads.push_back(std::move(*t));
  c.alive++;
  return true;
}

// Threads that ended, out of the table (to be joined outside the lock).
std::vector<std::thread> TakeEnded(Core& c) REQUIRES(c.mu) {
  std::vector<std::thread> out;
  for (auto it = c.threads.begin(); it != c.threads.end();) {
    if (std::find(c.endedIds.begin(), c.endedIds.end(), it->get_id()) != c.endedIds.end()) {
      out.push_back(std::move(*it));
      it = c.threads.erase(it);
    } else {
      ++it;
    }
  }
  c.endedIds.clear();
  return out;
}

}  // namespace

WorkLane::WorkLane(Options o) : core_(std::make_shared<Core>(std::move(o))) {
  Core& c = *core_;
  if (c.opts.onDemand) return;
  util::MutexLock l(c.mu);
  for (size_t i = 0; i < std::max<size_t>(1, c.opts.threads); i++) {
    if (!StartOne(c, core_)) break;
  }
}

bool WorkLane::Post(Job job, std::weak_ptr<Waiter> waiter) {
  Core& c = *core_;
  std::vector<std::thread> ended;
  {
    util::MutexLock l(c.mu);
    if (c.stop) return false;
    ended = TakeEnded(c);
    if (!waiter.expired()) {
      std::erase_if(c.waiters, [](const std::weak_ptr<Waiter>& w) { return w.expired(); });
      c.waiters.push_back(std::move(waiter));
    }
    c.queue.push_back(std::move(job));
    // A thread for the new work (an on-demand thread ends when idle, so
    // those alive are busy or about to take it).
    if (c.opts.onDemand && c.alive < std::max<size_t>(1, c.opts.threads) && !StartOne(c, core_) && c.alive == 0) {
      Job refused = std::move(c.queue.back());
      c.queue.pop_back();
      l.Unlock();
      refused = nullptr;
      for (auto& e : ended) e.join();
      return false;
    }
    c.work.NotifyOne();
  }
  for (auto& e : ended) e.join();
  return true;
}

void WorkLane::BeginStop() {
  Core& c = *core_;
  std::deque<Job> dropped;
  {
    util::MutexLock l(c.mu);
    if (c.stop) return;
    c.stop = true;
    dropped.swap(c.queue);
    c.work.NotifyAll();
  }
  dropped.clear();
}

void WorkLane::Stop() {
  BeginStop();
  if (core_->opts.stopWait.count() > 0) {
    Stop(std::chrono::steady_clock::now() + core_->opts.stopWait);
  } else {
    Finish(std::nullopt);
  }
}

void WorkLane::Stop(std::chrono::steady_clock::time_point deadline) {
  BeginStop();
  Finish(deadline);
}

void WorkLane::Finish(std::optional<std::chrono::steady_clock::time_point> deadline) {
  Core& c = *core_;
  std::vector<std::thread> threads;
  std::vector<std::thread::id> endedIds;
  std::vector<std::shared_ptr<Waiter>> abandoned;
  {
    util::MutexLock l(c.mu);
    if (c.stopped) return;
    c.stopped = true;
    // Stopping, the lane starts no thread: the table is complete.
    threads.swap(c.threads);
    auto done = [&c]() REQUIRES(c.mu) { return c.alive == 0; };
    if (deadline) {
      (void)c.ended.WaitUntil(l, *deadline, done);
    } else {
      c.ended.Wait(l, done);
    }
    endedIds.swap(c.endedIds);
    if (!done()) {
      for (auto& w : c.waiters) {
        if (auto s = w.lock()) abandoned.push_back(std::move(s));
      }
    }
    c.waiters.clear();
  }
  size_t letGo = 0;
  for (auto& t : threads) {
    if (std::find(endedIds.begin(), endedIds.end(), t.get_id()) != endedIds.end()) {
      t.join();
    } else {
      util::LetGo(t);
      letGo++;
    }
  }
  // After the threads' fate is settled: a job that ends from here on finds
  // its waiter dropped and delivers nothing.
  for (auto& w : abandoned) w->Drop();
  util::MutexLock l(c.mu);
  c.letGo += letGo;
}

size_t WorkLane::Threads() const {
  util::MutexLock l(core_->mu);
  return core_->alive;
}

size_t WorkLane::LetGoThreads() const {
  util::MutexLock l(core_->mu);
  return core_->letGo;
}

}  // namespace kelvane::asioutil
