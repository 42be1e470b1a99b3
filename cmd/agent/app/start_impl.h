// What the start and the stop of the agent share between `agent run` and
// the service form: the name of the step under way, and the bound on a
// start that a stop request finds still running.
//
//   util::Chan<int> raw(1), signals(1);
//   StopsDuringStart<int> watch(raw, signals, [](const int& sig) { return "signal 'terminated'"; });
//   util::Error err = StartAgent();
//   watch.StartEnded();
//   ... take the stop request from `signals` ...
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "cmd/agent/app/start.h"
#include "pkg/util/chan.h"
#include "pkg/util/clock.h"
#include "pkg/util/duration.h"
#include "pkg/util/log/log.h"
#include "pkg/util/select.h"
#include "pkg/util/thread.h"

namespace kelvane::agent::app {

// The step of the start under way ("loading the check configurations"),
// for the line of a start that a stop request could not wait for.
void SetStartStep(std::string_view step);
std::string StartStep();

// Test hooks: `hook` runs as each step of StopAgent and ShutdownProcessTasks
// begins, with the step's name (it may hold the step); the stop's bound in
// place of kStopDeadline.
void SetStopStepHookForTest(std::function<void(std::string_view)> hook);
void SetStopDeadlineForTest(util::Duration bound);

// Ends the process with kStopCutStatus after a start held past `bound`
// from the stop request `why`, naming the step that held it.
[[noreturn]] void EndHeldStart(std::string_view why, std::chrono::milliseconds bound);

// Passes what comes on `in` to `out` (offered: a full `out` drops it; a
// closed `in` closes `out`). A stop request (one `stopName` names; it
// answers "" for anything else) that comes before StartEnded is taken once
// the start is done, as every request is; but when the start has not ended
// within `bound` of it, the process is ended (EndHeldStart): a start held
// for good (a peer that never lets one of its steps go) does not hold the
// stop for good.
template <class T>
class StopsDuringStart {
 public:
  StopsDuringStart(util::Chan<T>& in, util::Chan<T>& out, std::function<std::string(const T&)> stopName,
                   std::chrono::milliseconds bound = kStopDeadline)
      : in_(in), out_(out), stopName_(std::move(stopName)), bound_(bound) {
    thread_ = util::StartThread("stop-requests", [this] { Run(); });
  }
  ~StopsDuringStart() {
    quit_.Close();
    thread_.join();
  }
  StopsDuringStart(const StopsDuringStart&) = delete;
  StopsDuringStart& operator=(const StopsDuringStart&) = delete;

  void StartEnded() { (void)startEnded_.TrySend(util::Signal{}); }

 private:
  void Run() {
    bool started = false;
    bool quit = false;
    std::optional<std::string> held;  // the stop request that came during the start
    while (!quit) {
      std::optional<util::Timer> timer;
      if (held && !started) timer.emplace(util::RealClock().NewTimer(bound_));
      util::Select()
          .Recv(held ? nullptr : &in_,
                [&](std::optional<T> v) {
                  if (!v) {
                    out_.Close();
                    quit = true;
                    return;
                  }
                  (void)out_.TrySend(*v);  // a full queue holds a request already
                  if (started) return;
                  std::string why = stopName_(*v);
                  if (why.empty()) return;
                  log::Infof("Received %s during the start: the agent stops once the start is done", why);
                  held = std::move(why);
                })
          .Recv(startEnded_,
                [&] {
                  started = true;
                  held.reset();
                })
          .Recv(timer ? &timer->C() : nullptr, [&] { EndHeldStart(*held, bound_); })
          .Recv(quit_, [&] { quit = true; })
          .Wait();
    }
  }

  util::Chan<T>& in_;
  util::Chan<T>& out_;
  std::function<std::string(const T&)> stopName_;
  std::chrono::milliseconds bound_;
  util::Chan<util::Signal> startEnded_{1};
  util::Chan<util::Signal> quit_{0};
  std::thread thread_;
};

}  // namespace kelvane::agent::app
