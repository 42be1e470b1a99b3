/*
 * Runs Fetch against in-memory devices and checks both the values it stores and the exact requests
 * it sends. A test fills a FakeDevice, opens a FakeSession on it for one SNMP version, calls Fetch
 * with a small configuration and then reads the store and the device's call log. Device and
 * session share state through a shared_ptr, so a test can change the device between two fetches on
 * one session. The version picks the path: V1 reaches the noSuchName loop, V2c the zero-suffix
 * retry and GETBULK.
 */
#include "pkg/collector/corechecks/snmp/fetch.h"

#include <gtest/gtest.h>

#include "pkg/collector/corechecks/snmp/session_testutil.h"

namespace kelvane::collector::corechecks::snmp {
namespace {

using V = snmplib::Version;

CheckConfig Config(std::vector<std::string> scalars, std::vector<std::string> columns, int64_t batch = 5,
                   uint32_t rep = 10) {
  CheckConfig c;
  c.oidConfig.ScalarOids = std::move(scalars);
  c.oidConfig.ColumnOids = std::move(columns);
  c.OidBatchSize = batch;
  c.BulkMaxRepetitions = rep;
  return c;
}

// std::get throws when the value holds something other than a double, so a wrongly typed value
// fails the test instead of comparing as 0.
double Num(const valuestore::ResultValue& v) { return std::get<double>(v.Value); }

TEST(Fetch, NothingConfiguredSendsNothing) {
  auto dev = std::make_shared<FakeDevice>();
  FakeSession s(dev, V::V2c);
  auto store = Fetch(s, Config({}, {}));
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->ScalarValues.empty() && store->ColumnValues.empty());
  EXPECT_TRUE(dev->calls.empty());
}

TEST(Fetch, Version1DropsUnknownOidsOneByOne) {
  auto dev = std::make_shared<FakeDevice>();
  dev->Set("1.1.0", FakeDevice::Int(snmplib::kInteger, 1));
  dev->Set("1.3.0", FakeDevice::Int(snmplib::kInteger, 3));
  FakeSession s(dev, V::V1);
  auto cfg = Config({"1.1.0", "1.2.0", "1.3.0"}, {});
  auto store = Fetch(s, cfg);
  ASSERT_TRUE(store) << store.error().message();
  // The first reply rejects 1.2.0, so the second request repeats the batch without it. Version 1
  // refuses a whole GET for one unknown name, which is why the two good values need another round
  // trip.
  EXPECT_EQ(dev->calls, (std::vector<std::string>{"get 1.1.0 1.2.0 1.3.0", "get 1.1.0 1.3.0"}));
  EXPECT_EQ(Num(store->ScalarValues.at("1.3.0")), 3);
  // The removal must happen on Fetch's own list: the configuration is reused for the next fetch,
  // where the device may know the OID again.
  EXPECT_EQ(cfg.oidConfig.ScalarOids.size(), 3u);

  // With no OID left on the device the loop drops all three names, and the outcome is an empty
  // result, not an error.
  dev->Clear();
  auto empty = Fetch(s, cfg);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->ScalarValues.empty());
}

TEST(Fetch, ZeroSuffixRetryUnderVersion2) {
  auto dev = std::make_shared<FakeDevice>();
  dev->Set("1.3.6.1.2.1.1.3.0", FakeDevice::Int(snmplib::kTimeTicks, 12345));
  FakeSession s(dev, V::V2c);
  auto store = Fetch(s, Config({"1.3.6.1.2.1.1.3"}, {}));
  ASSERT_TRUE(store);
  // The value is fetched as `...1.3.0` but stored under the OID as configured, because that is the
  // key later lookups use.
  EXPECT_EQ(Num(store->ScalarValues.at("1.3.6.1.2.1.1.3")), 12345);
  EXPECT_FALSE(store->ScalarValues.contains("1.3.6.1.2.1.1.3.0"));
  // Under version 1 the noSuchName loop removes it; there is no retry.
  auto dev1 = std::make_shared<FakeDevice>();
  dev1->Set("1.3.6.1.2.1.1.3.0", FakeDevice::Int(snmplib::kTimeTicks, 12345));
  FakeSession s1(dev1, V::V1);
  auto store1 = Fetch(s1, Config({"1.3.6.1.2.1.1.3"}, {}));
  ASSERT_TRUE(store1);
  EXPECT_TRUE(store1->ScalarValues.empty());
}

TEST(Fetch, BulkWalkPairsRowsWithTheirColumnsAndStopsAtTheSubtree) {
  auto dev = std::make_shared<FakeDevice>();
  for (int i = 1; i <= 3; ++i) {
    dev->Set("1.3.6.1.2.1.2.2.1.10." + std::to_string(i), FakeDevice::Int(snmplib::kCounter32, 100 + i));
    dev->Set("1.3.6.1.2.1.2.2.1.16." + std::to_string(i), FakeDevice::Int(snmplib::kCounter32, 200 + i));
  }
  // A neighbour right after column 16, so that column's walk meets a foreign OID and not just the
  // end of the data.
  dev->Set("1.3.6.1.2.1.2.2.1.17.1", FakeDevice::Int(snmplib::kCounter32, 1));
  FakeSession s(dev, V::V2c);
  auto store = Fetch(s, Config({}, {"1.3.6.1.2.1.2.2.1.16", "1.3.6.1.2.1.2.2.1.10"}));
  ASSERT_TRUE(store);
  ASSERT_EQ(dev->calls.size(), 1u);  // every column left its subtree in the first response
  // The columns were configured as 16, 10 and are requested as 10, 16: the request follows sorted
  // order, not configuration order.
  EXPECT_EQ(dev->calls[0], "getbulk 1.3.6.1.2.1.2.2.1.10 1.3.6.1.2.1.2.2.1.16");
  const auto& in = store->ColumnValues.at("1.3.6.1.2.1.2.2.1.10");
  const auto& out = store->ColumnValues.at("1.3.6.1.2.1.2.2.1.16");
  EXPECT_EQ(in.size(), 3u);
  EXPECT_EQ(out.size(), 3u);
  // Row keys are the OID remainder after the column, so `...1.10.2` is found under "2".
  EXPECT_EQ(Num(in.at("2")), 102);
  EXPECT_EQ(Num(out.at("3")), 203);
  EXPECT_EQ(in.at("1").SubmissionType, "counter");
}

TEST(Fetch, NestedColumnsStayPaired) {
  // "1.3.6.1.4.1.9.2" lies inside "1.3.6.1.4.1.9". When the outer
  // column's next OID is 9.2.9 and the inner one's 9.2.10, the two sort
  // apart as texts; the request must keep the columns' order all the same.
  auto dev = std::make_shared<FakeDevice>();
  dev->Set("1.3.6.1.4.1.9.1.1", FakeDevice::Int(snmplib::kGauge32, 11));
  for (int i = 1; i <= 12; ++i)
    dev->Set("1.3.6.1.4.1.9.2." + std::to_string(i), FakeDevice::Int(snmplib::kGauge32, 200 + i));
  dev->Set("1.3.6.1.4.1.9.3.1", FakeDevice::Int(snmplib::kGauge32, 31));
  FakeSession s(dev, V::V2c);
  // Two repetitions per request against twelve inner rows force many rounds, so the columns' next
  // OIDs pass through the 9 to 10 step.
  auto store = Fetch(s, Config({}, {"1.3.6.1.4.1.9", "1.3.6.1.4.1.9.2"}, 5, 2));
  ASSERT_TRUE(store) << store.error().message();
  const auto& outer = store->ColumnValues.at("1.3.6.1.4.1.9");
  const auto& inner = store->ColumnValues.at("1.3.6.1.4.1.9.2");
  EXPECT_EQ(inner.size(), 12u);
  // 14 is 1 row under 9.1, the 12 under 9.2 and 1 under 9.3; the outer walk must not skip the
  // inner column's rows.
  EXPECT_EQ(outer.size(), 14u);
  for (int i = 1; i <= 12; ++i) {
    EXPECT_EQ(Num(inner.at(std::to_string(i))), 200 + i);
    EXPECT_EQ(Num(outer.at("2." + std::to_string(i))), 200 + i);
  }
  // An inner index is a single number. One with a dot, such as "2.5", would be an outer row filed
  // under the wrong column.
  for (const auto& [index, _] : inner) EXPECT_EQ(index.find('.'), std::string::npos) << index;
}

TEST(Fetch, AnEchoingDeviceEndsTheWalk) {
  auto dev = std::make_shared<FakeDevice>();
  dev->Set("1.3.6.1.2.1.2.2.1.2.1", FakeDevice::Text("eth0"));
  dev->echoGetNext = true;
  FakeSession s(dev, V::V1);
  auto store = Fetch(s, Config({}, {"1.3.6.1.2.1.2.2.1.2"}));
  ASSERT_TRUE(store);
  // Two requests and one row: the walk must stop as soon as a reply brings no progress, or it
  // would go on forever.
  EXPECT_EQ(dev->calls.size(), 2u);
  EXPECT_EQ(store->ColumnValues.at("1.3.6.1.2.1.2.2.1.2").size(), 1u);
}

TEST(Fetch, BulkFailureFallsBackToGetNext) {
  auto dev = std::make_shared<FakeDevice>();
  dev->Set("1.5.1", FakeDevice::Int(snmplib::kInteger, 1));
  dev->Set("1.5.2", FakeDevice::Int(snmplib::kInteger, 2));
  dev->failGetBulk = true;
  FakeSession s(dev, V::V2c);
  auto store = Fetch(s, Config({}, {"1.5"}));
  ASSERT_TRUE(store);
  EXPECT_EQ(store->ColumnValues.at("1.5").size(), 2u);
  // The GETNEXT walk starts again from the column itself, so nothing depends on what the failed
  // bulk attempt returned.
  EXPECT_EQ(dev->calls.front(), "getbulk 1.5");
  EXPECT_EQ(dev->calls[1], "getnext 1.5");

  // GETBULK is still failing here, so both strategies fail, and the error reported is that of the
  // last one tried, GetNext.
  dev->failGetNext = true;
  auto failed = Fetch(s, Config({}, {"1.5"}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "failed to fetch oids with GetNext batching: failed to fetch column oids: fetch column: failed getting "
            "oids `[1.5]` using GetNext: request timeout");
}

TEST(Fetch, BadBatchSizeAndBadErrorIndex) {
  auto dev = std::make_shared<FakeDevice>();
  FakeSession s(dev, V::V2c);
  auto bad = Fetch(s, Config({"1.1.0"}, {}, 0));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "failed to fetch scalar oids with batching: failed to create oid batches: batch size must be positive. "
            "invalid size: 0");

  // Answers each GET with noSuchName and leaves the error index unset. SNMP counts error indexes
  // from 1, so 0 points at no OID and the loop has nothing to remove; it must give up instead of
  // repeating the request.
  class ZeroIndex final : public Session {
   public:
    util::Error Close() override { return {}; }
    util::Error Connect() override { return {}; }
    std::expected<snmplib::Packet, util::Error> Get(const std::vector<std::string>&) override {
      snmplib::Packet p;
      p.ErrorStatus = snmplib::kNoSuchName;
      return p;
    }
    std::expected<snmplib::Packet, util::Error> GetBulk(const std::vector<std::string>&, uint32_t) override {
      return snmplib::Packet{};
    }
    std::expected<snmplib::Packet, util::Error> GetNext(const std::vector<std::string>&) override {
      return snmplib::Packet{};
    }
    snmplib::Version GetVersion() const override { return V::V1; }
  } zero;
  auto r = Fetch(zero, Config({"1.1.0", "1.2.0"}, {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "failed to fetch scalar oids with batching: failed to fetch scalar oids: invalid ErrorIndex `0` when "
            "fetching oids `[1.1.0 1.2.0]`");
}

TEST(Fetch, ScalarBatches) {
  auto dev = std::make_shared<FakeDevice>();
  std::vector<std::string> oids;
  for (int i = 1; i <= 12; ++i) {
    oids.push_back("1." + std::to_string(i) + ".0");
    dev->Set(oids.back(), FakeDevice::Int(snmplib::kInteger, i));
  }
  FakeSession s(dev, V::V2c);
  auto store = Fetch(s, Config(oids, {}, 5));
  ASSERT_TRUE(store);
  EXPECT_EQ(store->ScalarValues.size(), 12u);
  // Twelve OIDs in batches of five make requests of 5, 5 and 2.
  EXPECT_EQ(dev->calls.size(), 3u);
}

}  // namespace
}  // namespace kelvane::collector::corechecks::snmp
