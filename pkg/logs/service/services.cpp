/*
 * Keeps the services currently known by type and identifier, and announces each addition and
 * removal to subscribers of that type and to subscribers of all types. Every subscription creates
 * a channel of its own and returns a reference to it, so the containers must not move their
 * elements as they grow. `mu_` stays held during delivery, so announcements follow the order of
 * the calls.
 */
#include "pkg/logs/service/services.h"

namespace kelvane::logs::service {

ServiceChan& Services::GetAddedServicesForType(const std::string& type) {
  util::MutexLock l(mu_);
  return addedPerType_[type].emplace_back(0);
}

// Copying and subscribing under one lock means a service added concurrently is either in `current`
// or sent on the channel, not missed. `current` is appended to, not cleared.
ServiceChan& Services::GetAddedServicesForType(const std::string& type,
                                               std::vector<std::shared_ptr<Service>>* current) {
  util::MutexLock l(mu_);
  if (auto it = current_.find(type); it != current_.end()) {
    for (const auto& [id, s] : it->second) current->push_back(s);
  }
  return addedPerType_[type].emplace_back(0);
}

ServiceChan& Services::GetRemovedServicesForType(const std::string& type) {
  util::MutexLock l(mu_);
  return removedPerType_[type].emplace_back(0);
}

ServiceChan& Services::GetAllAddedServices() {
  util::MutexLock l(mu_);
  return allAdded_.emplace_back(0);
}

ServiceChan& Services::GetAllAddedServices(std::vector<std::shared_ptr<Service>>* current) {
  util::MutexLock l(mu_);
  for (const auto& [type, byID] : current_) {
    for (const auto& [id, s] : byID) current->push_back(s);
  }
  return allAdded_.emplace_back(0);
}

ServiceChan& Services::GetAllRemovedServices() {
  util::MutexLock l(mu_);
  return allRemoved_.emplace_back(0);
}

void Services::deliver(Subscribers* perType, Subscribers& all, const std::shared_ptr<Service>& s) {
  if (perType) {
    for (auto& ch : *perType) ch.Send(s);
  }
  for (auto& ch : all) ch.Send(s);
}

void Services::AddService(const std::shared_ptr<Service>& s) {
  util::MutexLock l(mu_);
  current_[s->Type][s->Identifier] = s;
  auto it = addedPerType_.find(s->Type);
  deliver(it == addedPerType_.end() ? nullptr : &it->second, allAdded_, s);
}

// Matches by type and identifier, so `s` may be another object than the one added. The removal is
// announced even when nothing matched.
void Services::RemoveService(const std::shared_ptr<Service>& s) {
  util::MutexLock l(mu_);
  if (auto c = current_.find(s->Type); c != current_.end()) {
    c->second.erase(s->Identifier);
    if (c->second.empty()) current_.erase(c);
  }
  auto it = removedPerType_.find(s->Type);
  deliver(it == removedPerType_.end() ? nullptr : &it->second, allRemoved_, s);
}

}  // namespace kelvane::logs::service
