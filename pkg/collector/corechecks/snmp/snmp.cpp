#include "pkg/collector/corechecks/snmp/snmp.h"

#include <thread>

#include "pkg/aggregator/sender.h"
#include "pkg/collector/corechecks/checkbase.h"
#include "pkg/collector/corechecks/snmp/devicecheck.h"
#include "pkg/collector/corechecks/snmp/discovery.h"
#include "pkg/util/chan.h"
#include "pkg/util/log/log.h"
#include "pkg/util/thread.h"

namespace kelvane::collector::corechecks::snmp {
namespace {

class Check final : public CheckBase {
 public:
  Check() : CheckBase(kCheckName, kDefaultCheckInterval) {}
  ~Check() override {
    if (discovery_) discovery_->Stop();
  }

  util::Error Configure(const integration::Data& instance, const integration::Data& initConfig,
                        const std::string& source) override {
    auto cfg = NewCheckConfig(instance.str(), initConfig.str());
    if (!cfg) return util::Errorf("build config failed: %s", cfg.error());
    config_ = std::make_shared<CheckConfig>(std::move(*cfg));
    log::Debugf("SNMP configuration: %s", config_->ToString());
    integration::Data named = instance;
    if (config_->Name.empty()) {
      if (auto err = named.SetNameForInstance(config_->DeviceID)) {
        log::Debugf("error setting device_id as name: %s", err);
        named = instance;
      }
    }
    BuildID(named, initConfig);
    if (auto err = CommonConfigure(named, source)) return util::Errorf("common configure failed: %s", err);
    if (config_->IsDiscovery()) {
      discovery_ = std::make_unique<Discovery>(config_);
      discovery_->Start();
      return {};
    }
    auto dc = NewDeviceCheck(*config_, config_->IPAddress);
    if (!dc) return util::Errorf("failed to create device check: %s", dc.error());
    singleDeviceCk_ = std::move(*dc);
    return {};
  }

  util::Duration Interval() const override {
    return config_ ? util::Duration(config_->MinCollectionInterval) : CheckBase::Interval();
  }

  void Cancel() override {
    if (discovery_) {
      log::Debugf("subnet %s: Stop discovery", config_->Network);
      discovery_->Stop();
    }
  }

  util::Error Run() override {
    auto sender = aggregator::GetSender(ID());
    if (!sender) return sender.error();
    aggregator::Sender* s = sender->get();
    util::Error result;
    if (singleDeviceCk_) {
      singleDeviceCk_->SetSender(std::make_unique<MetricSender>(s, singleDeviceCk_->GetHostname()));
      result = singleDeviceCk_->Run(std::chrono::system_clock::now());
    } else if (discovery_) {
      runNetwork(s);
    }
    s->Commit();
    return result;
  }

 private:
  void runNetwork(aggregator::Sender* s) {
    auto devices = discovery_->GetDiscoveredDeviceConfigs();
    util::Chan<std::shared_ptr<DeviceCheck>> jobs(devices.size());
    std::vector<std::thread> workers;
    for (int64_t i = 1; i <= config_->Workers; ++i) {
      workers.push_back(util::StartThread("snmp-worker", [&jobs, i] {
        while (auto dc = jobs.Recv()) {
          if (auto err = (*dc)->Run(std::chrono::system_clock::now())) {
            log::Errorf("worker %d : error collecting for device %s: %s", i, (*dc)->GetIPAddress(), err);
          }
        }
      }));
    }
    for (auto& dc : devices) {
      dc->SetSender(std::make_unique<MetricSender>(s, dc->GetHostname()));
      (void)jobs.Send(dc);  // room for every device: never waits
    }
    (void)jobs.Close();
    for (auto& w : workers) w.join();
    std::vector<std::string> tags = config_->ExtraTags;
    tags.push_back("device_namespace:" + config_->Namespace);
    if (!config_->IPAddress.empty()) tags.push_back("snmp_device:" + config_->IPAddress);
    tags.push_back("network:" + config_->Network);
    tags.push_back("autodiscovery_subnet:" + config_->Network);
    s->Gauge("snmp.discovered_devices_count", static_cast<double>(devices.size()), "", tags);
  }

  std::shared_ptr<CheckConfig> config_;
  std::unique_ptr<DeviceCheck> singleDeviceCk_;
  std::unique_ptr<Discovery> discovery_;
};

}  // namespace

check::CheckPtr NewSNMPCheck() { return std::make_shared<Check>(); }

void Register() {
  RegisterCheck(kCheckName, [] { return NewSNMPCheck(); });
}

}  // namespace kelvane::collector::corechecks::snmp
