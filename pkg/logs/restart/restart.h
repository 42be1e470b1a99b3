// Start and stop groups of the logs agent and its inputs: a `Starter`
// starts its members one after the other, a `SerialStopper` stops them in
// list order, a `ParallelStopper` stops them all at once and waits for all.
// Stoppers are themselves stoppable, so a group can hold another group.
//
//   auto inputs = restart::NewParallelStopper({scanner, listeners});
//   auto all = restart::NewSerialStopper({inputs, provider, auditor});
//   all->Stop();   // inputs together, then the provider, then the auditor
#pragma once

#include <memory>
#include <vector>

namespace kelvane::logs::restart {

class Startable {
 public:
  virtual ~Startable() = default;
  virtual void Start() = 0;
};

class Stoppable {
 public:
  virtual ~Stoppable() = default;
  virtual void Stop() = 0;
};

class Restartable : public Startable, public Stoppable {};

class Stopper : public Stoppable {
 public:
  // Appends the components, in the given order.
  virtual void Add(std::vector<std::shared_ptr<Stoppable>> components) = 0;
};

class Starter : public Startable {
 public:
  explicit Starter(std::vector<std::shared_ptr<Startable>> components) : components_(std::move(components)) {}
  void Add(std::vector<std::shared_ptr<Startable>> components);
  // Each member's Start returns before the next one's begins.
  void Start() override;

 private:
  std::vector<std::shared_ptr<Startable>> components_;
};

std::shared_ptr<Starter> NewStarter(std::vector<std::shared_ptr<Startable>> components = {});
// Stops members in list order, each after the previous one returned.
std::shared_ptr<Stopper> NewSerialStopper(std::vector<std::shared_ptr<Stoppable>> components = {});
// Stops every member on its own thread and returns when all have returned.
std::shared_ptr<Stopper> NewParallelStopper(std::vector<std::shared_ptr<Stoppable>> components = {});

}  // namespace kelvane::logs::restart
