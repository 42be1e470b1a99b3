#include <stdlib.h>
#include <time.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "pkg/diagnose/color.h"
#include "pkg/status/internal/sections.h"
#include "pkg/status/status.h"

namespace kelvane::status {
namespace {

std::string Source() {
  const char* s = std::getenv("KELVANE_SOURCE");
  return s != nullptr ? s : ".";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class FormatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wasColor_ = diagnose::ColorEnabled();
    diagnose::SetColorEnabled(false);
    if (const char* old = getenv("TZ")) oldTZ_ = old;
    setenv("TZ", "UTC0", 1);
    tzset();
  }
  void TearDown() override {
    diagnose::SetColorEnabled(wasColor_);
    if (oldTZ_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", oldTZ_.c_str(), 1);
    }
    tzset();
  }

  // Compares with the golden file; KELVANE_UPDATE_GOLDEN=1 rewrites it.
  void Golden(const std::string& name, const std::string& got) {
    const std::string path = Source() + "/pkg/status/testdata/" + name;
    if (std::getenv("KELVANE_UPDATE_GOLDEN") != nullptr) {
      std::ofstream(path) << got;
      return;
    }
    EXPECT_EQ(got, ReadFile(path)) << "golden file " << path;
  }

  bool wasColor_ = false;
  std::string oldTZ_;
};

FormatOptions All() {
  FormatOptions o;
  o.deepsenseEnabled = o.fleetwardSection = o.snmpTrapsEnabled = o.containerized = true;
  return o;
}

TEST_F(FormatTest, FullRecordGolden) {
  const std::string record = ReadFile(Source() + "/pkg/status/testdata/full.json");
  ASSERT_FALSE(record.empty());
  Golden("full.golden", FormatStatus(record, All()));
}

TEST_F(FormatTest, SparseRecordGolden) {
  // Every section renders from what is there; nothing stops half-way.
  const std::string record = ReadFile(Source() + "/pkg/status/testdata/sparse.json");
  ASSERT_FALSE(record.empty());
  Golden("sparse.golden", FormatStatus(record, All()));
}

TEST_F(FormatTest, InvalidJSONRendersAnEmptyRecord) {
  const std::string text = FormatStatus("{not json", FormatOptions{});
  EXPECT_NE(text.find("Agent (v)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("==========\nEndpoints\n==========\n\n  No endpoints information."), std::string::npos);
  EXPECT_NE(text.find("=========\nZepStatsD\n=========\n"), std::string::npos);
}

TEST_F(FormatTest, OptionalSectionsFollowTheOptions) {
  const std::string record = ReadFile(Source() + "/pkg/status/testdata/full.json");
  const std::string none = FormatStatus(record, FormatOptions{});
  for (const char* heading : {"Deepsense\n", "Kelvane Fleetward\n", "SNMP Traps\n", "Autodiscovery\n"}) {
    EXPECT_EQ(none.find(heading), std::string::npos) << heading;
  }
  FormatOptions fleet;
  fleet.fleetwardSection = true;
  // The section shows although the record lacks its data.
  const std::string text = FormatStatus(R"({"version":"1"})", fleet);
  EXPECT_NE(text.find("  - Kelvane Fleetward endpoint detected: <no value>\n"
                      "  - Could not retrieve the version of the Kelvane Fleetward.\n"),
            std::string::npos)
      << text;
}

TEST_F(FormatTest, TitleFramedByItsLength) {
  const std::string text = FormatStatus(R"({"version":"2.19.1"})", FormatOptions{});
  EXPECT_EQ(text.rfind("===============\nAgent (v2.19.1)\n===============\n\n", 0), 0u) << text;
}

// One section from a fragment of the record.
std::string Render(void (*section)(std::string&, Value), const char* fragment) {
  nlohmann::json j = nlohmann::json::parse(fragment);
  std::string out;
  section(out, Value(j));
  return out;
}

TEST_F(FormatTest, SectionEdgeCases) {
  struct Case {
    const char* name;
    void (*section)(std::string&, Value);
    const char* fragment;
    const char* want;    // text the output holds
    const char* absent;  // text it must not hold (or null)
  };
  const Case cases[] = {
      {"versioned check title", sections::Collector,
       R"({"RunnerStats":{"Checks":{"cpu":{"cpu":{"CheckID":"cpu","CheckVersion":"1.2.0"}}}}})",
       "\n    cpu (1.2.0)\n    -----------\n", nullptr},
      {"no error: a blank line", sections::Collector,
       R"({"RunnerStats":{"Checks":{"c":{"c":{"CheckID":"c","LastError":"","LastSuccessDate":0}}}}})",
       "      Last Successful Execution Date : Never\n\n", "Error:"},
      {"plain error", sections::Collector,
       R"({"RunnerStats":{"Checks":{"c":{"c":{"CheckID":"c","LastError":"boom"}}}}})",
       "      Error: boom\n      No traceback\n", nullptr},
      {"no checks yet", sections::Collector, R"({"RunnerStats":{"Workers":{}}})",
       "  ==============\n    No checks have run yet\n", nullptr},
      {"two keys", sections::Endpoints, R"({"https://e":["aaaaa","bbbbb"]})",
       "  https://e - API Keys ending with:\n      - aaaaa\n      - bbbbb\n", nullptr},
      {"one key", sections::Endpoints, R"({"https://e":["aaaaa"]})", "  https://e - API Key ending with:\n", "Keys"},
      {"storage not configured", sections::Forwarder, R"({"FileStorage":{"CurrentSizeInBytes":5},"config":{}})",
       "    On-disk storage is disabled. Configure `forwarder_storage_max_size_in_bytes` to enable it.\n",
       "Disk usage"},
      {"storage configured, unused", sections::Forwarder, R"({"config":{"forwarder_storage_max_size_in_bytes":"10"}})",
       "    Enabled, not in-use.\n", nullptr},
      {"no transactions: two blanks", sections::Forwarder, R"({})", "=========\n\n\n  On-disk storage\n", nullptr},
      {"logs not running", sections::LogsAgent, R"({"is_running":false})",
       "==========\n\n\n  Logs Agent is not running\n", "TCP"},
      {"logs bytes plain", sections::LogsAgent,
       R"({"is_running":true,"use_http":true,"integrations":[{"name":"x","sources":[{"bytes_read":1234567}]}]})",
       "      BytesRead: 1.234567e+06\n", "TCP"},
      {"apm error", sections::APM, R"({"port":8126,"error":"refused"})",
       "=========\n  Status: Not running or unreachable on localhost:8126.\n  Error: refused\n", "Running"},
      {"rate limiter at 1", sections::APM, R"({"ratelimiter":{"TargetRate":1.0},"receiver":[]})",
       "    No traces received in the previous minute.\n", "Rate-limiter"},
      {"aggregator zeroes", sections::Aggregator, R"({"Event":0,"SeriesFlushed":0})",
       "=========\nAggregator\n=========\n", "Event"},
      {"zepstatsd titles", sections::Zepstatsd, R"({"UdpPacketReadingErrors":1500000})",
       "  Udp Packet Reading Errors: 1,500,000\n", nullptr},
      {"fleetward detection error", sections::Fleetward, R"({"DetectionError":"no endpoint"})",
       "  - Could not detect the Kelvane Fleetward's endpoint: no endpoint\n\n"
       "  - Could not retrieve the version of the Kelvane Fleetward.\n",
       nullptr},
      {"autodiscovery filter errors only", sections::Autodiscovery, R"({"filterErrors":{"bad":{}}})",
       "\n=============\nAutodiscovery\n=============\n  Container Inclusion/Exclusion Errors\n"
       "  ====================================\n    bad",
       "Enabled Features"},
      {"deepsense down", sections::Deepsense, R"({"Errors":"refused"})",
       "  Deepsense is not running:\n\n    Errors\n    ======\n    refused\n", "is running\n"},
  };
  for (const auto& c : cases) {
    const std::string out = Render(c.section, c.fragment);
    EXPECT_NE(out.find(c.want), std::string::npos) << c.name << ":\n" << out;
    if (c.absent != nullptr) {
      EXPECT_EQ(out.find(c.absent), std::string::npos) << c.name << ":\n" << out;
    }
  }
  EXPECT_EQ(Render(sections::Autodiscovery, R"({})"), "");
}

TEST_F(FormatTest, HeaderGoesOnWithoutHostnameErrors) {
  const std::string out = Render(sections::Header, R"({"hostnameStats":{"provider":"os"},"agent_metadata":{"a":"b"}})");
  EXPECT_NE(out.find("    hostname provider: os\n\n  Metadata\n  ========\n    a: b\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("unused hostname providers"), std::string::npos);
}

TEST_F(FormatTest, HeaderHostInfoAndClocks) {
  const std::string out = Render(
      sections::Header,
      R"({"ntpOffset":-600,"hostinfo":{"hostname":"h","hostid":"x","bootTime":1600000000,"uptime":90,"os":"linux","kernelArch":""}})");
  EXPECT_NE(out.find("    NTP offset: -10m0s\n    NTP offset is high."), std::string::npos) << out;
  EXPECT_NE(out.find("  Host Info\n  =========\n    bootTime: 2020-09-13 12:26:40 UTC (1600000000000)\n"
                     "    os: linux\n    uptime: 1m30s\n\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("hostid"), std::string::npos);
  const std::string zero = Render(sections::Header, R"({"ntpOffset":0})");
  EXPECT_EQ(zero.find("NTP offset"), std::string::npos);
}

TEST_F(FormatTest, CheckStatsAlone) {
  const std::string text =
      RenderCheckStats(R"({"runnerStats":{"Checks":{"uptime":{"uptime":{"CheckID":"uptime","TotalRuns":1}}}}})");
  EXPECT_EQ(text.rfind("=========\nCollector\n=========\n", 0), 0u) << text;
  EXPECT_NE(text.find("      Instance ID: uptime [OK]\n"), std::string::npos);
  EXPECT_NE(text.find("      Total Runs: 1\n"), std::string::npos);
}

TEST_F(FormatTest, ScrubOutputKeepsLines) {
  const std::string in = "api_key: 0123456789abcdef0123456789abcdef\n\n  password: hunter2\nplain\n";
  const std::string out = ScrubOutput(in);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4) << out;
  EXPECT_EQ(out.find("0123456789abcdef0123456789abcdef"), std::string::npos) << out;
  EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
  EXPECT_NE(out.find("\n\n"), std::string::npos);
  EXPECT_NE(out.find("plain\n"), std::string::npos);
}

TEST_F(FormatTest, WithAPMStats) {
  EXPECT_EQ(WithAPMStats(R"({"a":1})", R"({"port":8126,"error":"x"})"),
            R"({"a":1,"apmStats":{"error":"x","port":8126}})");
  EXPECT_EQ(WithAPMStats("[1]", "{}"), "[1]");
}

}  // namespace
}  // namespace kelvane::status
