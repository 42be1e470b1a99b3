// What every service listener and every service offers, and the listener
// catalog that maps a listener name to the factory that builds it.
//
//   listeners::Register("environment", [] { return listeners::NewEnvironmentListener(); });
//   auto factory = listeners::LookupFactory("environment");
//   auto l = (*factory)();                 // a listener or why not
//   (*l)->Listen(&newServices, &delServices);
//   ...
//   (*l)->Stop();
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/chan.h"
#include "pkg/util/context.h"
#include "pkg/util/error.h"

namespace kelvane::listeners {

// One port of a service.
struct ContainerPort {
  int64_t Port = 0;
  std::string Name;
  friend bool operator==(const ContainerPort&, const ContainerPort&) = default;
};

// The tags of a service at the checks cardinality and their hash.
struct ServiceTags {
  std::vector<std::string> tags;
  std::string hash;
};

// "AD: variable not supported by listener": what a service answers for a
// template variable it cannot supply.
const util::Error& ErrNotSupported();

class Service {
 public:
  virtual ~Service() = default;
  virtual std::expected<std::vector<std::string>, util::Error> GetADIdentifiers(const util::Context& ctx) = 0;
  // The check names the workload asks for; nullopt when it names none
  // (an empty list is a list).
  virtual std::optional<std::vector<std::string>> GetCheckNames(const util::Context& ctx) = 0;
  // 0 when the workload existed when the listener started, 1 later.
  virtual int64_t GetCreationTime() const = 0;
  virtual std::string GetEntity() const = 0;
  virtual std::expected<std::string, util::Error> GetExtraConfig(std::string_view key) = 0;
  virtual std::expected<std::string, util::Error> GetHostname(const util::Context& ctx) = 0;
  virtual std::expected<std::map<std::string, std::string>, util::Error> GetHosts(const util::Context& ctx) = 0;
  virtual std::expected<int64_t, util::Error> GetPid(const util::Context& ctx) = 0;
  // Ascending by number.
  virtual std::expected<std::vector<ContainerPort>, util::Error> GetPorts(const util::Context& ctx) = 0;
  virtual std::string GetTaggerEntity() const = 0;
  virtual std::expected<ServiceTags, util::Error> GetTags() = 0;
  // "MetricsFilter", "LogsFilter"; false for any other type.
  virtual bool HasFilter(std::string_view filter) const = 0;
  virtual bool IsReady(const util::Context& ctx) = 0;
};

using ServicePtr = std::shared_ptr<Service>;
using ServiceChan = util::Chan<ServicePtr>;

class ServiceListener {
 public:
  virtual ~ServiceListener() = default;
  // Remembers the queues and starts the listener's task; returns at once.
  // A send that finds the queue closed gives up.
  virtual void Listen(ServiceChan* newService, ServiceChan* delService) = 0;
  // Ends the listener's task and waits for it.
  virtual void Stop() = 0;
};

using ServiceListenerPtr = std::unique_ptr<ServiceListener>;
using ServiceListenerFactory = std::function<std::expected<ServiceListenerPtr, util::Error>()>;

// Adds a factory to the catalog. A null factory is refused with "Service
// listener factory %s does not exist."; a name already taken logs
// "Service listener factory %s already registered. Ignoring." and the new
// factory takes its place all the same.
void Register(const std::string& name, ServiceListenerFactory factory);
// The factory registered under the name, or null.
const ServiceListenerFactory* LookupFactory(const std::string& name);
// Registers the listeners of this build ("environment", "container"); idempotent.
void RegisterBuiltinListeners();

}  // namespace kelvane::listeners
