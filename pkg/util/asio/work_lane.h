// Blocking work kept off a server's I/O threads: a lane of a few named
// threads that run queued jobs in order. A lane `onDemand` starts its
// threads only when work comes and lets them end once nothing is queued
// (for rare, long work such as building an archive); otherwise its threads
// run from the start to Stop.
//
//   asioutil::WorkLane handlers({.name = "api-handler", .threads = 1});
//   asioutil::WorkLane slow({.name = "api-slow", .threads = 1, .onDemand = true});
//   handlers.Post([req] { ... });                 // false once stopped
//   Response r = co_await asioutil::OnLane(handlers, std::move(job));   // lane_await.h
//   handlers.Stop();   // queued jobs are dropped undone; running ones are waited for
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/util/mutex.h"

namespace kelvane::asioutil {

class WorkLane {
 public:
  using Job = std::move_only_function<void()>;
  struct Options {
    std::string name;  // the threads' name
    size_t threads = 1;
    bool onDemand = false;
  };

  explicit WorkLane(Options o);
  ~WorkLane() { Stop(); }
  WorkLane(const WorkLane&) = delete;
  WorkLane& operator=(const WorkLane&) = delete;

  // Queues `job`; false (and `job` dropped) once the lane is stopped or
  // its thread could not start.
  bool Post(Job job);
  // Drops what is queued, waits for the running jobs and joins the threads.
  void Stop();
  // Threads alive now.
  size_t Threads() const;

 private:
  void Run();
  // Threads that ended (on demand), to be joined outside the lock.
  std::vector<std::thread> TakeEnded() REQUIRES(mu_);

  const Options opts_;
  mutable util::Mutex mu_;
  util::CondVar cv_;
  std::deque<Job> queue_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  std::vector<std::thread::id> ended_ GUARDED_BY(mu_);
  size_t alive_ GUARDED_BY(mu_) = 0;
  bool stop_ GUARDED_BY(mu_) = false;
};

}  // namespace kelvane::asioutil
