#include "pkg/logs/config/endpoints.h"

#include <gtest/gtest.h>

#include <sstream>

#include "pkg/config/config.h"
#include "pkg/config/keys.h"

namespace kelvane::logs::config {
namespace {

std::shared_ptr<::kelvane::config::Config> Load(const std::string& yaml) {
  auto cfg = ::kelvane::config::NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
  ::kelvane::config::InitConfig(*cfg);
  cfg->SetConfigType("yaml");
  std::istringstream in(yaml);
  EXPECT_FALSE(cfg->ReadConfig(in));
  return cfg;
}

TEST(EndpointsTest, TransportChoice) {
  struct Case {
    std::string name, yaml;
    bool connectivity;
    bool wantHTTP;
  };
  const std::vector<Case> cases = {
      {"reachable intake", "api_key: k\n", true, true},
      {"unreachable intake", "api_key: k\n", false, false},
      {"forced HTTP without connectivity", "logs_config:\n  use_http: true\n", false, true},
      {"forced TCP", "logs_config:\n  use_tcp: true\n", true, false},
      {"socks5 proxy", "logs_config:\n  socks5_proxy_address: 127.0.0.1:1080\n", true, false},
      {"additional endpoint", "logs_config:\n  additional_endpoints:\n    - api_key: x\n      Host: h\n      Port: 1\n",
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Load(c.yaml);
    auto eps = BuildEndpoints(*cfg, c.connectivity, "logs", "agent-json", "agent");
    ASSERT_TRUE(eps) << eps.error().message();
    EXPECT_EQ(eps->UseHTTP, c.wantHTTP);
  }
}

TEST(EndpointsTest, MainHostOverride) {
  struct Case {
    std::string name, yaml, want;
  };
  const std::vector<Case> cases = {
      {"zr_url", "logs_config:\n  zr_url: a.example\n", "a.example"},
      {"kel_url", "logs_config:\n  kel_url: b.example\n", "b.example"},
      {"both: zr_url wins", "logs_config:\n  zr_url: a.example\n  kel_url: b.example\n", "a.example"},
      {"empty zr_url", "logs_config:\n  zr_url: ''\n  kel_url: b.example\n", "b.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Load(c.yaml);
    for (bool http : {true, false}) {
      auto eps = BuildEndpoints(*cfg, http, "logs", "agent-json", "agent");
      ASSERT_TRUE(eps) << eps.error().message();
      EXPECT_EQ(eps->Main.Host, c.want);
    }
  }
}

TEST(EndpointsTest, HTTPEndpointFromURL) {
  auto cfg = Load(
      "api_key: '  global  '\nlogs_config:\n  logs_zr_url: 127.0.0.1:8080\n  logs_no_ssl: true\n  batch_wait: 11\n"
      "  sender_backoff_factor: 1.5\n  batch_max_concurrent_send: -1\n  compression_level: 3\n"
      "  additional_endpoints:\n    - api_key: ' a '\n      Host: extra\n      Version: 1\n    - api_key: b\n"
      "      Host: extra2\n      is_reliable: true\n");
  auto eps = BuildHTTPEndpoints(*cfg, "logs", "agent-json", "agent");
  ASSERT_TRUE(eps) << eps.error().message();
  EXPECT_EQ(eps->Main.Host, "127.0.0.1");
  EXPECT_EQ(eps->Main.Port, 8080);
  EXPECT_FALSE(eps->Main.UseSSL);
  EXPECT_EQ(eps->Main.APIKey, "global");
  EXPECT_EQ(eps->Main.Version, 2);
  EXPECT_EQ(eps->Main.TrackType, "logs");
  EXPECT_EQ(eps->Main.CompressionLevel, 3);
  EXPECT_EQ(eps->BatchWait, std::chrono::seconds(5));
  EXPECT_EQ(eps->Main.BackoffFactor, 2);
  EXPECT_EQ(eps->BatchMaxConcurrentSend, 0);
  ASSERT_EQ(eps->Additionals.size(), 2u);
  EXPECT_EQ(eps->Additionals[0].APIKey, "a");
  EXPECT_EQ(eps->Additionals[0].Version, 1);  // stays 1, no track type
  EXPECT_EQ(eps->Additionals[0].TrackType, "");
  EXPECT_EQ(eps->Additionals[1].Version, 2);
  EXPECT_EQ(eps->Additionals[1].Origin, "agent");
  EXPECT_EQ(eps->GetReliableAdditionals().size(), 1u);
  EXPECT_EQ(eps->GetUnReliableAdditionals()[0].Host, "extra");
}

TEST(EndpointsTest, HostSelection) {
  struct Case {
    std::string name, yaml;
    std::string host;
    int64_t port;
    bool ssl;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"url without port", "logs_config:\n  logs_zr_url: host\n", "", 0, false,
       "could not parse host: address host: missing port in address"},
      {"url wins over 443", "logs_config:\n  logs_zr_url: a.b:99\n  use_port_443: true\n", "a.b", 99, true, ""},
      {"port 443", "logs_config:\n  use_port_443: true\n", "agent-443-intake.logs.kelvane.com", 443, true, ""},
      {"known host uses its table port", "logs_config:\n  zr_port: 1234\n", "agent-intake.logs.kelvane.com", 10516,
       true, ""},
      {"unknown site uses zr_port", "site: example.org\nlogs_config:\n  zr_port: 1234\n",
       "agent-intake.logs.example.org", 1234, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Load(c.yaml + "  use_tcp: true\n");
    auto eps = BuildEndpoints(*cfg, true, "logs", "agent-json", "agent");
    if (!c.err.empty()) {
      ASSERT_FALSE(eps);
      EXPECT_EQ(eps.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(eps) << eps.error().message();
    EXPECT_FALSE(eps->UseHTTP);
    EXPECT_TRUE(eps->UseProto);
    EXPECT_EQ(eps->Main.Host, c.host);
    EXPECT_EQ(eps->Main.Port, c.port);
    EXPECT_EQ(eps->Main.UseSSL, c.ssl);
  }
}

TEST(EndpointsTest, AdditionalEndpointsAsJSONText) {
  auto cfg = Load("");
  cfg->Set("logs_config.additional_endpoints", std::string(R"([{"api_key":"k","Host":"h","Port":5}])"));
  LogsConfigKeys keys("logs_config.", *cfg);
  auto list = keys.getAdditionalEndpoints();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Host, "h");
  EXPECT_EQ(list[0].Port, 5);
  cfg->Set("logs_config.additional_endpoints", std::string("[{"));
  EXPECT_TRUE(keys.getAdditionalEndpoints().empty());
}

TEST(EndpointsTest, ParseAddress) {
  auto v6 = parseAddress("[::1]:10516");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->first, "::1");
  EXPECT_EQ(v6->second, 10516);
  EXPECT_FALSE(parseAddress("h:x"));
  EXPECT_FALSE(parseAddress("a:b:1"));
}

}  // namespace
}  // namespace kelvane::logs::config
