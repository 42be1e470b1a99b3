#include "pkg/collector/corechecks/snmp/devicecheck.h"

#include <gtest/gtest.h>

#include "pkg/collector/check/sender_testutil.h"
#include "pkg/collector/corechecks/snmp/session_testutil.h"
#include "pkg/config/keys.h"

namespace kelvane::collector::corechecks::snmp {
namespace {

class DeviceCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Global().Set("network_devices.namespace", std::string("default"));
    previous_ = SetSessionFactoryForTest([this](const CheckConfig&) -> std::expected<SessionPtr, util::Error> {
      return std::make_unique<FakeSession>(device_, snmplib::Version::V2c);
    });
    device_->Set("1.3.6.1.2.1.1.2.0", FakeDevice::Oid("1.3.6.1.4.1.99999.1.1"));
    device_->Set("1.3.6.1.2.1.1.5.0", FakeDevice::Text("bar-1"));
    device_->Set("1.3.6.1.2.1.1.3.0", FakeDevice::Int(snmplib::kTimeTicks, 5));
    device_->Set("1.3.6.1.2.1.31.1.1.1.1.1", FakeDevice::Text("eth0"));
  }
  void TearDown() override { SetSessionFactoryForTest(previous_); }

  CheckConfig Config(const std::string& extra = "") {
    auto def = std::make_shared<profileDefinition>();
    def->SysObjectIds = {"1.3.6.1.4.1.99999.*"};
    def->Device.Vendor = "barvendor";
    MetricsConfig m;
    m.Symbol = {"1.3.6.1.2.1.1.5.0", "name", "", nullptr};
    def->Metrics = {m};
    auto cfg =
        NewCheckConfig("ip_address: 10.0.0.1\ncommunity_string: public\ntags: [team:net]\n" + extra, "profiles: {}");
    EXPECT_TRUE(cfg) << cfg.error().message();
    auto profiles = std::make_shared<profileDefinitionMap>();
    (*profiles)["bar-router"] = def;
    cfg->Profiles = profiles;
    return *cfg;
  }

  std::vector<check::FakeSender::ServiceCheckCall> RunOnce(DeviceCheck& dc, check::FakeSender& s, util::Error* err) {
    dc.SetSender(std::make_unique<MetricSender>(&s, dc.GetHostname()));
    *err = dc.Run(std::chrono::system_clock::now());
    return s.ServiceChecks();
  }

  std::shared_ptr<FakeDevice> device_ = std::make_shared<FakeDevice>();
  SessionFactory previous_;
};

TEST_F(DeviceCheckTest, ConnectionRefused) {
  device_->failConnect = true;
  auto dc = NewDeviceCheck(Config(), "10.0.0.1");
  ASSERT_TRUE(dc);
  check::FakeSender s;
  util::Error err;
  auto checks = RunOnce(**dc, s, &err);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].status, metrics::ServiceCheckStatus::Critical);
  EXPECT_EQ(checks[0].message, "snmp connection error: connection refused");
  EXPECT_EQ(err.message(), checks[0].message);
  std::vector<std::string> names;
  for (const auto& m : s.Metrics()) {
    names.push_back(m.name);
    EXPECT_EQ(m.tags.back(), "loader:core");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"snmp.devices_monitored", "zephrel.snmp.check_interval",
                                             "zephrel.snmp.check_duration", "zephrel.snmp.submitted_metrics"}));
  auto ev = s.EventPlatformEvents();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_NE(ev[0].first.find("\"status\":2"), std::string::npos);
}

TEST_F(DeviceCheckTest, DetectsTheProfileOnceAndReportsIt) {
  auto dc = NewDeviceCheck(Config(), "10.0.0.1");
  ASSERT_TRUE(dc);
  check::FakeSender s;
  util::Error err;
  auto checks = RunOnce(**dc, s, &err);
  EXPECT_FALSE(err) << err.message();
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].status, metrics::ServiceCheckStatus::OK);
  EXPECT_EQ(checks[0].tags, (std::vector<std::string>{"device_namespace:default", "snmp_device:10.0.0.1",
                                                      "snmp_profile:bar-router", "device_vendor:barvendor"}));
  auto ev = s.EventPlatformEvents();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_NE(ev[0].first.find("\"profile\":\"bar-router\""), std::string::npos);
  EXPECT_NE(ev[0].first.find("team:net"), std::string::npos);  // the metadata tags end with the instance tags
  for (const auto& t : checks[0].tags) EXPECT_NE(t, "team:net");
  bool uptime = false;
  for (const auto& m : s.Metrics()) uptime |= m.name == "snmp.sysUpTimeInstance";
  EXPECT_TRUE(uptime);
  // The profile is applied once: a second run adds no metric definitions.
  const size_t metrics = (*dc)->config().Metrics.size();
  check::FakeSender s2;
  (void)RunOnce(**dc, s2, &err);
  EXPECT_EQ((*dc)->config().Metrics.size(), metrics);
}

TEST_F(DeviceCheckTest, NoMatchingProfileIsReportedInOneRunOnly) {
  device_->Set("1.3.6.1.2.1.1.2.0", FakeDevice::Oid("1.3.6.1.4.1.1.1"));
  auto dc = NewDeviceCheck(Config(), "10.0.0.1");
  ASSERT_TRUE(dc);
  check::FakeSender s;
  util::Error err;
  RunOnce(**dc, s, &err);
  EXPECT_NE(err.message().find("failed to autodetect profile: failed to get profile sys object id for "
                               "`1.3.6.1.4.1.1.1`: failed to get most specific profile"),
            std::string::npos)
      << err.message();
  check::FakeSender s2;
  RunOnce(**dc, s2, &err);
  EXPECT_FALSE(err) << err.message();
}

TEST_F(DeviceCheckTest, FailedProbeAndFetchJoinTheirErrors) {
  device_->failGetNext = true;
  device_->failGetBulk = true;
  auto dc = NewDeviceCheck(Config("metrics: [{symbol: {OID: 1.3.6.1.2.1.1.5.0, name: n}}]"), "10.0.0.1");
  ASSERT_TRUE(dc);
  check::FakeSender s;
  util::Error err;
  auto checks = RunOnce(**dc, s, &err);
  EXPECT_EQ(err.message(),
            "check device reachable: failed: request timeout; failed to fetch values: failed to fetch oids with "
            "GetNext batching: failed to fetch column oids: fetch column: failed getting oids "
            "`[1.3.6.1.2.1.2.2.1.2 1.3.6.1.2.1.2.2.1.6 1.3.6.1.2.1.2.2.1.7 1.3.6.1.2.1.2.2.1.8 "
            "1.3.6.1.2.1.31.1.1.1.1]` using GetNext: request timeout");
  // The probe fails but the fetch works: metrics, and metadata marked unreachable.
  device_->failGetNext = false;
  device_->failGetBulk = false;
  class ProbeFails final : public Session {
   public:
    explicit ProbeFails(std::shared_ptr<FakeDevice> d) : inner_(std::move(d), snmplib::Version::V2c) {}
    util::Error Close() override { return {}; }
    util::Error Connect() override { return {}; }
    std::expected<snmplib::Packet, util::Error> Get(const std::vector<std::string>& o) override {
      return inner_.Get(o);
    }
    std::expected<snmplib::Packet, util::Error> GetBulk(const std::vector<std::string>& o, uint32_t r) override {
      return inner_.GetBulk(o, r);
    }
    std::expected<snmplib::Packet, util::Error> GetNext(const std::vector<std::string>& o) override {
      if (o.size() == 1 && o[0] == "1.3") return std::unexpected(util::Error("request timeout"));
      return inner_.GetNext(o);
    }
    snmplib::Version GetVersion() const override { return snmplib::Version::V2c; }

   private:
    FakeSession inner_;
  };
  SetSessionFactoryForTest([this](const CheckConfig&) -> std::expected<SessionPtr, util::Error> {
    return std::make_unique<ProbeFails>(device_);
  });
  auto dc2 = NewDeviceCheck(Config("metrics: [{symbol: {OID: 1.3.6.1.2.1.1.3.0, name: up}}]"), "10.0.0.1");
  ASSERT_TRUE(dc2);
  check::FakeSender s2;
  auto checks2 = RunOnce(**dc2, s2, &err);
  EXPECT_EQ(err.message(), "check device reachable: failed: request timeout");
  bool up = false;
  for (const auto& m : s2.Metrics()) up |= m.name == "snmp.up";
  EXPECT_TRUE(up);
  EXPECT_NE(s2.EventPlatformEvents().at(0).first.find("\"status\":2"), std::string::npos);
}

TEST_F(DeviceCheckTest, DeviceIDAsHostname) {
  auto dc = NewDeviceCheck(Config("use_device_id_as_hostname: true"), "10.0.0.1");
  ASSERT_TRUE(dc);
  EXPECT_EQ((*dc)->GetHostname(), "device:default:10.0.0.1");
  check::FakeSender s;
  util::Error err;
  auto checks = RunOnce(**dc, s, &err);
  EXPECT_EQ(checks.at(0).hostname, "device:default:10.0.0.1");
  for (const auto& m : s.Metrics()) EXPECT_EQ(m.hostname, "device:default:10.0.0.1") << m.name;
}

TEST(Session, ParametersFromTheConfiguration) {
  CheckConfig c;
  c.IPAddress = "10.0.0.1";
  struct Case {
    std::string community, version, user, auth, priv;
    int64_t batch;
    std::string error;
    snmplib::Version want;
    int flags;
  } cases[] = {
      {"public", "3", "", "", "", 5, "", snmplib::Version::V2c, 0},
      {"public", "1", "", "", "", 60, "", snmplib::Version::V1, 0},
      {"public", "", "", "", "", 61, "config oidBatchSize (61) cannot be higher than the most OIDs per request: 60",
       snmplib::Version::V2c, 0},
      {"", "1", "", "", "", 5, "an authentication method needs to be provided", snmplib::Version::V3, 0},
      {"", "", "u", "SHA256", "", 5, "", snmplib::Version::V3, 1},
      {"", "", "u", "sha-256", "", 5, "unsupported authentication protocol: sha-256", snmplib::Version::V3, 0},
      {"", "", "u", "", "aes", 5, "", snmplib::Version::V3, 3},
      {"", "", "u", "", "AES512", 5, "unsupported privacy protocol: AES512", snmplib::Version::V3, 0},
      {"", "", "u", "", "", 5, "", snmplib::Version::V3, 0},
  };
  for (const auto& k : cases) {
    c.CommunityString = k.community;
    c.SnmpVersion = k.version;
    c.User = k.user;
    c.AuthProtocol = k.auth;
    c.PrivProtocol = k.priv;
    c.OidBatchSize = k.batch;
    auto p = BuildClientParams(c);
    if (!k.error.empty()) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().message(), k.error);
      continue;
    }
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->version, k.want);
    EXPECT_EQ(p->msgFlags, k.flags);
  }
}

TEST(Session, FetchSysObjectID) {
  auto dev = std::make_shared<FakeDevice>();
  FakeSession s(dev, snmplib::Version::V2c);
  auto missing = FetchSysObjectID(s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "error getting value from pdu: oid .1.3.6.1.2.1.1.2.0: invalid type: NoSuchObject");
  dev->Set("1.3.6.1.2.1.1.2.0", FakeDevice::Oid(".1.3.6.1.4.1.9.1"));
  EXPECT_EQ(FetchSysObjectID(s).value_or("?"), "1.3.6.1.4.1.9.1");
}

}  // namespace
}  // namespace kelvane::collector::corechecks::snmp
