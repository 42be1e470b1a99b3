// The fan-out of container services from the logs scheduler to the
// container log launchers. It keeps no services, only its subscribers'
// queues and the services present; a service added while nobody listens
// is not handed over, but a later subscriber can ask for the present ones.
//
//   auto services = std::make_shared<service::Services>();
//   auto& docker = services->GetAddedServicesForType("docker");   // a launcher
//   services->AddService(std::make_shared<service::Service>("docker", "abc", 0));  // waits for every subscriber
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/util/chan.h"
#include "pkg/util/mutex.h"

namespace kelvane::logs::service {

struct Service {
  Service(std::string type, std::string identifier, int64_t creationTime)
      : Type(std::move(type)), Identifier(std::move(identifier)), CreationTime(creationTime) {}
  std::string Type;
  std::string Identifier;
  int64_t CreationTime = 0;  // 0: there before autodiscovery started; 1: came later
  // "<type>://<identifier>"
  std::string GetEntityID() const { return Type + "://" + Identifier; }
};

using ServiceChan = util::Chan<std::shared_ptr<Service>>;

class Services {
 public:
  // Each call makes a new unbuffered queue that receives every matching service.
  ServiceChan& GetAddedServicesForType(const std::string& type);
  // The same, and at the same moment the services of the type added and
  // not removed before: a late subscriber misses none of them.
  ServiceChan& GetAddedServicesForType(const std::string& type, std::vector<std::shared_ptr<Service>>* current);
  ServiceChan& GetRemovedServicesForType(const std::string& type);
  ServiceChan& GetAllAddedServices();
  // The same, and at the same moment the services of every type added and
  // not removed before.
  ServiceChan& GetAllAddedServices(std::vector<std::shared_ptr<Service>>* current);
  ServiceChan& GetAllRemovedServices();
  // Hands the service to every subscriber of its type, then to every
  // all-types subscriber, in subscription order, waiting for each.
  void AddService(const std::shared_ptr<Service>& s);
  void RemoveService(const std::shared_ptr<Service>& s);

 private:
  using Subscribers = std::list<ServiceChan>;
  void deliver(Subscribers* perType, Subscribers& all, const std::shared_ptr<Service>& s) REQUIRES(mu_);

  util::Mutex mu_;
  std::map<std::string, Subscribers> addedPerType_ GUARDED_BY(mu_);
  std::map<std::string, Subscribers> removedPerType_ GUARDED_BY(mu_);
  Subscribers allAdded_ GUARDED_BY(mu_);
  Subscribers allRemoved_ GUARDED_BY(mu_);
  // The services added and not removed, by type and identifier.
  std::map<std::string, std::map<std::string, std::shared_ptr<Service>>> current_ GUARDED_BY(mu_);
};

}  // namespace kelvane::logs::service
