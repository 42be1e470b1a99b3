// Background tasks that nobody waits for on the spot (a check's Stop or
// Cancel that outlives its time limit) but that must still be joined: the
// group owns their threads, joins the finished ones whenever a new one
// starts, and joins the rest when it is destroyed or Wait is called.
//
//   collectorutil::TaskGroup tasks;
//   tasks.Go([c] { c->Stop(); });
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace kelvane::collector::collectorutil {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  void Go(std::function<void()> fn) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([fn = std::move(fn), done] {
      fn();
      done->store(true);
    });
    std::list<Task> finished;
    {
      std::lock_guard lk(mu_);
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        if (it->done->load()) {
          finished.splice(finished.end(), tasks_, it++);
        } else {
          ++it;
        }
      }
      tasks_.push_back(Task{std::move(t), std::move(done)});
    }
    for (auto& f : finished) f.thread.join();
  }

  // Joins every task started so far.
  void Wait() {
    std::list<Task> all;
    {
      std::lock_guard lk(mu_);
      all.swap(tasks_);
    }
    for (auto& t : all) t.thread.join();
  }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace kelvane::collector::collectorutil
