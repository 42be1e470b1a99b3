// Blocking work kept off a server's I/O threads: a lane of a few named
// threads that run queued jobs in order. A lane `onDemand` starts its
// threads only when work comes and lets them end once nothing is queued
// (for rare, long work such as building an archive); otherwise its threads
// run from the start to Stop.
//
//   asioutil::WorkLane handlers({.name = "api-handler", .threads = 1});
//   asioutil::WorkLane slow({.name = "api-slow", .threads = 1, .onDemand = true, .stopWait = 3s});
//   handlers.Post([req] { ... });                 // false once stopped
//   Response r = co_await asioutil::OnLane(handlers, std::move(job));   // lane_await.h
//   handlers.Stop();   // queued jobs are dropped undone; running ones are waited for
//
// Lanes stopped together share one bound: each is told first, then each is
// waited for until the same deadline (so hung jobs on both hold the stop
// one bound, not two):
//
//   const auto deadline = std::chrono::steady_clock::now() + 3s;
//   handlers.BeginStop();
//   slow.BeginStop();
//   handlers.Stop(deadline);
//   slow.Stop(deadline);
//
// Stop waits for the running jobs for as long as they take, or, with
// `stopWait`, that long at most: a thread whose job is still running then is
// let go (util::LetGo, counted) and ends when its job does. The lane's own
// state is shared with its threads, so a thread let go never touches a lane
// that is gone; its job must own what it touches (copies, shared pointers),
// and what it hands its result to is dropped by Stop (a Waiter, see Post).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/util/error.h"

namespace kelvane::asioutil {

class WorkLane {
 public:
  using Job = std::move_only_function<void()>;
  struct Options {
    std::string name;  // the threads' name
    size_t threads = 1;
    bool onDemand = false;
    // Zero: Stop waits for the running jobs however long they take.
    std::chrono::milliseconds stopWait{0};
    // Starts one of its threads (util::TryStartThread when unset; a test
    // puts a failing one here, as a pids-limited container would).
    std::function<std::expected<std::thread, util::Error>(std::string_view name, std::function<void()> body)>
        startThread;
  };

  // Where a job delivers its result. Stop calls Drop on the waiters of the
  // jobs still running once it gives up on them: from then on the job must
  // not deliver (Drop and the delivery exclude each other: lane_await.h).
  class Waiter {
   public:
    virtual ~Waiter() = default;
    virtual void Drop() = 0;
  };

  explicit WorkLane(Options o);
  ~WorkLane() { Stop(); }
  WorkLane(const WorkLane&) = delete;
  WorkLane& operator=(const WorkLane&) = delete;

  // Queues `job`; false (and `job` dropped) once the lane is stopped or
  // its thread could not start. `waiter`, when given, is dropped by a Stop
  // that lets the job's thread go (the job holds it; once the job is gone
  // the lane forgets it).
  bool Post(Job job, std::weak_ptr<Waiter> waiter = {});
  // Drops what is queued, waits for the running jobs (see above) and joins
  // the threads; the ones let go are counted by LetGoThreads().
  void Stop();
  // The two halves of Stop, for lanes stopped under one deadline: BeginStop
  // drops what is queued and tells the threads to end, waiting for nothing;
  // Stop(deadline) waits for the running jobs until `deadline` at the latest
  // (whatever `stopWait` says), then lets go the threads still running, as
  // Stop does. A lane stopped once stays stopped: a later call does nothing.
  void BeginStop();
  void Stop(std::chrono::steady_clock::time_point deadline);
  // Threads alive now (let go ones included, until they end).
  size_t Threads() const;
  // Threads this lane let go at its stops.
  size_t LetGoThreads() const;

  // The lane's state, shared with its threads (work_lane.cpp).
  struct Core;

 private:
  // Waits for the running jobs (until `deadline`, or for as long as they
  // take without one), joins the threads that ended and lets go the rest.
  void Finish(std::optional<std::chrono::steady_clock::time_point> deadline);

  std::shared_ptr<Core> core_;
};

}  // namespace kelvane::asioutil
