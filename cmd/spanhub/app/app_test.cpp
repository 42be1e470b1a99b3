#include "cmd/spanhub/app/app.h"

#include <gtest/gtest.h>

namespace kelvane::spanhub::app {
namespace {

TEST(ParseFlagsTest, Forms) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    bool info, foreground, install;
    std::string pid;
  } cases[] = {
      {{"-config", "/a.yaml"}, "/a.yaml", false, false, false, ""},
      {{"--config=/b.yaml", "-info"}, "/b.yaml", true, false, false, ""},
      {{"-foreground=true", "-install-service=false", "-pid", "/p"}, "", false, true, false, "/p"},
      {{"-install-service", "is", "manual-started", "-info"}, "", false, false, true, ""},  // stops at "is"
      {{"-info=false", "--foreground"}, "", false, true, false, ""},
  };
  for (const auto& c : cases) {
    auto f = ParseFlags(c.args);
    ASSERT_TRUE(f) << f.error().message();
    if (!c.config.empty()) {
      EXPECT_EQ(f->run.config, c.config);
    }
    EXPECT_EQ(f->run.info, c.info);
    EXPECT_EQ(f->foreground, c.foreground);
    EXPECT_EQ(f->installService, c.install);
    EXPECT_EQ(f->run.pid, c.pid);
  }
}

TEST(ParseFlagsTest, DefaultConfigIsKelvaneYaml) {
  auto f = ParseFlags({});
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->run.config.ends_with("/kelvane.yaml")) << f->run.config;
}

TEST(ParseFlagsTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-info=maybe"}, "invalid boolean value \"maybe\" for -info: parse error"},
  };
  for (const auto& c : cases) {
    auto f = ParseFlags(c.args);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), c.err);
  }
}

TEST(UsageTest, NamesTheMemprofileArgument) {
  EXPECT_NE(Usage().find("  -memprofile file\n    \tWrite memory profile to file\n"), std::string::npos);
}

}  // namespace
}  // namespace kelvane::spanhub::app
