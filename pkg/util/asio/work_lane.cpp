#include "pkg/util/asio/work_lane.h"

#include <algorithm>

#include "pkg/util/thread.h"

namespace kelvane::asioutil {

WorkLane::WorkLane(Options o) : opts_(std::move(o)) {
  if (opts_.onDemand) return;
  util::MutexLock l(mu_);
  for (size_t i = 0; i < std::max<size_t>(1, opts_.threads); i++) {
    auto t = util::TryStartThread(opts_.name, [this] { Run(); });
    if (!t) break;
    threads_.push_back(std::move(*t));
    alive_++;
  }
}

std::vector<std::thread> WorkLane::TakeEnded() {
  std::vector<std::thread> out;
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (std::find(ended_.begin(), ended_.end(), it->get_id()) != ended_.end()) {
      out.push_back(std::move(*it));
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  ended_.clear();
  return out;
}

bool WorkLane::Post(Job job) {
  std::vector<std::thread> ended;
  {
    util::MutexLock l(mu_);
    if (stop_) return false;
    ended = TakeEnded();
    queue_.push_back(std::move(job));
    if (opts_.onDemand && alive_ < std::max<size_t>(1, opts_.threads)) {
      // A thread for the new work (an on-demand thread ends when idle, so
      // those alive are busy or about to take it).
      auto t = util::TryStartThread(opts_.name, [this] { Run(); });
      if (t) {
        threads_.push_back(std::move(*t));
        alive_++;
      } else if (alive_ == 0) {
        queue_.pop_back();
        l.Unlock();
        for (auto& e : ended) e.join();
        return false;
      }
    }
    cv_.NotifyOne();
  }
  for (auto& e : ended) e.join();
  return true;
}

void WorkLane::Run() {
  for (;;) {
    Job job;
    {
      util::MutexLock l(mu_);
      if (opts_.onDemand) {
        if (stop_ || queue_.empty()) {
          alive_--;
          ended_.push_back(std::this_thread::get_id());
          return;
        }
      } else {
        cv_.Wait(l, [this]() REQUIRES(mu_) { return stop_ || !queue_.empty(); });
        if (stop_) {
          alive_--;
          return;
        }
      }
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

void WorkLane::Stop() {
  std::deque<Job> dropped;
  std::vector<std::thread> threads;
  {
    util::MutexLock l(mu_);
    stop_ = true;
    dropped.swap(queue_);
    threads.swap(threads_);
    ended_.clear();
    cv_.NotifyAll();
  }
  dropped.clear();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

size_t WorkLane::Threads() const {
  util::MutexLock l(mu_);
  return alive_;
}

}  // namespace kelvane::asioutil
