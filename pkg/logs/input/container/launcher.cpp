/*
 * Picks one container launcher from a list and then passes Start and Stop on to it. The choice
 * runs on its own thread, which repeats selectOnce until a candidate is available, nothing is
 * worth retrying, or Stop is called. After a choice the thread ends, and later starts go straight
 * to active_.
 */
#include "pkg/logs/input/container/launcher.h"

#include "pkg/util/duration.h"
#include "pkg/util/log/log.h"
#include "pkg/util/select.h"
#include "pkg/util/thread.h"

namespace kelvane::logs::input::container {

namespace {

// Keeps active_ non-null after a failed construction, so the choice counts as made and a later
// Start does not select again.
class NoopLauncher final : public restart::Restartable {
 public:
  void Start() override {}
  void Stop() override {}
};

}  // namespace

Launcher::Launcher(std::vector<Launchable> candidates) : candidates_(std::move(candidates)) {}

Launcher::~Launcher() { Stop(); }

bool Launcher::HasActiveLauncher() {
  util::MutexLock lock(mu_);
  return active_ != nullptr;
}

void Launcher::Start() {
  {
    util::MutexLock lock(mu_);
    if (active_) {
      stop_ = true;
      active_->Start();
      return;
    }
    stop_ = false;
  }
  // Assigning over a std::thread that is still joinable would terminate the process.
  if (thread_.joinable()) thread_.join();       // a selection that gave up before
  util::Select().Recv(wake_).Default().Wait();  // drops a wake left from an earlier stop
  thread_ = util::StartThread("logs-cont-lnch", [this] { run(); });
}

// The one slot in wake_ keeps the signal even if the selection is not waiting yet. The join is
// outside the lock because run needs mu_ to see stop_ and leave.
void Launcher::Stop() {
  {
    util::MutexLock lock(mu_);
    stop_ = true;
    if (active_) active_->Stop();
  }
  (void)wake_.TrySend(util::Signal{});
  if (thread_.joinable()) thread_.join();
}

void Launcher::run() {
  for (;;) {
    util::Duration wait{};
    {
      util::MutexLock lock(mu_);
      if (stop_) return;
      auto [retry, after] = selectOnce();
      stop_ = !retry;
      if (!retry) return;
      wait = after;
    }
    // Waits without the lock, so Stop can get in and cut the wait short.
    util::Select().Recv(wake_).Timeout(wait, [] {}).Wait();
  }
}

std::pair<bool, util::Duration> Launcher::selectOnce() {
  retry::Retrier* kept = nullptr;
  for (const auto& c : candidates_) {
    Availability a = c.IsAvailable();
    if (a.available) {
      std::unique_ptr<restart::Restartable> l = c.Launcher();
      active_ = l ? std::move(l) : std::make_unique<NoopLauncher>();
      active_->Start();
      return {false, {}};
    }
    // Keeps the latest time: of retries due in 10 s and 30 s, the 30 s one sets the wait.
    if (a.retrier && (!kept || kept->NextRetry() < a.retrier->NextRetry())) kept = a.retrier;
  }
  if (!kept) {
    log::Info("Nothing to retry - stopping");
    return {false, {}};
  }
  util::Duration wait = kept->NextRetry() - util::Now();
  // A retry time already past means trying again at once.
  if (wait < util::Duration::zero()) wait = util::Duration::zero();
  log::Infof("Could not find an available a container launcher - will try again in %s",
             util::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(wait)));
  return {true, wait};
}

}  // namespace kelvane::logs::input::container
