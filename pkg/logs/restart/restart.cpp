/*
 * Runs groups of components from a list of shared pointers, in order on the caller's thread or, in
 * the parallel stopper, with one thread per member. The factories return both stoppers as
 * `Stopper`, so one group can be a member of another. The lists have no lock: `Add` must not
 * overlap with another `Add`, `Start` or `Stop` on the same group.
 */
#include "pkg/logs/restart/restart.h"
#include "pkg/util/thread.h"

#include <thread>

namespace kelvane::logs::restart {

void Starter::Add(std::vector<std::shared_ptr<Startable>> components) {
  for (auto& c : components) components_.push_back(std::move(c));
}

void Starter::Start() {
  for (auto& c : components_) {
    // A null member is skipped, so an optional component can be passed in unchecked.
    if (c) c->Start();
  }
}

namespace {

class SerialStopper final : public Stopper {
 public:
  explicit SerialStopper(std::vector<std::shared_ptr<Stoppable>> components) : components_(std::move(components)) {}
  void Add(std::vector<std::shared_ptr<Stoppable>> components) override {
    for (auto& c : components) components_.push_back(std::move(c));
  }
  void Stop() override {
    for (auto& c : components_) {
      if (c) c->Stop();
    }
  }

 private:
  std::vector<std::shared_ptr<Stoppable>> components_;
};

class ParallelStopper final : public Stopper {
 public:
  explicit ParallelStopper(std::vector<std::shared_ptr<Stoppable>> components) : components_(std::move(components)) {}
  void Add(std::vector<std::shared_ptr<Stoppable>> components) override {
    for (auto& c : components) components_.push_back(std::move(c));
  }
  void Stop() override {
    std::vector<std::thread> tasks;
    tasks.reserve(components_.size());
    for (auto& c : components_) {
      // The lambda copies the shared pointer, so its thread holds its own reference to the
      // component.
      if (c) tasks.push_back(util::StartThread("logs-stop", [c] { c->Stop(); }));
    }
    // Destroying a `std::thread` that is still joinable would terminate the process.
    for (auto& t : tasks) t.join();
  }

 private:
  std::vector<std::shared_ptr<Stoppable>> components_;
};

}  // namespace

std::shared_ptr<Starter> NewStarter(std::vector<std::shared_ptr<Startable>> components) {
  return std::make_shared<Starter>(std::move(components));
}

std::shared_ptr<Stopper> NewSerialStopper(std::vector<std::shared_ptr<Stoppable>> components) {
  return std::make_shared<SerialStopper>(std::move(components));
}

std::shared_ptr<Stopper> NewParallelStopper(std::vector<std::shared_ptr<Stoppable>> components) {
  return std::make_shared<ParallelStopper>(std::move(components));
}

}  // namespace kelvane::logs::restart
