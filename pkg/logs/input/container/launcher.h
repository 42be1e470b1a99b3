// The container log launcher: an ordered list of candidate launchers
// (Docker, Kubernetes), each with an availability test and a constructor;
// it runs the first that is available. While none is, it tries again when
// the latest of the candidates' retriers allows, and gives up when no
// candidate can become available by waiting.
//
//   container::Launcher l({{dockerAvailable, makeDocker}, {kubeAvailable, makeKube}});
//   l.Start();      // selection on its own thread ("logs-cont-lnch")
//   l.Stop();       // stops the chosen launcher; a Start after it restarts that one
#pragma once

#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/logs/restart/restart.h"
#include "pkg/util/chan.h"
#include "pkg/util/mutex.h"
#include "pkg/util/retry/retry.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::logs::input::container {

struct Availability {
  bool available = false;
  // When trying again makes sense; null: never.
  retry::Retrier* retrier = nullptr;
};

struct Launchable {
  std::function<Availability()> IsAvailable;
  // Null when construction failed (a no-op launcher runs instead).
  std::function<std::unique_ptr<restart::Restartable>()> Launcher;
};

class Launcher final : public restart::Restartable {
 public:
  explicit Launcher(std::vector<Launchable> candidates);
  ~Launcher() override;

  void Start() override;
  void Stop() override;

  // Tests: whether a launcher was chosen.
  bool HasActiveLauncher();

 private:
  void run();
  // One pass: whether to try again, and after how long.
  std::pair<bool, util::Duration> selectOnce() REQUIRES(mu_);

  const std::vector<Launchable> candidates_;
  util::Mutex mu_;
  std::unique_ptr<restart::Restartable> active_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
  // Wakes a waiting selection at Stop.
  util::Chan<util::Signal> wake_{1};
  std::thread thread_;
};

}  // namespace kelvane::logs::input::container
