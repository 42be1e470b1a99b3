/*
 * Passes each call to the registered schedulers in name order, holding one mutex throughout, so a
 * slow scheduler delays registrations and other calls too.
 */
#include "pkg/autodiscovery/scheduler/scheduler.h"

#include "pkg/util/log/log.h"

namespace kelvane::scheduler {

void MetaScheduler::Register(const std::string& name, Scheduler* s) {
  util::MutexLock lock(m_);
  if (activeSchedulers_.contains(name)) log::Warnf("Scheduler %s already registered, overriding it", name);
  // Only the pointer is swapped; the scheduler replaced is not stopped.
  activeSchedulers_[name] = s;
}

void MetaScheduler::Deregister(const std::string& name) {
  util::MutexLock lock(m_);
  if (activeSchedulers_.erase(name) == 0) log::Warnf("Scheduler %s no registered, skipping", name);
}

void MetaScheduler::Schedule(const std::vector<integration::Config>& configs) {
  util::MutexLock lock(m_);
  for (auto& [name, s] : activeSchedulers_) s->Schedule(configs);
}

void MetaScheduler::Unschedule(const std::vector<integration::Config>& configs) {
  util::MutexLock lock(m_);
  for (auto& [name, s] : activeSchedulers_) s->Unschedule(configs);
}

void MetaScheduler::Stop() {
  util::MutexLock lock(m_);
  // The entries stay in the map, so a later Schedule still reaches them.
  for (auto& [name, s] : activeSchedulers_) s->Stop();
}

}  // namespace kelvane::scheduler
