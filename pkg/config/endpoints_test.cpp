#include "pkg/config/endpoints.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "pkg/config/config.h"
#include "pkg/util/log/logtest.h"
#include "pkg/version/version.h"

namespace kelvane::config {
namespace {

class EndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::logtest::ResetForTest();
    log::SetupLogger(recorder_, "debug");
    cfg_->BindEnv("site");
    cfg_->BindEnv("kel_url");
    cfg_->BindEnv("legacy_url");
    cfg_->BindEnv("api_key");
    cfg_->BindEnvAndSetDefault("additional_endpoints", Map{});
  }
  void TearDown() override { log::logtest::ResetForTest(); }

  void ReadYaml(const std::string& doc) {
    cfg_->SetConfigType("yaml");
    std::istringstream in(doc);
    ASSERT_FALSE(cfg_->ReadConfig(in));
  }
  int InfoCount(std::string_view needle) const {
    int n = 0;
    for (const auto& r : recorder_->Records()) {
      if (r.level == log::LogLevel::Info && r.message.find(needle) != std::string::npos) n++;
    }
    return n;
  }

  std::shared_ptr<log::logtest::Recorder> recorder_ = std::make_shared<log::logtest::Recorder>();
  std::shared_ptr<Config> cfg_ = NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
};

TEST_F(EndpointsTest, MainEndpointTable) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* want;
  };
  const Case cases[] = {
      {"nothing set: built-in site", "{}", "https://app.kelvane.com"},
      {"site", "site: kelvane.eu", "https://app.kelvane.eu"},
      {"site trimmed", "site: \"  us3.kelvane.com \\t\"", "https://app.us3.kelvane.com"},
      {"site of blanks is not empty", "site: \"   \"", "https://app."},
      {"explicit url kept as written", "kel_url: \"https://Intake.Example:8443/\"", "https://Intake.Example:8443/"},
      {"empty explicit url is unset", "kel_url: \"\"\nsite: kelvane.eu", "https://app.kelvane.eu"},
      {"explicit url wins over site", "kel_url: https://x.example\nsite: kelvane.eu", "https://x.example"},
  };
  for (const auto& c : cases) {
    auto cfg = NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
    cfg->BindEnv("site");
    cfg->BindEnv("kel_url");
    cfg->SetConfigType("yaml");
    std::istringstream in(c.yaml);
    ASSERT_FALSE(cfg->ReadConfig(in)) << c.name;
    EXPECT_EQ(getMainInfraEndpointWithConfig(*cfg), c.want) << c.name;
  }
}

TEST_F(EndpointsTest, BothSetLogsOncePerComputation) {
  ReadYaml("kel_url: https://x.example\nsite: kelvane.eu");
  EXPECT_EQ(GetMainEndpointWithConfig(*cfg_, "https://app.", "kel_url"), "https://x.example");
  EXPECT_EQ(InfoCount("'site' and 'kel_url' are both set in config: setting main endpoint to 'kel_url': "
                      "\"https://x.example\""),
            1);
}

TEST_F(EndpointsTest, BackwardCompatibleTriesLegacyKeyAfterTheFirst) {
  ReadYaml("legacy_url: https://legacy.example\nsite: kelvane.eu");
  EXPECT_EQ(GetMainEndpointWithConfigBackwardCompatible(*cfg_, "https://app.", "kel_url", "legacy_url"),
            "https://legacy.example");
  EXPECT_EQ(InfoCount("'site' and 'legacy_url' are both set"), 1);
  cfg_->Set("kel_url", "https://new.example");
  EXPECT_EQ(GetMainEndpointWithConfigBackwardCompatible(*cfg_, "https://app.", "kel_url", "legacy_url"),
            "https://new.example");
  cfg_->Set("kel_url", "");
  cfg_->Set("legacy_url", "");
  EXPECT_EQ(GetMainEndpointWithConfigBackwardCompatible(*cfg_, "https://app.", "kel_url", "legacy_url"),
            "https://app.kelvane.eu");
}

TEST_F(EndpointsTest, EndpointMapTable) {
  struct Case {
    const char* name;
    const char* yaml;
    EndpointMap want;
    const char* removed;  // an info line naming a dropped URL, or null
  };
  const Case cases[] = {
      {"main only", "api_key: k1", {{"https://app.kelvane.com", {"k1"}}}, nullptr},
      {"additional equal to main merges, key once",
       "api_key: k1\nadditional_endpoints:\n  https://app.kelvane.com: [k2, \" k1 \"]",
       {{"https://app.kelvane.com", {"k1", "k2"}}},
       nullptr},
      // (The store reads map keys case-insensitively, so forms that differ
      // only in case already meet there.)
      {"different forms stay apart",
       "api_key: k1\nadditional_endpoints:\n  https://o.example/: [a]\n  https://o.example: [b]\n"
       "  https://app.kelvane.com/: [c]",
       {{"https://app.kelvane.com", {"k1"}},
        {"https://app.kelvane.com/", {"c"}},
        {"https://o.example/", {"a"}},
        {"https://o.example", {"b"}}},
       nullptr},
      {"trimmed, empty and repeated keys",
       "api_key: k1\nadditional_endpoints:\n  https://o.example: [\" a \", a, \"\", b, \"a\"]",
       {{"https://app.kelvane.com", {"k1"}}, {"https://o.example", {"a", "b"}}},
       nullptr},
      {"url without usable key removed",
       "api_key: k1\nadditional_endpoints:\n  https://o.example: [\"\", \"  \"]",
       {{"https://app.kelvane.com", {"k1"}}},
       "No API key provided for domain \"https://o.example\", removing domain from endpoints"},
      {"empty api_key removes the main url",
       "api_key: \"\"\nadditional_endpoints:\n  https://o.example: [a]",
       {{"https://o.example", {"a"}}},
       "No API key provided for domain \"https://app.kelvane.com\", removing domain from endpoints"},
      {"explicit main url", "kel_url: http://127.0.0.1:8080\napi_key: k", {{"http://127.0.0.1:8080", {"k"}}}, nullptr},
  };
  for (const auto& c : cases) {
    recorder_ = std::make_shared<log::logtest::Recorder>();
    log::logtest::ResetForTest();
    log::SetupLogger(recorder_, "debug");
    auto cfg = NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
    cfg->BindEnv("site");
    cfg->BindEnv("kel_url");
    cfg->BindEnv("api_key");
    cfg->BindEnvAndSetDefault("additional_endpoints", Map{});
    cfg->SetConfigType("yaml");
    std::istringstream in(c.yaml);
    ASSERT_FALSE(cfg->ReadConfig(in)) << c.name;
    auto got = getMultipleEndpointsWithConfig(*cfg);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
    if (c.removed) {
      EXPECT_EQ(InfoCount(c.removed), 1) << c.name;
    }
  }
}

TEST_F(EndpointsTest, EndpointMapParseErrorsFailWhole) {
  ReadYaml("api_key: k1\nadditional_endpoints:\n  \"http://[::1\": [a]\n  https://ok.example: [b]");
  auto got = getMultipleEndpointsWithConfig(*cfg_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "could not parse url from 'additional_endpoints' http://[::1: parse \"http://[::1\": missing ']' in host");

  auto cfg = NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
  cfg->BindEnv("kel_url");
  cfg->BindEnv("api_key");
  cfg->Set("kel_url", "://no-scheme");
  cfg->Set("api_key", "k");
  auto main = getMultipleEndpointsWithConfig(*cfg);
  ASSERT_FALSE(main.has_value());
  EXPECT_EQ(main.error().message(), "could not parse main endpoint: parse \"://no-scheme\": missing protocol scheme");
}

class VersionInDomainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = version::BuildVersion;
    version::BuildVersion = "2.19.1";
  }
  void TearDown() override { version::BuildVersion = saved_; }
  std::string saved_;
};

TEST_F(VersionInDomainTest, RewriteTable) {
  struct Case {
    const char* url;
    const char* app;
    const char* want;
  };
  const Case cases[] = {
      {"https://app.kelvane.com", "flare", "https://2-19-1-flare.agent.kelvane.com"},
      {"https://app.kelvane.com", "viz", "https://2-19-1-viz.agent.kelvane.com"},
      {"https://app.kelvanehq.eu", "viz", "https://2-19-1-viz.agent.kelvanehq.eu"},
      {"https://app.us3.kelvane.com", "viz", "https://2-19-1-viz.agent.us3.kelvane.com"},
      {"https://app.eu1.kelvanehq.com/api/v1/series?x=1", "viz",
       "https://2-19-1-viz.agent.eu1.kelvanehq.com/api/v1/series?x=1"},
      // Left alone: explicit port, other domains, other first labels,
      // region labels of another shape, another last label.
      {"https://app.kelvane.com:443", "viz", "https://app.kelvane.com:443"},
      {"https://app.example.com", "viz", "https://app.example.com"},
      {"https://custom.kelvane.com", "viz", "https://custom.kelvane.com"},
      {"https://app.us.kelvane.com", "viz", "https://app.us.kelvane.com"},
      {"https://app.ap1.kelvane.com", "viz", "https://app.ap1.kelvane.com"},
      {"https://app.kelvane.org", "viz", "https://app.kelvane.org"},
      {"https://app.kelvane.com.evil.example", "viz", "https://app.kelvane.com.evil.example"},
      {"app.kelvane.com", "viz", "app.kelvane.com"},
  };
  for (const auto& c : cases) {
    auto got = AddAgentVersionToDomain(c.url, c.app);
    ASSERT_TRUE(got.has_value()) << c.url << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.url;
  }
}

TEST_F(VersionInDomainTest, ParseErrorGivesNoText) {
  auto got = AddAgentVersionToDomain("https://app.kelvane.com:port", "viz");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "parse \"https://app.kelvane.com:port\": invalid port \":port\" after host");
}

TEST_F(VersionInDomainTest, DomainPrefixFormat) { EXPECT_EQ(getDomainPrefix("flare"), "2-19-1-flare.agent"); }

}  // namespace
}  // namespace kelvane::config
