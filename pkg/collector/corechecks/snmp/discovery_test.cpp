#include "pkg/collector/corechecks/snmp/discovery.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "pkg/collector/corechecks/snmp/session_testutil.h"
#include "pkg/config/keys.h"
#include "pkg/persistentcache/persistentcache.h"
#include "pkg/util/eventually.h"

namespace kelvane::collector::corechecks::snmp {
namespace {
namespace fs = std::filesystem;

// Answering devices by address; the others refuse the connection.
class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Global().Set("network_devices.namespace", std::string("default"));
    dir_ = fs::temp_directory_path() / ("snmp-disc-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    persistentcache::SetRunPathSource([this] { return dir_.string(); });
    previous_ = SetSessionFactoryForTest([this](const CheckConfig& c) -> std::expected<SessionPtr, util::Error> {
      std::lock_guard lk(mu_);
      probed_.push_back(c.IPAddress);
      auto dev = std::make_shared<FakeDevice>();
      if (up_.contains(c.IPAddress)) {
        dev->Set("1.3.6.1.2.1.1.2.0", FakeDevice::Oid("1.3.6.1.4.1.9"));
      } else {
        dev->failConnect = true;
      }
      return std::make_unique<FakeSession>(dev, snmplib::Version::V2c);
    });
  }
  void TearDown() override {
    SetSessionFactoryForTest(previous_);
    fs::remove_all(dir_);
  }
  std::shared_ptr<const CheckConfig> Config(const std::string& extra) {
    auto cfg = NewCheckConfig(
        "network_address: 10.0.0.0/30\ncommunity_string: public\n"
        "metrics: [{symbol: {OID: 1.3.6.1.2.1.1.5.0, name: n}}]\n" +
            extra,
        "profiles: {}");
    EXPECT_TRUE(cfg) << cfg.error().message();
    return std::make_shared<const CheckConfig>(*cfg);
  }
  std::set<std::string> Devices(Discovery& d) {
    std::set<std::string> out;
    for (const auto& dc : d.GetDiscoveredDeviceConfigs()) out.insert(dc->GetIPAddress());
    return out;
  }
  size_t Probes(const std::string& ip) {
    std::lock_guard lk(mu_);
    return static_cast<size_t>(std::count(probed_.begin(), probed_.end(), ip));
  }
  std::string CacheText(const CheckConfig& cfg) {
    return persistentcache::Read("snmp:" + cfg.GetDeviceDigest(cfg.Network)).value_or("?");
  }

  fs::path dir_;
  SessionFactory previous_;
  std::mutex mu_;
  std::set<std::string> up_;
  std::vector<std::string> probed_;
};

TEST_F(DiscoveryTest, FindsDevicesDropsThemAfterFailuresAndKeepsTheCache) {
  {
    std::lock_guard lk(mu_);
    up_ = {"10.0.0.1", "10.0.0.2"};
  }
  auto cfg = Config("discovery_interval: 1\nignored_ip_addresses: [10.0.0.3]\ndiscovery_workers: 2");
  Discovery d(cfg);
  d.Start();
  ASSERT_TRUE(util::Eventually(
      [&] {
        return Devices(d) == std::set<std::string>{"10.0.0.1", "10.0.0.2"};
      },
      std::chrono::seconds(10)));
  EXPECT_TRUE(util::Eventually([&] { return CacheText(*cfg).size() > 2; }, std::chrono::seconds(5)));
  auto cached = CacheText(*cfg);
  EXPECT_TRUE(cached == R"(["10.0.0.1","10.0.0.2"])" || cached == R"(["10.0.0.2","10.0.0.1"])") << cached;
  {
    std::lock_guard lk(mu_);
    up_ = {"10.0.0.1"};
  }
  ASSERT_TRUE(
      util::Eventually([&] { return Devices(d) == std::set<std::string>{"10.0.0.1"}; }, std::chrono::seconds(15)));
  EXPECT_GE(Probes("10.0.0.2"), 4u);  // one success, then three failures
  EXPECT_TRUE(util::Eventually([&] { return CacheText(*cfg) == R"(["10.0.0.1"])"; }, std::chrono::seconds(5)));
  d.Stop();
  EXPECT_EQ(Probes("10.0.0.3"), 0u);

  // A new discovery of the same instance starts from the cache, before any probe.
  {
    std::lock_guard lk(mu_);
    up_.clear();
  }
  Discovery again(Config("discovery_interval: 3600\nignored_ip_addresses: [10.0.0.3]\ndiscovery_workers: 0"));
  again.Start();
  EXPECT_TRUE(
      util::Eventually([&] { return Devices(again) == std::set<std::string>{"10.0.0.1"}; }, std::chrono::seconds(5)));
  again.Stop();
}

TEST_F(DiscoveryTest, FailuresAddUpOverADevicesLife) {
  // Answers, fails twice, answers, fails once more: gone at that third
  // failure (an answer in between does not reset the count); later probes answer.
  const std::vector<bool> script = {true, false, false, true, false};
  std::atomic<size_t> n{0};
  std::atomic<Discovery*> disc{nullptr};
  std::atomic<int> tableAtSixthProbe{-1};
  SetSessionFactoryForTest([&](const CheckConfig& c) -> std::expected<SessionPtr, util::Error> {
    auto dev = std::make_shared<FakeDevice>();
    dev->failConnect = true;
    // Probes only: a discovered device's own check session carries its device ID.
    if (c.IPAddress == "10.0.0.1" && c.DeviceID == "default:") {
      const size_t i = n++;
      if (i == script.size()) tableAtSixthProbe = static_cast<int>(disc.load()->GetDiscoveredDeviceConfigs().size());
      if (i >= script.size() || script[i]) {
        dev->failConnect = false;
        dev->Set("1.3.6.1.2.1.1.2.0", FakeDevice::Oid("1.3.6.1.4.1.9"));
      }
    }
    return std::make_unique<FakeSession>(dev, snmplib::Version::V2c);
  });
  Discovery d(Config("discovery_interval: 1\ndiscovery_workers: 1"));
  disc = &d;
  d.Start();
  ASSERT_TRUE(
      util::Eventually([&] { return n.load() > script.size() && Devices(d).size() == 1; }, std::chrono::seconds(20)));
  d.Stop();
  EXPECT_EQ(tableAtSixthProbe.load(), 0);
}

TEST_F(DiscoveryTest, StopWhileWaitingToHandOutAJob) {
  // Below 1 (0 would mean the default of 5): no worker ever takes a job.
  Discovery d(Config("discovery_workers: -1"));
  d.Start();
  d.Stop();  // ends without a worker ever taking the first address
  EXPECT_EQ(Probes("10.0.0.0"), 0u);
}

TEST_F(DiscoveryTest, BadCacheStartsEmpty) {
  auto cfg = Config("discovery_workers: 0");
  ASSERT_FALSE(persistentcache::Write("snmp:" + cfg->GetDeviceDigest(cfg->Network), "not json"));
  Discovery d(cfg);
  d.Start();
  d.Stop();
  EXPECT_TRUE(d.GetDiscoveredDeviceConfigs().empty());
  ASSERT_FALSE(persistentcache::Write("snmp:" + cfg->GetDeviceDigest(cfg->Network), R"(["10.0.0.5"])"));
  Discovery e(cfg);
  e.Start();
  EXPECT_TRUE(
      util::Eventually([&] { return Devices(e) == std::set<std::string>{"10.0.0.5"}; }, std::chrono::seconds(5)));
  e.Stop();
}

}  // namespace
}  // namespace kelvane::collector::corechecks::snmp
