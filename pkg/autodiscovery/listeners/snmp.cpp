#include "pkg/autodiscovery/listeners/snmp.h"

#include <map>
#include <thread>

#include "pkg/collector/corechecks/snmp/snmplib/snmplib.h"
#include "pkg/snmp/snmp.h"
#include "pkg/snmp/subnet/subnet.h"
#include "pkg/util/log/log.h"
#include "pkg/util/mutex.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"

namespace kelvane::listeners {
namespace snmplib = collector::corechecks::snmp::snmplib;
namespace {

constexpr uint64_t kMaxAddresses = uint64_t{1} << 16;

class SNMPService final : public Service {
 public:
  SNMPService(std::string adIdentifier, std::string entityID, std::string deviceIP, snmp::Config config)
      : adIdentifier_(std::move(adIdentifier)),
        entityID_(std::move(entityID)),
        deviceIP_(std::move(deviceIP)),
        config_(std::move(config)) {}

  std::expected<std::vector<std::string>, util::Error> GetADIdentifiers(const util::Context&) override {
    return std::vector<std::string>{adIdentifier_};
  }
  std::optional<std::vector<std::string>> GetCheckNames(const util::Context&) override { return std::nullopt; }
  int64_t GetCreationTime() const override { return 0; }
  std::string GetEntity() const override { return entityID_; }
  std::string GetTaggerEntity() const override { return entityID_; }
  std::expected<std::string, util::Error> GetHostname(const util::Context&) override {
    return std::unexpected(ErrNotSupported());
  }
  std::expected<std::map<std::string, std::string>, util::Error> GetHosts(const util::Context&) override {
    return std::map<std::string, std::string>{{"", deviceIP_}};
  }
  std::expected<int64_t, util::Error> GetPid(const util::Context&) override {
    return std::unexpected(ErrNotSupported());
  }
  std::expected<std::vector<ContainerPort>, util::Error> GetPorts(const util::Context&) override {
    return std::vector<ContainerPort>{{config_.Port, util::Sprintf("p%d", config_.Port)}};
  }
  std::expected<ServiceTags, util::Error> GetTags() override { return ServiceTags{}; }
  bool HasFilter(std::string_view) const override { return false; }
  bool IsReady(const util::Context&) override { return true; }
  std::expected<std::string, util::Error> GetExtraConfig(std::string_view key) override {
    const auto& c = config_;
    auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
    if (key == "autodiscovery_subnet") return c.Network;
    if (key == "version") return c.Version;
    if (key == "timeout") return std::to_string(c.Timeout);
    if (key == "retries") return std::to_string(c.Retries);
    if (key == "oid_batch_size") return std::to_string(c.OidBatchSize);
    if (key == "community") return c.Community;
    if (key == "user") return c.User;
    if (key == "auth_key") return c.AuthKey;
    if (key == "auth_protocol") return c.AuthProtocol;
    if (key == "priv_key") return c.PrivKey;
    if (key == "priv_protocol") return c.PrivProtocol;
    if (key == "context_engine_id") return c.ContextEngineID;
    if (key == "context_name") return c.ContextName;
    if (key == "loader") return c.Loader;
    if (key == "namespace") return c.Namespace;
    if (key == "tags") {
      std::string out;
      for (size_t i = 0; i < c.Tags.size(); ++i) {
        std::string t = c.Tags[i];
        std::replace(t.begin(), t.end(), ',', '_');
        out += (i ? "," : "") + t;
      }
      return out;
    }
    if (key == "collect_device_metadata") return flag(c.CollectDeviceMetadata);
    if (key == "min_collection_interval") return std::to_string(c.MinCollectionInterval);
    if (key == "use_device_id_as_hostname") return flag(c.UseDeviceIDAsHostname);
    return std::unexpected(ErrNotSupported());
  }

 private:
  std::string adIdentifier_;
  std::string entityID_;
  std::string deviceIP_;
  snmp::Config config_;
};

struct Subnet {
  std::string adIdentifier;
  snmp::Config config;
  snmp::subnet::Subnet network;
  uint64_t count = 0;
  std::string cacheKey;
  std::map<std::string, std::string> devices;     // entity ID -> address; under the listener's lock
  std::map<std::string, int64_t> deviceFailures;  // under the listener's lock
};

class SNMPListener final : public ServiceListener {
 public:
  explicit SNMPListener(snmp::ListenerConfig config) : config_(std::move(config)) {
    auto [ctx, cancel] = util::WithCancel(util::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~SNMPListener() override { Stop(); }

  void Listen(ServiceChan* newService, ServiceChan* delService) override {
    newService_ = newService;
    delService_ = delService;
    task_ = util::StartThread("snmp-listener", [this] { Scan(); });
  }

  void Stop() override {
    cancel_();
    if (task_.joinable()) task_.join();
    for (auto& w : workers_) {
      if (w.joinable()) w.join();
    }
    workers_.clear();
  }

 private:
  struct Job {
    Subnet* subnet;
    std::string ip;
  };

  void Scan() {
    for (const auto& c : config_.Configs) {
      auto s = ParseSubnet(c);
      if (!s) {
        log::Errorf("Couldn't parse SNMP network: %s", s.error());
        continue;
      }
      subnets_.push_back(std::make_unique<Subnet>(std::move(*s)));
      loadCache(*subnets_.back());
    }
    int64_t workers = config_.Workers == 0 ? 2 : config_.Workers;
    if (config_.AllowedFailures == 0) config_.AllowedFailures = 3;
    int64_t interval = config_.DiscoveryInterval == 0 ? 3600 : config_.DiscoveryInterval;
    if (interval < 1) {
      log::Warnf("snmp_listener.discovery_interval %d is below 1 second, using 3600", interval);
      interval = 3600;
    }
    for (int64_t i = 0; i < workers; ++i) {
      workers_.push_back(util::StartThread("snmp-lsn-wrk", [this] { Worker(); }));
    }
    auto nextTick = std::chrono::steady_clock::now() + std::chrono::seconds(interval);
    while (true) {
      for (auto& s : subnets_) {
        for (uint64_t n = 0; n < s->count; ++n) {
          std::string ip = s->network.Address(n);
          if (s->config.IsIPIgnored(ip)) continue;
          if (!jobs_.Send(ctx_, Job{s.get(), ip}) || ctx_.Err()) return;
        }
      }
      if (nextTick > std::chrono::steady_clock::now()) (void)ctx_.Done().RecvUntil(nextTick);  // tick or stop
      if (ctx_.Err()) return;
      const auto now = std::chrono::steady_clock::now();
      while (nextTick <= now) nextTick += std::chrono::seconds(interval);
    }
  }

  std::expected<Subnet, util::Error> ParseSubnet(const snmp::Config& c) {
    auto network = snmp::subnet::ParseCIDR(c.Network);
    if (!network) return std::unexpected(network.error());
    auto count = network->Count(snmp::subnet::kMaxAddresses);
    if (!count) return std::unexpected(count.error());
    Subnet s;
    s.network = std::move(*network);
    s.count = *count;
    s.adIdentifier = c.ADIdentifier.empty() ? "snmp" : c.ADIdentifier;
    s.config = c;
    s.cacheKey = "snmp:" + c.Digest(c.Network);
    return s;
  }

  void Worker() {
    const snmplib::ScopedRequestContext stopWaits(ctx_);  // a stop ends a probe in flight
    while (true) {
      auto job = jobs_.Recv(ctx_);
      if (!job) {
        log::Debugf("Stopping SNMP worker");
        return;
      }
      log::Debugf("Handling IP %s", job->ip);
      checkDevice(*job->subnet, job->ip);
    }
  }

  void checkDevice(Subnet& subnet, const std::string& ip) {
    auto params = subnet.config.BuildSNMPParams(ip);
    if (!params) {
      log::Errorf("Error building params for device %s: %v", ip, params.error());
      return;
    }
    const std::string entityID = subnet.config.Digest(ip);
    snmplib::Client client(std::move(*params));
    if (auto err = client.Connect()) {
      log::Debugf("SNMP connect to %s error: %v", ip, err);
      deleteService(entityID, subnet);
      return;
    }
    auto value = client.Get({"1.3.6.1.2.1.1.2.0"});
    if (!value) {
      log::Debugf("SNMP get to %s error: %v", ip, value.error());
      deleteService(entityID, subnet);
    } else if (!value->Variables.empty() && value->Variables[0].repr != snmplib::Variable::Repr::None) {
      log::Debugf("SNMP get to %s success: %v", ip, value->Variables[0].RawString());
      createService(entityID, subnet, ip, true);
    } else {
      log::Debugf("SNMP get to %s no data", ip);
      deleteService(entityID, subnet);
    }
    (void)client.Close();  // nothing to do about a failed close
  }

  void createService(const std::string& entityID, Subnet& subnet, const std::string& ip, bool writeCache) {
    util::MutexLock lock(mu_);
    if (services_.contains(entityID)) return;
    auto svc = std::make_shared<SNMPService>(subnet.adIdentifier, entityID, ip, subnet.config);
    services_[entityID] = svc;
    subnet.devices[entityID] = ip;
    subnet.deviceFailures[entityID] = 0;
    if (writeCache) writeCacheLocked(subnet);
    if (newService_) (void)newService_->Send(ctx_, svc);  // gives up on the stop
  }

  void deleteService(const std::string& entityID, Subnet& subnet) {
    util::MutexLock lock(mu_);
    auto it = services_.find(entityID);
    if (it == services_.end()) return;
    int64_t& failures = subnet.deviceFailures[entityID];
    failures++;
    if (config_.AllowedFailures != -1 && failures >= config_.AllowedFailures) {
      ServicePtr svc = it->second;
      if (delService_) (void)delService_->Send(ctx_, svc);  // gives up on the stop
      services_.erase(it);
      subnet.devices.erase(entityID);
      writeCacheLocked(subnet);
    }
  }

  void writeCacheLocked(const Subnet& subnet) REQUIRES(mu_) {
    std::vector<std::string> ips;
    ips.reserve(subnet.devices.size());
    for (const auto& [_, ip] : subnet.devices) ips.push_back(ip);
    if (auto failed = snmp::subnet::WriteDevices(subnet.cacheKey, ips)) {
      if (failed->step == snmp::subnet::CacheError::Step::kEncode) {
        log::Errorf("Couldn't marshal cache: %s", failed->err);
      } else {
        log::Errorf("Couldn't write cache: %s", failed->err);
      }
    }
  }

  void loadCache(Subnet& subnet) {
    auto ips = snmp::subnet::ReadDevices(subnet.cacheKey);
    if (!ips) {
      if (ips.error().step == snmp::subnet::CacheError::Step::kRead) {
        log::Errorf("Couldn't read cache for %s: %s", subnet.cacheKey, ips.error().err);
      } else {
        log::Errorf("Couldn't unmarshal cache for %s: %s", subnet.cacheKey, ips.error().err);
      }
      return;
    }
    for (const auto& ip : *ips) createService(subnet.config.Digest(ip), subnet, ip, false);
  }

  snmp::ListenerConfig config_;
  util::Context ctx_;
  util::CancelFunc cancel_;
  ServiceChan* newService_ = nullptr;
  ServiceChan* delService_ = nullptr;
  util::Chan<Job> jobs_{0};
  std::thread task_;
  std::vector<std::thread> workers_;
  std::vector<std::unique_ptr<Subnet>> subnets_;  // written by the scan task before the workers start
  util::Mutex mu_;
  std::map<std::string, ServicePtr> services_ GUARDED_BY(mu_);
};

}  // namespace

ServicePtr NewSNMPService(std::string adIdentifier, std::string entityID, std::string deviceIP,
                          const snmp::Config& config) {
  return std::make_shared<SNMPService>(std::move(adIdentifier), std::move(entityID), std::move(deviceIP), config);
}

std::expected<ServiceListenerPtr, util::Error> NewSNMPListener() {
  auto config = snmp::NewListenerConfig();
  if (!config) return std::unexpected(config.error());
  return std::make_unique<SNMPListener>(std::move(*config));
}

void RegisterSNMPListener() { Register("snmp", NewSNMPListener); }

}  // namespace kelvane::listeners
