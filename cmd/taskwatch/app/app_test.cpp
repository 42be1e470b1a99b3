#include "cmd/taskwatch/app/app.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <set>
#include <thread>

#include "pkg/util/eventually.h"

#include "cmd/taskwatch/app/agent.h"
#include "cmd/taskwatch/app/collector.h"
#include "cmd/taskwatch/app/health.h"
#include "cmd/taskwatch/app/status.h"
#include "pkg/sysinfo/process/process.h"
#include "pkg/version/version.h"
#include "platform/eventlog/eventlog.h"

namespace kelvane::taskwatch::app {
namespace {

namespace evl = platform::eventlog;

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
    if (!c.config.empty()) {
      EXPECT_EQ(f->config, c.config);
    }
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

config::AgentConfig Host(const std::string& host, const std::string& cluster = "") {
  config::AgentConfig c = config::NewDefaultAgentConfig();
  c.HostName = host;
  c.ClusterName = cluster;
  return c;
}

std::vector<std::string> Tags(const topology::Component& c) {
  std::vector<std::string> out;
  for (const auto& v : *c.Data.Entries()->at("tags").Get<common::ValueList>()) out.push_back(*v.Get<std::string>());
  return out;
}

TEST(SelfTopologyTest, IdentifiersAndTags) {
  auto [components, relations] = IntegrationTopology(Host("web01"), "process");
  ASSERT_EQ(components.size(), 2u);
  ASSERT_EQ(relations.size(), 1u);
  EXPECT_EQ(components[0].ExternalID, "urn:kelvane-agent:process:/web01");
  EXPECT_EQ(components[1].ExternalID, "urn:agent-integration:/web01:taskwatch:process");
  EXPECT_EQ(relations[0].ExternalID, "urn:kelvane-agent:process:/web01 -> urn:agent-integration:/web01:taskwatch:process");
  EXPECT_EQ(relations[0].Type.Name, "runs");
  EXPECT_EQ(Tags(components[0]), (std::vector<std::string>{"hostname:web01", "kelvane-taskwatch", "kelvane-agent"}));
  auto [c2, r2] = IntegrationTopology(Host("web01", "prod"), "process");
  EXPECT_EQ(Tags(c2[0])[1], "cluster-name:prod");
  EXPECT_EQ(Tags(c2[1]), (std::vector<std::string>{"hostname:web01", "cluster-name:prod", "agent-integration",
                                                   "integration-type:process"}));
}

// The own process's identifier holds the creation time the process check
// reports for it, the same on every call.
TEST(SelfTopologyTest, OwnProcessIdentifierIsStable) {
  const auto cfg = Host("web01");
  auto self = sysinfo::process::Reader().Read(static_cast<int32_t>(::getpid()));
  ASSERT_TRUE(self);
  const std::string want = "urn:process:/web01:" + std::to_string(::getpid()) + ":" + std::to_string(self->CreateTime);
  std::set<std::string> seen;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < until) seen.insert(CurrentProcessURN(cfg));
  EXPECT_EQ(seen, std::set<std::string>{want});
  auto [components, relations] = IntegrationTopology(cfg, "process");
  const auto& ids = *components[0].Data.Entries()->at("identifiers").Get<common::ValueList>();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(*ids[0].Get<std::string>(), want);
}

// The build's stamp (the branch only when the build had one) in the
// version text and in the agent component's build record.
TEST(BuildStampTest, VersionTextAndSelfTopology) {
  ASSERT_FALSE(version::BuildDate.empty());
  const std::string text = VersionString();
  EXPECT_NE(text.find("\nBuild date: " + version::BuildDate + "\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("\nGit branch: " + version::BuildBranch + "\n") != std::string::npos,
            !version::BuildBranch.empty())
      << text;
  auto [components, relations] = IntegrationTopology(Host("web01"), "process");
  const auto& build = *components[0].Data.Entries()->at("buildInfo").Get<common::ValueMap>();
  EXPECT_EQ(*build.at("BuildDate").Get<std::string>(), version::BuildDate);
  EXPECT_EQ(*build.at("GitBranch").Get<std::string>(), version::BuildBranch);
}

TEST(ServiceMessagesTest, Texts) {
  RegisterMessages();
  struct Case {
    uint32_t id;
    std::string text;
  } cases[] = {{0x40000007, "starting the kelvane-taskwatch service."},
               {0xc0000008, "The Service failed: kelvane-taskwatch"},
               {0xc000000a, "The Service failed: 129"}};
  for (const auto& c : cases) {
    const std::string insert = c.id == 0xc000000a ? "129" : "kelvane-taskwatch";
    EXPECT_EQ(evl::RegisteredMessage(kServiceName, c.id, {insert}).value_or("<none>"), c.text);
  }
}

TEST(HealthTest, States) {
  auto cfg = Host("web01");
  EXPECT_EQ(MakeHealth(cfg, "process", {}, true).second.CheckState->Health, "CLEAR");
  EXPECT_EQ(MakeHealth(cfg, "process", util::Error("boom"), false).second.CheckState->Health, "CRITICAL");
  auto [stream, data] = MakeHealth(cfg, "process", util::Error("boom"), true);
  EXPECT_EQ(data.CheckState->Health, "DEVIATING");
  EXPECT_EQ(data.CheckState->Message, "Check partially failed:\n```\nboom\n```");
  EXPECT_EQ(stream.Urn, "urn:health:kelvane-taskwatch:web01");
  EXPECT_EQ(stream.SubStream, "process");
}

TEST(CutMessageTest, Lengths) {
  const std::string msg(5000, 'x');
  const std::string cut = CutMessage(msg, 2048);
  EXPECT_EQ(cut.size(), 2048u);
  EXPECT_EQ(cut.substr(1009, kCutMarker.size()), kCutMarker);
  EXPECT_EQ(CutMessage(msg, 31), "x" + std::string(kCutMarker));
  EXPECT_EQ(CutMessage(msg, 30), msg);
}

TEST(CutMessageTest, NeverSplitsACharacter) {
  // Two-byte characters: an odd cut point falls inside one.
  std::string msg;
  for (int i = 0; i < 3000; i++) msg += "\xc3\xa9";
  const std::string cut = CutMessage(msg, 2049);
  EXPECT_LE(cut.size(), 2049u);
  const size_t m = cut.find(kCutMarker);
  ASSERT_NE(m, std::string::npos);
  EXPECT_EQ(m % 2, 0u) << "the head ends on a whole character";
  EXPECT_EQ((cut.size() - m - kCutMarker.size()) % 2, 0u) << "the tail starts on a whole character";
}

}  // namespace
}  // namespace kelvane::taskwatch::app
