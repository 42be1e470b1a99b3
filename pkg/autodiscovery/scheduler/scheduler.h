// The meta scheduler: the one point through which autodiscovery hands
// configurations to their consumers. It holds named schedulers and fans
// every call out to all of them, one call at a time.
//
//   scheduler::MetaScheduler ms;
//   ms.Register("check", checkScheduler);   // a Scheduler*, owned by its subsystem
//   ms.Schedule(configs);                   // every registered scheduler sees the list
//   ms.Unschedule(gone);
//   ms.Stop();                              // stops every scheduler; registrations stay
#pragma once

#include <map>
#include <string>
#include <vector>

#include "pkg/autodiscovery/integration/integration.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::scheduler {

// What a consumer of configurations implements. The lists are read-only
// for the consumer; the calls never run concurrently with each other.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  virtual void Schedule(const std::vector<integration::Config>& configs) = 0;
  virtual void Stop() = 0;
  virtual void Unschedule(const std::vector<integration::Config>& configs) = 0;
};

class MetaScheduler {
 public:
  MetaScheduler() = default;
  MetaScheduler(const MetaScheduler&) = delete;
  MetaScheduler& operator=(const MetaScheduler&) = delete;

  // Replaces an existing name after "Scheduler %s already registered,
  // overriding it". The scheduler must outlive its registration.
  void Register(const std::string& name, Scheduler* s);
  // "Scheduler %s no registered, skipping" for an unknown name.
  void Deregister(const std::string& name);
  void Schedule(const std::vector<integration::Config>& configs);
  void Unschedule(const std::vector<integration::Config>& configs);
  void Stop();

 private:
  util::Mutex m_;
  std::map<std::string, Scheduler*> activeSchedulers_ GUARDED_BY(m_);
};

}  // namespace kelvane::scheduler
