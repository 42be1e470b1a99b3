/*
 * Runs MetricSender against a FakeSender that records calls, and compares the recorded metrics and
 * events with expected ones. The metric tests go from single values in sendMetric up to whole
 * definitions through ReportMetrics, checking type choice, tags, bandwidth usage and the
 * submission count. The metadata tests check how batchPayloads splits records and what JSON
 * ReportNetworkDeviceMetadata emits with and without a store. Stores are filled by hand, keyed by
 * OID and, for columns, by row index.
 */
#include "pkg/collector/corechecks/snmp/report.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "pkg/util/nlohmann/json.h"

#include "pkg/collector/check/sender_testutil.h"

namespace kelvane::collector::corechecks::snmp {
namespace {

using valuestore::ResultValue;
using Call = check::FakeSender::MetricCall;

// Flattens a call to kind, name and value, such as "rate snmp.m 5", so that lists compare in
// order; tags and hostname are left out and need checks of their own.
std::vector<std::string> Kinds(const std::vector<Call>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c.kind + " " + c.name + " " + util::Sprintf("%v", c.value));
  return out;
}

// Covers the ways a type is settled: carried by the value, defaulted to gauge, forced, or
// unsupported. Flag stream rows give the placement and the name suffix, with 5 and 0 just outside
// the four characters of "0010". Rows that expect no call must also leave the submission count at
// 0.
TEST(SendMetric, ForcedTypes) {
  struct Case {
    ResultValue value;
    std::string forced;
    MetricsConfigOption options;
    std::vector<std::string> want;
    int64_t submitted;
  } cases[] = {
      {ResultValue("counter", 5.0), "", {}, {"rate snmp.m 5"}, 1},
      {ResultValue("", 5.0), "", {}, {"gauge snmp.m 5"}, 1},
      {ResultValue("", 0.25), "percent", {}, {"rate snmp.m 25"}, 1},
      {ResultValue("", 7.0), "monotonic_count", {}, {"monotonic_count snmp.m 7"}, 1},
      {ResultValue("", 7.0), "monotonic_count_and_rate", {}, {"monotonic_count snmp.m 7", "rate snmp.m.rate 7"}, 2},
      {ResultValue("", 7.0), "histogram", {}, {}, 0},
      {ResultValue("", std::string("0010")), "flag_stream", {3, "fan3"}, {"gauge snmp.m.fan3 1"}, 1},
      {ResultValue("", std::string("0010")), "flag_stream", {2, "fan2"}, {"gauge snmp.m.fan2 0"}, 1},
      {ResultValue("", std::string("0010")), "flag_stream", {5, "fan5"}, {}, 0},
      {ResultValue("", std::string("0010")), "flag_stream", {0, "fan0"}, {}, 0},
      {ResultValue("", std::string("12.5")), "", {}, {"gauge snmp.m 12.5"}, 1},
      {ResultValue("", std::string("up")), "", {}, {}, 0},
  };
  for (const auto& c : cases) {
    check::FakeSender s;
    MetricSender ms(&s, "");
    ms.sendMetric("m", c.value, {"t:1"}, c.forced, c.options, nullptr);
    EXPECT_EQ(Kinds(s.Metrics()), c.want) << c.forced << " " << c.value.String();
    EXPECT_EQ(ms.GetSubmittedMetrics(), c.submitted);
  }
  // The message shows placement minus 1, hence 4 for 5 and -1 for 0.
  EXPECT_EQ(getFlagStreamValue(5, "0010").error().message(), "flag stream index `4` not found in `0010`");
  EXPECT_EQ(getFlagStreamValue(0, "0010").error().message(), "flag stream index `-1` not found in `0010`");
}

TEST(ReportMetrics, TableRowsTagsAndBandwidth) {
  valuestore::ResultValueStore store;
  for (int i = 1; i <= 10; ++i) {
    auto idx = std::to_string(i);
    // 125,000,000 octets * 8 = 1e9 bits, and a speed of 1000 is 1e9 bits per second, so rows 1 to
    // 9 come to exactly 100 percent.
    store.ColumnValues["1.3.6.1.2.1.31.1.1.1.6"][idx] = ResultValue("counter", 125000000.0);
    store.ColumnValues["1.3.6.1.2.1.31.1.1.1.10"][idx] = ResultValue("counter", 1.0);
    store.ColumnValues["1.3.6.1.2.1.31.1.1.1.15"][idx] = ResultValue("", i == 10 ? 0.0 : 1000.0);
    store.ColumnValues["1.3.6.1.2.1.31.1.1.1.1"][idx] = ResultValue("", std::string("eth" + idx));
  }
  MetricsConfig m;
  m.Symbols = {{"1.3.6.1.2.1.31.1.1.1.6", "ifHCInOctets", "", nullptr},
               {"1.3.6.1.2.1.31.1.1.1.10", "ifHCOutOctets", "", nullptr},
               {"1.3.6.1.2.1.31.1.1.1.15", "ifHighSpeed", "", nullptr}};
  MetricTagConfig tag;
  tag.Tag = "interface";
  tag.Column = {"1.3.6.1.2.1.31.1.1.1.1", "ifName", "", nullptr};
  m.MetricTags = {tag};
  // An OID without a name and no Symbols: ReportMetrics must pass over it, so it adds nothing to
  // the totals below.
  MetricsConfig noName;
  noName.Symbol.OID = "1.3.6.1.2.1.1.3.0";
  check::FakeSender s;
  MetricSender ms(&s, "device:default:10.0.0.1");
  ms.ReportMetrics({m, noName}, store, {"snmp_device:10.0.0.1"});
  auto calls = s.Metrics();
  int in = 0, usageIn = 0, usageOut = 0;
  for (const auto& c : calls) {
    EXPECT_EQ(c.hostname, "device:default:10.0.0.1");
    EXPECT_EQ(c.tags.front(), "snmp_device:10.0.0.1");
    if (c.name == "snmp.ifHCInOctets") in++;
    if (c.name == "snmp.ifBandwidthInUsage.rate") {
      usageIn++;
      EXPECT_EQ(c.kind, "rate");
      EXPECT_DOUBLE_EQ(c.value, 100);
      EXPECT_EQ(std::find(c.tags.begin(), c.tags.end(), "interface:eth10"), c.tags.end());
    }
    if (c.name == "snmp.ifBandwidthOutUsage.rate") usageOut++;
  }
  EXPECT_EQ(in, 10);
  EXPECT_EQ(usageIn, 9);  // the ifHighSpeed 0 row sends its octets only
  EXPECT_EQ(usageOut, 9);
  // Three columns of 10 rows make 30 plain metrics; 9 rows with a usable speed, in two directions,
  // add 18.
  EXPECT_EQ(ms.GetSubmittedMetrics(), 30 + 18);
}

// Covers a type taken from the value, a number cut out of text by a pattern ("temp: 42C" gives
// 42), and an OID absent from the store, which must add no call.
TEST(ReportMetrics, ScalarsAndExtractedValues) {
  valuestore::ResultValueStore store;
  store.ScalarValues["1.1.0"] = ResultValue("counter", 3.0);
  store.ScalarValues["1.2.0"] = ResultValue("", std::string("temp: 42C"));
  MetricsConfig counter;
  counter.Symbol = {"1.1.0", "c", "", nullptr};
  counter.MetricTags = {MetricTagConfig{}};
  counter.MetricTags[0].symbolTag = "rack:a";
  MetricsConfig temp;
  temp.Symbol = {"1.2.0", "temp", "([0-9]+)", std::make_shared<const re2::RE2>("([0-9]+)")};
  MetricsConfig missing;
  missing.Symbol = {"1.3.0", "missing", "", nullptr};
  check::FakeSender s;
  MetricSender ms(&s, "");
  ms.ReportMetrics({counter, temp, missing}, store, {"d:1"});
  EXPECT_EQ(Kinds(s.Metrics()), (std::vector<std::string>{"rate snmp.c 3", "gauge snmp.temp 42"}));
  EXPECT_EQ(s.Metrics()[0].tags, (std::vector<std::string>{"d:1", "rack:a"}));
}

// 250 interfaces plus the device are 251 records: 1 + 99, then 100, then 51. The boundary is tried
// on both sides: 99 interfaces fill one payload exactly, 100 need a second one, which has no
// devices key.
TEST(Metadata, BatchesOfAHundredRecords) {
  DeviceMetadata device;
  std::vector<InterfaceMetadata> ifs(250);
  auto payloads = batchPayloads("default", "", 1, 100, device, ifs);
  ASSERT_EQ(payloads.size(), 3u);
  EXPECT_EQ(payloads[0].Devices.size(), 1u);
  EXPECT_EQ(payloads[0].Interfaces.size(), 99u);
  EXPECT_EQ(payloads[1].Interfaces.size(), 100u);
  EXPECT_EQ(payloads[2].Interfaces.size(), 51u);
  EXPECT_EQ(batchPayloads("default", "", 1, 100, device, std::vector<InterfaceMetadata>(99)).size(), 1u);
  auto two = batchPayloads("default", "", 1, 100, device, std::vector<InterfaceMetadata>(100));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(two[1].ToJSON()).count("devices"), 0u);
}

TEST(Metadata, DeviceAndInterfaces) {
  CheckConfig cfg;
  cfg.IPAddress = "10.0.0.1";
  cfg.Namespace = "default";
  cfg.UpdateDeviceIDAndTags();
  valuestore::ResultValueStore store;
  store.ScalarValues["1.3.6.1.2.1.1.5.0"] = ResultValue("", std::string("r1"));
  for (const char* idx : {"1", "2", "10", "1.2"}) {
    store.ColumnValues["1.3.6.1.2.1.31.1.1.1.1"][idx] = ResultValue("", std::string("if") + idx);
    store.ColumnValues["1.3.6.1.2.1.2.2.1.6"][idx] = ResultValue("", std::string("0x0a1b2c3d4e5f"));
    store.ColumnValues["1.3.6.1.2.1.2.2.1.7"][idx] = ResultValue("", 1.0);
  }
  // Row 2 is taken out and put back with empty text, so it has an ifName entry but no name: it
  // must still be listed, tagged "interface:".
  store.ColumnValues["1.3.6.1.2.1.31.1.1.1.1"].erase("2");
  store.ColumnValues["1.3.6.1.2.1.2.2.1.8"]["2"] = ResultValue("", 2.0);
  store.ColumnValues["1.3.6.1.2.1.31.1.1.1.1"]["2"] = ResultValue("", std::string());
  check::FakeSender s;
  MetricSender ms(&s, "");
  // The extra 900 ms check that the timestamp is cut to seconds, not rounded up.
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000900));
  ms.ReportNetworkDeviceMetadata(cfg, &store, {"b", "a", "b"}, t, DeviceStatus::Reachable);
  auto events = s.EventPlatformEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second, "network-devices-metadata");
  auto doc = nlohmann::json::parse(events[0].first);
  EXPECT_EQ(doc["collect_timestamp"], 1700000000);
  EXPECT_EQ(doc["devices"][0]["tags"], nlohmann::json::array({"a", "b"}));
  EXPECT_EQ(doc["devices"][0]["name"], "r1");
  EXPECT_EQ(doc["devices"][0]["vendor"], "");
  EXPECT_EQ(doc["devices"][0]["status"], 1);
  auto ifs = doc["interfaces"];
  ASSERT_EQ(ifs.size(), 3u);  // "1.2" is no 32-bit index
  // Rows are expected in text order of the index, where "10" sorts before "2".
  EXPECT_EQ(ifs[0]["index"], 1);
  EXPECT_EQ(ifs[1]["index"], 10);
  EXPECT_EQ(ifs[2]["index"], 2);
  EXPECT_EQ(ifs[2]["id_tags"], nlohmann::json::array({"interface:"}));
  EXPECT_EQ(ifs[2]["oper_status"], 2);
  EXPECT_EQ(ifs[0]["mac_address"], "0x0a1b2c3d4e5f");
  // Key order is checked on the raw text, since the parsed document need not keep it.
  const std::string text = events[0].first;
  EXPECT_LT(text.find("\"subnet\""), text.find("\"namespace\""));

  // With a null store the device is still reported with its status, the interfaces key is absent
  // and the fetched fields are empty strings.
  check::FakeSender down;
  MetricSender dms(&down, "");
  dms.ReportNetworkDeviceMetadata(cfg, nullptr, {}, t, DeviceStatus::Unreachable);
  auto d = nlohmann::json::parse(down.EventPlatformEvents().at(0).first);
  EXPECT_EQ(d.count("interfaces"), 0u);
  EXPECT_EQ(d["devices"][0]["status"], 2);
  EXPECT_EQ(d["devices"][0]["sys_object_id"], "");
}

}  // namespace
}  // namespace kelvane::collector::corechecks::snmp
