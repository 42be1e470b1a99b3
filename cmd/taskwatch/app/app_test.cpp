#include "cmd/taskwatch/app/app.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/util/eventually.h"

#include "cmd/taskwatch/app/agent.h"
#include "cmd/taskwatch/app/collector.h"
#include "cmd/taskwatch/app/status.h"

namespace kelvane::taskwatch::app {
namespace {

TEST(ParseFlagsTest, Forms) {
  struct Case {
    std::vector<std::string> args;
    std::string config, check;
    bool info, install;
  } cases[] = {
      {{"-config", "/a.yaml"}, "/a.yaml", "", false, false},
      {{"--config=/b.yaml", "-info"}, "/b.yaml", "", true, false},
      {{"-check=process", "--info=false"}, "", "process", false, false},
      {{"--check", "rtprocess"}, "", "rtprocess", false, false},
      {{"-install-service", "is", "manual-started", "-info"}, "", "", false, true},  // stops at "is"
  };
  for (const auto& c : cases) {
    auto f = ParseFlags(c.args);
    ASSERT_TRUE(f) << f.error().message();
    if (!c.config.empty()) EXPECT_EQ(f->config, c.config);
    EXPECT_EQ(f->check, c.check);
    EXPECT_EQ(f->info, c.info);
    EXPECT_EQ(f->installService, c.install);
  }
}

TEST(ParseFlagsTest, DefaultsBesideEachOther) {
  auto f = ParseFlags({});
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->config.ends_with("/kelvane.yaml")) << f->config;
  EXPECT_TRUE(f->kelconfig.ends_with("/kelvane.conf")) << f->kelconfig;
}

TEST(ParseFlagsTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-info=maybe"}, "invalid boolean value \"maybe\" for -info: parse error"},
  };
  for (const auto& c : cases) {
    auto f = ParseFlags(c.args);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), c.err);
  }
}

TEST(VersionStringTest, FirstLine) {
  const std::string v = VersionString();
  EXPECT_TRUE(v.starts_with("Version: 0.99.0\n")) << v;
  EXPECT_TRUE(v.ends_with("\n"));
}

TEST(DebugCheckResultsTest, InvalidName) {
  config::AgentConfig cfg = config::NewDefaultAgentConfig();
  auto err = DebugCheckResults(cfg, "realtime");
  EXPECT_EQ(err.message(),
            "invalid check 'realtime', choose from: [process rtprocess container rtcontainer connections]");
}

TEST(ProgramBannerTest, Length) {
  auto [program, banner] = GetProgramBanner("0.99.0");
  EXPECT_EQ(program.size(), 41u);
  EXPECT_EQ(banner, std::string(41, '='));
}

QueuedResult Named(const std::string& endpoint) {
  QueuedResult r;
  r.endpoint = endpoint;
  return r;
}

TEST(ResultQueueTest, TakeAdmitsAWaitingProducerInTheSameStep) {
  ResultQueue q(2);
  ASSERT_TRUE(q.Put(Named("a")));
  ASSERT_TRUE(q.Put(Named("b")));
  std::thread producer([&] { EXPECT_TRUE(q.Put(Named("c"))); });
  ASSERT_TRUE(util::Eventually([&] { return q.WaitingProducers() == 1; }));
  auto t = q.TakeUntil(std::chrono::steady_clock::now());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->result.endpoint, "a");
  EXPECT_TRUE(t->fullAfter) << "the waiting result took the freed place in the same step";
  producer.join();
  auto rest1 = q.TryTake();
  auto rest2 = q.TryTake();
  ASSERT_TRUE(rest1 && rest2);
  EXPECT_EQ(rest1->endpoint, "b");
  EXPECT_EQ(rest2->endpoint, "c");
}

TEST(ResultQueueTest, CloseReleasesProducers) {
  ResultQueue q(1);
  ASSERT_TRUE(q.Put(Named("a")));
  std::thread producer([&] { EXPECT_FALSE(q.Put(Named("b"))); });
  q.Close();
  producer.join();
  EXPECT_FALSE(q.TakeUntil(std::chrono::steady_clock::now()));
}

}  // namespace
}  // namespace kelvane::taskwatch::app
