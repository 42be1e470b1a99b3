/*
 * Drives GetPayload and Send with fake sources and compares the resulting JSON. The statistics,
 * loader errors, sources and API key are process-wide, so the fixture resets or replaces them
 * before a test and puts the previous sources back afterwards. Instance results are fed in through
 * expvars, loader errors through a real CheckScheduler, and the remaining errors through replaced
 * sources.
 */
#include "pkg/collector/metadata/agentchecks/agentchecks.h"

#include <gtest/gtest.h>

#include "pkg/util/nlohmann/json.h"

#include "pkg/collector/check/check_testutil.h"
#include "pkg/collector/check_scheduler.h"
#include "pkg/collector/runner/expvars/expvars.h"
#include "pkg/config/keys.h"

namespace kelvane::collector::agentchecks {
namespace {

using namespace std::chrono_literals;

// Fails each Load with the same error. The text given to it serves as both name and description,
// which lets the loader errors be told apart.
class FailingLoader : public check::Loader {
 public:
  explicit FailingLoader(std::string text) : text_(std::move(text)) {}
  check::LoadResult Load(const integration::Config&, const integration::Data&) override {
    return {nullptr, util::Error("cannot")};
  }
  std::string Name() const override { return text_; }
  std::string String() const override { return text_; }

 private:
  std::string text_;
};

class AgentChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Entries left by an earlier test would show up in agent_checks and break the size checks.
    expvars::ResetForTest();
    ResetErrorsForTest();
    Sources s;
    s.hostname = [](const util::Context&) -> std::expected<std::string, util::Error> { return "myhost"; };
    s.uuid = [] { return std::string("uuid-1"); };
    // Empties the list as it is read, like the real store. The lambda holds the fixture's address,
    // so TearDown has to uninstall it before the fixture is destroyed.
    s.externalHostTags = [this] { return std::exchange(pendingTags_, {}); };
    prev_ = SetSources(s);
    // The surrounding blanks are there to be trimmed; the payload must show "abcdef".
    config::Global().Set("api_key", std::string("  abcdef  "));
  }
  void TearDown() override {
    SetSources(prev_);
    config::Global().Set("api_key", std::string());
  }
  // Parses into ordered_json because the default nlohmann type sorts object keys, which would hide
  // the order the payload was written in.
  nlohmann::ordered_json Build() {
    auto json = GetPayload(util::Background()).MarshalJSON();
    // EXPECT and not ASSERT, since a fatal assertion can only be used in a function returning
    // void.
    EXPECT_TRUE(json.has_value());
    return nlohmann::ordered_json::parse(*json);
  }

  Sources prev_;
  std::vector<ExternalHostTags> pendingTags_;
};

TEST_F(AgentChecksTest, EmptyPayloadStillCarriesTheHost) {
  pendingTags_ = {{"db1", {{"vsphere", {"env:prod"}}}}};
  auto j = Build();
  std::vector<std::string> keys;
  for (auto& [k, _] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"apiKey", "agentVersion", "uuid", "internalHostname", "meta",
                                            "agent_checks", "external_host_tags"}));
  EXPECT_EQ(j["apiKey"], "abcdef");
  EXPECT_EQ(j["internalHostname"], "myhost");
  EXPECT_EQ(j["meta"]["hostname"], "myhost");
  EXPECT_FALSE(j["meta"].contains("agent-hostname"));
  EXPECT_TRUE(j["agent_checks"].is_null());
  EXPECT_EQ(j["external_host_tags"].dump(), R"([["db1",{"vsphere":["env:prod"]}]])");
  EXPECT_EQ(Build()["external_host_tags"].dump(), "[]");  // sent once
}

TEST_F(AgentChecksTest, InstanceStatus) {
  // The first check gets an error and a warning to show that the error wins, the second gets
  // warnings only, and the third gets neither.
  check::FakeCheck both("redis", 15s, "redis:a:1"), warned("nginx", 15s, "nginx:b:2"), ok("cpu", 15s, "cpu");
  expvars::AddCheckStats(both, 1ms, util::Error("down"), {util::Error("w")}, check::NewSenderStats());
  expvars::AddCheckStats(warned, 1ms, {}, {util::Error("w1"), util::Error("w2")}, check::NewSenderStats());
  expvars::AddCheckStats(ok, 1ms, {}, {}, check::NewSenderStats());
  auto j = Build();
  ASSERT_EQ(j["agent_checks"].size(), 3u);
  // Keyed by the third value, the check ID, so the test does not depend on the order in which the
  // statistics are walked.
  std::map<std::string, std::string> byID;
  for (const auto& e : j["agent_checks"]) byID[e[2]] = e.dump();
  EXPECT_EQ(byID["redis:a:1"], R"(["redis","redis","redis:a:1","ERROR","down",""])");
  EXPECT_EQ(byID["nginx:b:2"], R"(["nginx","nginx","nginx:b:2","WARNING",["w1","w2"],""])");
  EXPECT_EQ(byID["cpu"], R"(["cpu","cpu","cpu","OK","",""])");
}

TEST_F(AgentChecksTest, InitializationErrors) {
  CheckScheduler cs(nullptr);
  // Added as JMX, Python, Core, while the expected text below starts with Core: the loader names
  // come out sorted.
  for (const char* l : {"JMX Check Loader", "Python Check Loader", "Core Check Loader"}) {
    cs.AddLoader(std::make_shared<FailingLoader>(l));
  }
  integration::Config cfg;
  cfg.Name = "broken";
  cfg.Instances = {"a: 1\n"};
  cs.GetChecksFromConfigs({cfg}, false);

  // Swapping in an empty set hands back the fixture's sources, so two more can be added without
  // losing the host name and UUID. TearDown is unaffected, as it restores prev_ whatever is
  // installed.
  Sources s = SetSources({});
  s.configErrors = [] { return std::map<std::string, std::string>{{"bad.yaml", "yaml: line 1: oops"}}; };
  s.jmxStartupError = [] { return std::string("no java"); };
  SetSources(s);

  auto j = Build();
  ASSERT_EQ(j["agent_checks"].size(), 3u);
  // The fifth value is JSON inside a string. Building the expected entry with the library gives it
  // the same escaping as the dump.
  EXPECT_EQ(j["agent_checks"][0].dump(),
            nlohmann::json::array({"broken", "broken", "initialization", "ERROR",
                                   R"({"Core Check Loader":"cannot","JMX Check Loader":"cannot",)"
                                   R"("Python Check Loader":"cannot"})"})
                .dump());
  EXPECT_EQ(j["agent_checks"][1].dump(), R"(["bad.yaml","bad.yaml","initialization","ERROR","yaml: line 1: oops"])");
  EXPECT_EQ(j["agent_checks"][2].dump(), R"(["jmx","jmx","initialization","ERROR","no java"])");
}

TEST_F(AgentChecksTest, SendAndNeverSplit) {
  AgentChecksCollector c;
  std::string sent;
  // An empty util::Error means success, so Send must return one that tests false.
  EXPECT_FALSE(c.Send(util::Background(), [&](const marshaler::JSONMarshaler& m) {
    sent = *m.MarshalJSON();
    return util::Error();
  }));
  EXPECT_NE(sent.find("\"internalHostname\":\"myhost\""), std::string::npos);
  auto err = c.Send(util::Background(), [](const marshaler::JSONMarshaler&) { return util::Error("too big"); });
  EXPECT_EQ(err.message(), "unable to submit agentchecks metadata payload, too big");

  Payload p;
  // An empty payload is enough, because both methods refuse without looking at their arguments or
  // fields.
  EXPECT_EQ(p.SplitPayload(2).error().message(), "AgentChecks Payload splitting is not implemented");
  marshaler::BufferContext ctx;
  EXPECT_EQ(p.MarshalSplitCompress(ctx).error().message(), "AgentChecks MarshalSplitCompress is not implemented");
}

}  // namespace
}  // namespace kelvane::collector::agentchecks
