/*
 * Checks the endpoint wording and one full life of the process-wide status, from before Init to
 * after Clear. That state outlives a single test, so the lifecycle test both begins and ends with
 * Clear.
 */
#include "pkg/logs/status/status.h"

#include <gtest/gtest.h>

namespace kelvane::logs::status {
namespace {

TEST(LogsStatusTest, EndpointLines) {
  struct Case {
    bool http, ssl, compress;
    int64_t port;
    std::string want;
  };
  // Port 0 turns into 443 or 80 only in the HTTP rows; the third row shows that a set port wins,
  // and the last keeps 0 for TCP.
  for (const auto& c : std::vector<Case>{
           {true, true, true, 0, "Sending compressed logs in HTTPS to h on port 443"},
           {true, false, false, 0, "Sending uncompressed logs in HTTP to h on port 80"},
           {true, false, true, 8080, "Sending compressed logs in HTTP to h on port 8080"},
           {false, true, false, 10516, "Sending uncompressed logs in SSL encrypted TCP to h on port 10516"},
           {false, false, false, 0, "Sending uncompressed logs in TCP to h on port 0"},
       }) {
    config::Endpoint e;
    e.Host = "h";
    e.Port = c.port;
    e.UseSSL = c.ssl;
    e.UseCompression = c.compress;
    EXPECT_EQ(EndpointLine(e, c.http, ""), c.want);
  }
}

TEST(LogsStatusTest, LifecycleAndRecord) {
  Clear();
  EXPECT_EQ(
      Get().ToJSON(),
      R"({"is_running":false,"endpoints":[],"metrics":{},"integrations":[],"errors":[],"warnings":[],"use_http":false})");
  // No store exists yet, so this warning is dropped and must not appear among the warnings checked
  // after Init.
  AddGlobalWarning("ignored", "before Init");

  std::atomic<int32_t> running{0};
  auto sources = std::make_shared<config::LogSources>();
  auto file = std::make_shared<config::LogsConfig>();
  file->Type = "file";
  file->Path = "/a.log";
  auto udp = std::make_shared<config::LogsConfig>();
  udp->Type = "udp";
  auto hidden = std::make_shared<config::LogSource>("web", udp);
  hidden->HideFromStatus();
  // All three sources are named web and so fall into one integration; hiding the third leaves two
  // in it.
  sources->AddSource(std::make_shared<config::LogSource>("web", file));
  sources->AddSource(std::make_shared<config::LogSource>("web", udp));
  sources->AddSource(hidden);
  config::Endpoints eps;
  eps.Main.Host = "intake";
  eps.UseHTTP = true;
  config::Endpoint extra;
  extra.Host = "extra";
  eps.Additionals.push_back(extra);
  auto vars = std::make_shared<expvar::Map>();
  vars->Add("LogsSent", 3);
  Init(&running, eps, sources, vars);
  EXPECT_FALSE(IsRunning());
  // The builder keeps a pointer to this flag, so the change shows without another Init.
  running = 1;
  EXPECT_TRUE(IsRunning());
  AddGlobalWarning("connection_error", "down");
  AddGlobalError("invalid_endpoints", "bad");
  RemoveGlobalWarning("connection_error");
  Status s = Get();
  EXPECT_EQ(s.Endpoints,
            (std::vector<std::string>{"Sending uncompressed logs in HTTP to intake on port 80",
                                      "Additional: Sending uncompressed logs in HTTP to extra on port 80"}));
  EXPECT_EQ(s.StatusMetrics["LogsSent"], 3);
  EXPECT_TRUE(s.Warnings.empty());
  EXPECT_EQ(s.Errors, std::vector<std::string>{"bad"});
  ASSERT_EQ(s.Integrations.size(), 1u);
  ASSERT_EQ(s.Integrations[0].Sources.size(), 2u);  // the hidden one is left out
  const std::string json = s.ToJSON();
  EXPECT_NE(json.find(R"("configuration":{"Path":"/a.log"})"), std::string::npos) << json;  // no empty TailingMode
  // The udp config sets no port, yet Port is written, as the number 0 and not as a text.
  EXPECT_NE(json.find(R"("configuration":{"Port":0})"), std::string::npos) << json;
  // The entries ask Get() when they are read, so the same map says true here and false after
  // Clear.
  EXPECT_EQ(vars->Get("IsRunning")->JSON(), "true");
  EXPECT_EQ(vars->Get("Errors")->JSON(), R"("bad")");
  Clear();
  EXPECT_FALSE(IsRunning());
  EXPECT_EQ(vars->Get("IsRunning")->JSON(), "false");
}

}  // namespace
}  // namespace kelvane::logs::status
