/*
 * Keeps the catalog of listener factories and implements the environment listener. Register and
 * LookupFactory work on one process-wide map, which RegisterBuiltinListeners fills. The
 * environment listener runs a short task that tests a fixed list of features, sends one constant
 * service for each one present, and then ends. Its services are not withdrawn, so the queue for
 * removed services goes unused.
 */
#include <map>
#include <thread>

#include "pkg/autodiscovery/listeners/ecs.h"
#include "pkg/autodiscovery/listeners/container.h"
#include "pkg/autodiscovery/listeners/environment.h"
#include "pkg/autodiscovery/listeners/service.h"
#include "pkg/autodiscovery/listeners/snmp.h"
#include "pkg/config/features.h"
#include "pkg/util/log/log.h"
#include "pkg/util/thread.h"

namespace kelvane::listeners {
namespace {

// Built on first use, so registration does not depend on the order in which static objects are
// initialised.
std::map<std::string, ServiceListenerFactory>& Catalog() {
  static std::map<std::string, ServiceListenerFactory> c;
  return c;
}

// Stands for a feature rather than a workload: the one string is both its identifier and its
// entity. It has no tags, and host, port, PID and extra config lookups answer ErrNotSupported.
class EnvironmentService final : public Service {
 public:
  explicit EnvironmentService(std::string adID) : adID_(std::move(adID)) {}
  std::expected<std::vector<std::string>, util::Error> GetADIdentifiers(const util::Context&) override {
    return std::vector<std::string>{adID_};
  }
  std::optional<std::vector<std::string>> GetCheckNames(const util::Context&) override { return std::nullopt; }
  int64_t GetCreationTime() const override { return 0; }
  std::string GetEntity() const override { return adID_; }
  std::expected<std::string, util::Error> GetExtraConfig(std::string_view) override {
    return std::unexpected(ErrNotSupported());
  }
  std::expected<std::string, util::Error> GetHostname(const util::Context&) override {
    return std::unexpected(ErrNotSupported());
  }
  std::expected<std::map<std::string, std::string>, util::Error> GetHosts(const util::Context&) override {
    return std::unexpected(ErrNotSupported());
  }
  std::expected<int64_t, util::Error> GetPid(const util::Context&) override {
    return std::unexpected(ErrNotSupported());
  }
  std::expected<std::vector<ContainerPort>, util::Error> GetPorts(const util::Context&) override {
    return std::unexpected(ErrNotSupported());
  }
  std::string GetTaggerEntity() const override { return {}; }
  std::expected<ServiceTags, util::Error> GetTags() override { return ServiceTags{}; }
  bool HasFilter(std::string_view) const override { return false; }
  bool IsReady(const util::Context&) override { return true; }

 private:
  std::string adID_;
};

class EnvironmentListener final : public ServiceListener {
 public:
  explicit EnvironmentListener(FeatureTest present) : present_(std::move(present)) {}
  // The task uses this object's members, so it must be joined before they go. A repeated Stop
  // finds nothing to join and does no harm.
  ~EnvironmentListener() override { Stop(); }

  void Listen(ServiceChan* newService, ServiceChan*) override {
    // A second Listen before Stop is ignored. After Stop the thread is no longer joinable, so
    // Listen would announce everything again.
    if (task_.joinable()) return;
    task_ = util::StartThread("ad-env-listener", [this, newService] { CreateServices(newService); });
  }

  // The task ends on its own once every service was taken, or as soon as
  // the engine closed its queue.
  void Stop() override {
    if (task_.joinable()) task_.join();
  }

 private:
  void CreateServices(ServiceChan* newService) {
    // Each pair is the service name, then the feature to test for. The two can differ: feature
    // "kubernetes" yields "_kubelet".
    static constexpr std::pair<std::string_view, std::string_view> kFeatures[] = {
        {"docker", "docker"},
        {"kubelet", "kubernetes"},
        {"ecs_fargate", "ecsfargate"},
        {"eks_fargate", "eksfargate"},
        {"cri", "cri"},
        {"containerd", "containerd"},
        {"kube_orchestrator", "orchestratorexplorer"},
    };
    for (const auto& [service, feature] : kFeatures) {
      if (!present_(feature)) continue;
      log::Infof("Listener created %s service from environment", service);
      // A failed send means the queue is closed, so the remaining features and "_container" are
      // skipped too.
      if (!newService->Send(std::make_shared<EnvironmentService>("_" + std::string(service)))) return;
    }
    // Sent once however many of the three are present. "cri" alone yields "_cri" but no
    // "_container".
    if (present_("docker") || present_("containerd") || present_("ecsfargate")) {
      log::Info("Listener created container service from environment");
      (void)newService->Send(std::make_shared<EnvironmentService>("_container"));  // closed: the engine stopped
    }
  }

  FeatureTest present_;
  std::thread task_;
};

}  // namespace

const util::Error& ErrNotSupported() {
  static const util::Error e("AD: variable not supported by listener");
  return e;
}

// A null factory is turned away before the map is touched, so an earlier entry under that name
// survives.
void Register(const std::string& name, ServiceListenerFactory factory) {
  if (!factory) {
    log::Warnf("Service listener factory %s does not exist.", name);
    return;
  }
  if (Catalog().contains(name)) log::Warnf("Service listener factory %s already registered. Ignoring.", name);
  Catalog()[name] = std::move(factory);
}

// The pointer leads into the map. Adding other names leaves it valid, but registering the same
// name again replaces the factory behind it.
const ServiceListenerFactory* LookupFactory(const std::string& name) {
  auto it = Catalog().find(name);
  return it == Catalog().end() ? nullptr : &it->second;
}

void RegisterBuiltinListeners() {
  static const bool once = [] {
    Register("environment", []() -> std::expected<ServiceListenerPtr, util::Error> {
      // Features are queried when the listener's task runs, not at registration.
      return NewEnvironmentListener([](std::string_view f) { return config::IsFeaturePresent(f); });
    });
    RegisterECSListener();
    RegisterSNMPListener();
    return true;
  }();
  (void)once;
  RegisterContainerListener();
}

ServiceListenerPtr NewEnvironmentListener(FeatureTest present) {
  return std::make_unique<EnvironmentListener>(std::move(present));
}

}  // namespace kelvane::listeners
