// The subnet discovery of a network-mode "snmp" instance: walks every
// address of the subnet once per interval with a pool of workers, probes
// each with one GET of sysObjectID, keeps the devices that answered (until
// they fail `discovery_allowed_failures` probes) and their addresses in the
// persistent cache "snmp:<digest>".
//
//   auto d = std::make_unique<snmp::Discovery>(cfg);
//   d->Start();
//   for (auto* dc : d->GetDiscoveredDeviceConfigs()) ...;   // borrowed for one run
//   d->Stop();                                             // joins its threads
#pragma once

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/collector/corechecks/snmp/checkconfig.h"
#include "pkg/collector/corechecks/snmp/devicecheck.h"
#include "pkg/util/context.h"
#include "pkg/util/mutex.h"

namespace kelvane::collector::corechecks::snmp {

class Discovery {
 public:
  explicit Discovery(std::shared_ptr<const CheckConfig> config);
  ~Discovery();
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;

  void Start();
  // Signals the stop and joins the discovery's threads.
  void Stop();
  // The device checks of the table; shared with it, not copied.
  std::vector<std::shared_ptr<DeviceCheck>> GetDiscoveredDeviceConfigs();

 private:
  struct Device {
    DeviceDigest digest;
    std::string ip;
    std::shared_ptr<DeviceCheck> check;
  };
  void discoverDevices();
  void runWorker(int n);
  util::Error checkDevice(const std::string& ip);
  void createDevice(const DeviceDigest& digest, const std::string& ip, bool writeCache);
  void deleteDevice(const DeviceDigest& digest);
  void loadCache();
  void writeCache() REQUIRES(mu_);

  const std::shared_ptr<const CheckConfig> config_;
  std::string cacheKey_;
  util::Context ctx_;
  util::CancelFunc cancel_;
  util::Chan<std::string> jobs_{0};
  std::thread task_;
  std::vector<std::thread> workers_;
  util::Mutex mu_;
  std::map<DeviceDigest, Device> discoveredDevices_ GUARDED_BY(mu_);
  std::map<DeviceDigest, std::string> devices_ GUARDED_BY(mu_);
  std::map<DeviceDigest, int64_t> deviceFailures_ GUARDED_BY(mu_);
};

}  // namespace kelvane::collector::corechecks::snmp
