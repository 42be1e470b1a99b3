#include "pkg/status/configcheck.h"

#include <gtest/gtest.h>

#include "pkg/diagnose/color.h"

namespace kelvane::status {
namespace {

class ConfigCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    was_ = diagnose::ColorEnabled();
    diagnose::SetColorEnabled(false);
  }
  void TearDown() override { diagnose::SetColorEnabled(was_); }
  bool was_ = false;
};

integration::Config Named(const std::string& name) {
  integration::Config c;
  c.Name = name;
  return c;
}

TEST_F(ConfigCheckTest, PrintConfigCases) {
  integration::Config disk = Named("disk");
  std::string out;
  PrintConfig(out, disk, "cpu");
  EXPECT_EQ(out, "");

  PrintConfig(out, disk, "");
  EXPECT_EQ(out,
            "\n=== disk check ===\nConfiguration provider: Unknown provider\n"
            "Configuration source: Unknown configuration source\n===\n");

  integration::Config two = Named("http");
  two.Provider = "file";
  two.Source = "file:/etc/conf.d/http.yaml";
  two.Instances = {integration::Data("url: a\n"), integration::Data("url: b\n")};
  two.InitConfig = integration::Data("timeout: 3\n");
  out.clear();
  PrintConfig(out, two, "http");
  EXPECT_NE(out.find("Configuration provider: file\nConfiguration source: file:/etc/conf.d/http.yaml\n"),
            std::string::npos);
  size_t first = out.find("Instance ID: http:");
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_NE(out.find("\nurl: a\n~\nInstance ID: http:", first), std::string::npos) << out;
  EXPECT_NE(out.find("\nurl: b\n~\nInit Config:\ntimeout: 3\n\n===\n"), std::string::npos) << out;

  integration::Config cluster = Named("kube");
  cluster.ClusterCheck = true;
  cluster.NodeName = "node-1";
  out.clear();
  PrintConfig(out, cluster, "");
  EXPECT_NE(out.find("\n=== kube cluster check ===\n"), std::string::npos);
  EXPECT_NE(out.find("State: dispatched to node-1\n===\n"), std::string::npos) << out;

  integration::Config tmpl = Named("redis");
  tmpl.Instances = {integration::Data("host: x\n")};
  tmpl.ADIdentifiers = {"redis"};
  tmpl.MetricsExcluded = true;
  out.clear();
  PrintConfig(out, tmpl, "");
  EXPECT_NE(out.find("Auto-discovery IDs:\n* redis\nThis configuration matched a metrics container-exclusion rule, so "
                     "it will not be run by the Agent\n"),
            std::string::npos)
      << out;
  integration::Config plain = Named("redis");
  plain.MetricsExcluded = true;
  plain.Instances = {integration::Data("host: x\n")};
  out.clear();
  PrintConfig(out, plain, "");
  EXPECT_EQ(out.find("exclusion"), std::string::npos);
}

TEST_F(ConfigCheckTest, AnswerRoundTripAndVerbosePart) {
  integration::Config b = Named("b");
  b.Provider = "file";
  b.Instances = {integration::Data("password: hunter2\n")};
  integration::Config a = Named("a");
  a.Provider = "file";
  a.LogsConfig = integration::Data("- type: file\n");
  integration::Config t = Named("tmpl");
  t.ADIdentifiers = {"nginx"};
  const std::string answer =
      ConfigCheckAnswer({b, a}, {{"nginx", {t}}}, {{"broken", "yaml: bad"}}, {{"w", {"could not resolve"}}});

  auto decoded = ConfigFromJSON(b.ToJSON());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->Name, "b");
  ASSERT_EQ(decoded->Instances.size(), 1u);
  EXPECT_EQ(decoded->Instances[0].str(), "password: hunter2\n");

  std::string quiet;
  ASSERT_FALSE(PrintConfigCheck(quiet, answer, false));
  EXPECT_EQ(quiet.rfind("=== Configuration errors ===\n\nbroken: yaml: bad\n", 0), 0u) << quiet;
  EXPECT_LT(quiet.find("=== a check ==="), quiet.find("=== b check ==="));  // sorted by name
  EXPECT_NE(quiet.find("Log Config:\n- type: file\n"), std::string::npos) << quiet;
  EXPECT_EQ(quiet.find("Resolve"), std::string::npos);
  EXPECT_EQ(quiet.find("Unresolved"), std::string::npos);

  std::string verbose;
  ASSERT_FALSE(PrintConfigCheck(verbose, answer, true));
  EXPECT_NE(verbose.find("\n=== Resolve warnings ===\n\nw\n* could not resolve\n"), std::string::npos) << verbose;
  EXPECT_NE(verbose.find("\n=== Unresolved Configs ===\n\nAuto-discovery IDs: nginx\nTemplates:\n"), std::string::npos)
      << verbose;

  std::string bad;
  EXPECT_TRUE(PrintConfigCheck(bad, "not json", false));
}

TEST_F(ConfigCheckTest, ColoursWhenOn) {
  diagnose::SetColorEnabled(true);
  std::string out;
  PrintConfig(out, Named("x"), "");
  EXPECT_NE(out.find("\x1b[32mx\x1b[0m check"), std::string::npos) << out;
  EXPECT_NE(out.find("\x1b[31mUnknown provider\x1b[0m"), std::string::npos) << out;
}

TEST_F(ConfigCheckTest, SourceBeforeAndAfterLoading) {
  SetConfigCheckSource(nullptr);
  EXPECT_FALSE(CurrentConfigCheck().has_value());
  SetConfigCheckSource([] { return std::string("{}"); });
  EXPECT_EQ(CurrentConfigCheck(), "{}");
  SetConfigCheckSource(nullptr);
}

}  // namespace
}  // namespace kelvane::status
