#include "pkg/collector/corechecks/snmp/discovery.h"

#include "pkg/snmp/subnet/subnet.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"

namespace kelvane::collector::corechecks::snmp {
namespace subnet = ::kelvane::snmp::subnet;

Discovery::Discovery(std::shared_ptr<const CheckConfig> config) : config_(std::move(config)) {
  auto [ctx, cancel] = util::WithCancel(util::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  cacheKey_ = util::Sprintf("%s:%s", "snmp", config_->GetDeviceDigest(config_->Network));
}

Discovery::~Discovery() { Stop(); }

void Discovery::Start() {
  log::Debugf("subnet %s: Start discovery", config_->Network);
  task_ = util::StartThread("snmp-discovery", [this] { discoverDevices(); });
}

void Discovery::Stop() {
  if (cancel_) {
    log::Debugf("subnet %s: Stop discovery", config_->Network);
    cancel_();
  }
  if (task_.joinable()) task_.join();
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
  workers_.clear();
}

std::vector<std::shared_ptr<DeviceCheck>> Discovery::GetDiscoveredDeviceConfigs() {
  util::MutexLock lock(mu_);
  std::vector<std::shared_ptr<DeviceCheck>> out;
  out.reserve(discoveredDevices_.size());
  for (const auto& [_, d] : discoveredDevices_) out.push_back(d.check);
  return out;
}

void Discovery::discoverDevices() {
  const std::string& network = config_->Network;
  auto parsed = subnet::ParseCIDR(network);
  auto count = parsed ? parsed->Count(subnet::kMaxAddresses) : std::unexpected(parsed.error());
  if (!count) {
    log::Errorf("subnet %s: Couldn't parse SNMP network: %s", network, count.error());
    return;
  }
  loadCache();
  for (int64_t i = 0; i < config_->DiscoveryWorkers; ++i) {
    workers_.push_back(util::StartThread("snmp-disc-wrk", [this, i] { runWorker(static_cast<int>(i)); }));
  }
  int64_t interval = config_->DiscoveryInterval;
  if (interval < 1) {
    log::Warnf("subnet %s: discovery_interval %d is below 1 second, using 3600", network, interval);
    interval = 3600;
  }
  auto nextTick = std::chrono::steady_clock::now() + std::chrono::seconds(interval);
  while (true) {
    log::Debugf("subnet %s: Run discovery", network);
    for (uint64_t n = 0; n < *count; ++n) {
      const std::string ip = parsed->Address(n);
      if (config_->IsIPIgnored(ip)) continue;
      if (!jobs_.Send(ctx_, ip) || ctx_.Err()) {
        log::Debugf("subnet %s: Stop scheduling devices", network);
        return;
      }
    }
    // Ticks do not accumulate: a pass longer than the interval is followed
    // at once by one further pass.
    auto now = std::chrono::steady_clock::now();
    if (nextTick > now) {
      (void)ctx_.Done().RecvUntil(nextTick);  // a timeout or the stop; told apart by Err()
    }
    if (ctx_.Err()) {
      log::Debugf("subnet %s: Stop scheduling devices", network);
      return;
    }
    now = std::chrono::steady_clock::now();
    while (nextTick <= now) nextTick += std::chrono::seconds(interval);
  }
}

void Discovery::runWorker(int n) {
  log::Debugf("subnet %s: Start SNMP worker %d", config_->Network, n);
  const snmplib::ScopedRequestContext stopWaits(ctx_);  // a stop ends a probe in flight
  while (true) {
    auto job = jobs_.Recv(ctx_);
    if (!job) {
      log::Debugf("subnet %s: Stop SNMP worker %d", config_->Network, n);
      return;
    }
    log::Debugf("subnet %s: Handling IP %s", config_->Network, *job);
    if (auto err = checkDevice(*job)) log::Errorf("%s", err);
  }
}

util::Error Discovery::checkDevice(const std::string& ip) {
  CheckConfig probeConfig = config_->Copy();
  probeConfig.IPAddress = ip;
  auto session = NewSession(probeConfig);
  if (!session) return util::Errorf("error configure session for ip %s: %v", ip, session.error());
  const DeviceDigest digest = config_->GetDeviceDigest(ip);
  auto& s = **session;
  if (auto err = s.Connect()) {
    log::Debugf("subnet %s: SNMP connect to %s error: %v", config_->Network, ip, err);
    deleteDevice(digest);
    return {};
  }
  auto value = s.Get({"1.3.6.1.2.1.1.2.0"});
  if (!value) {
    log::Debugf("subnet %s: SNMP get to %s error: %v", config_->Network, ip, value.error());
    deleteDevice(digest);
  } else if (value->Variables.empty() || value->Variables[0].repr == snmplib::Variable::Repr::None) {
    log::Debugf("subnet %s: SNMP get to %s no data", config_->Network, ip);
    deleteDevice(digest);
  } else {
    log::Debugf("subnet %s: SNMP get to %s success: %v", config_->Network, ip, value->Variables[0].RawString());
    createDevice(digest, ip, true);
  }
  (void)s.Close();  // a close error changes nothing of the probe's result
  return {};
}

void Discovery::createDevice(const DeviceDigest& digest, const std::string& ip, bool writeCacheToo) {
  {
    // A known device answers each pass: no check is built for it again.
    util::MutexLock lock(mu_);
    if (discoveredDevices_.contains(digest)) return;
  }
  auto check = NewDeviceCheck(*config_, ip);
  if (!check) {
    log::Warnf("subnet %s: failed to create new device check `%s`: %s", config_->Network, ip, check.error());
    return;
  }
  util::MutexLock lock(mu_);
  if (discoveredDevices_.contains(digest)) return;
  discoveredDevices_[digest] = Device{digest, ip, std::shared_ptr<DeviceCheck>(std::move(*check))};
  devices_[digest] = ip;
  deviceFailures_[digest] = 0;
  if (writeCacheToo) writeCache();
}

void Discovery::deleteDevice(const DeviceDigest& digest) {
  util::MutexLock lock(mu_);
  if (!discoveredDevices_.contains(digest)) return;
  int64_t& failures = deviceFailures_[digest];
  failures++;
  const int64_t allowed = config_->DiscoveryAllowedFailures;
  if (allowed != -1 && failures >= allowed) {
    discoveredDevices_.erase(digest);
    devices_.erase(digest);
    deviceFailures_.erase(digest);
    writeCache();
  }
}

void Discovery::writeCache() {
  std::vector<std::string> ips;
  ips.reserve(devices_.size());
  for (const auto& [_, ip] : devices_) ips.push_back(ip);
  if (auto failed = subnet::WriteDevices(cacheKey_, ips)) {
    if (failed->step == subnet::CacheError::Step::kEncode) {
      log::Errorf("subnet %s: Couldn't marshal cache: %s", config_->Network, failed->err);
    } else {
      log::Errorf("subnet %s: Couldn't write cache: %s", config_->Network, failed->err);
    }
  }
}

void Discovery::loadCache() {
  auto ips = subnet::ReadDevices(cacheKey_);
  if (!ips) {
    const util::Error err = ips.error().step == subnet::CacheError::Step::kRead
                                ? util::Errorf("couldn't read cache for %s: %s", cacheKey_, ips.error().err)
                                : util::Errorf("couldn't unmarshal cache for %s: %s", cacheKey_, ips.error().err);
    log::Errorf("subnet %s: error reading cache: %s", config_->Network, err);
    return;
  }
  for (const auto& ip : *ips) createDevice(config_->GetDeviceDigest(ip), ip, false);
}

}  // namespace kelvane::collector::corechecks::snmp
