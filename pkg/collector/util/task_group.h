// Background tasks that nobody waits for on the spot (a check's Stop or
// Cancel that outlives its time limit). The group owns their threads and
// joins the finished ones whenever a new one starts. At the end, Wait joins
// every task (for tests and owners whose tasks are known to end); LetGo,
// which the destructor calls, joins the finished ones and hands the rest
// to util::LetGo: a Stop or Cancel that never returns is not waited for.
//
//   collectorutil::TaskGroup tasks("check-stop");
//   tasks.Go([c] { c->Stop(); });
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "pkg/util/thread.h"

namespace kelvane::collector::collectorutil {

class TaskGroup {
 public:
  // `name` names the group's threads.
  explicit TaskGroup(std::string name) : name_(std::move(name)) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { LetGo(); }

  void Go(std::function<void()> fn) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t = util::StartThread(name_, [fn = std::move(fn), done] {
      fn();
      done->store(true);
    });
    std::list<Task> finished;
    {
      std::lock_guard lk(mu_);
      reapLocked(finished);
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

  // Joins the tasks that have ended and lets the others go on in the
  // background, never joined. Returns how many were let go.
  size_t LetGo() {
    std::list<Task> all;
    {
      std::lock_guard lk(mu_);
      all.swap(tasks_);
    }
    size_t letGo = 0;
    for (auto& t : all) {
      if (t.done->load()) {
        t.thread.join();
      } else {
        util::LetGo(t.thread);
        ++letGo;
      }
    }
    return letGo;
  }

  // Tasks started and not joined yet (ended or not).
  size_t Size() {
    std::lock_guard lk(mu_);
    return tasks_.size();
  }

  // Tasks that have not ended yet.
  size_t Running() {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& t : tasks_) n += t.done->load() ? 0 : 1;
    return n;
  }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void reapLocked(std::list<Task>& finished) {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        finished.splice(finished.end(), tasks_, it++);
      } else {
        ++it;
      }
    }
  }

  const std::string name_;
  std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace kelvane::collector::collectorutil
