#include "pkg/autodiscovery/autoconfig.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "pkg/autodiscovery/autoconfig_impl.h"
#include "pkg/autodiscovery/listeners/service_testutil.h"
#include "pkg/autodiscovery/providers/file.h"
#include "pkg/autodiscovery/providers/provider_testutil.h"
#include "pkg/autodiscovery/scheduler/scheduler_testutil.h"
#include "pkg/expvar/expvar.h"
#include "pkg/util/eventually.h"
#include "pkg/util/retry/retry.h"

namespace kelvane::autodiscovery {
namespace {

using integration::Config;
using integration::Data;

Config Plain(const std::string& name, const std::string& instance) {
  Config c;
  c.Name = name;
  c.Instances = {Data(instance)};
  return c;
}

Config Tpl(const std::string& name, std::vector<std::string> ids, const std::string& instance) {
  Config c = Plain(name, instance);
  c.ADIdentifiers = std::move(ids);
  return c;
}

// Resolves "ENC[...]" handles to "SECRET", fails for "ENC[fail]".
std::expected<std::string, util::Error> FakeDecrypt(std::string_view doc, std::string_view) {
  std::string s(doc);
  if (s.find("ENC[fail]") != std::string::npos) return std::unexpected(util::Error("backend failed"));
  for (size_t p; (p = s.find("ENC[")) != std::string::npos;) {
    const size_t end = s.find(']', p);
    s.replace(p, end - p + 1, "SECRET");
  }
  return s;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    meta_.Register("check", &rec_);
    AutoConfigOptions o;
    o.decrypt = FakeDecrypt;
    o.fallbackPollInterval = std::chrono::milliseconds(20);
    ac_ = std::make_unique<AutoConfigImpl>(&meta_, o);
  }
  void TearDown() override {
    if (ac_) ac_->Stop();
  }
  static std::vector<std::string> Names(const std::vector<Config>& cs) {
    std::vector<std::string> out;
    for (const auto& c : cs) out.push_back(c.Name);
    return out;
  }

  scheduler::MetaScheduler meta_;
  scheduler::RecordingScheduler rec_;
  util::FakeClock clock_;  // for the tests that drive the polls; outlives the engine
  std::unique_ptr<AutoConfigImpl> ac_;
};

TEST_F(EngineTest, LoadAndRunWithNothingStillRuns) {
  EXPECT_FALSE(ac_->HasRunOnce());
  ac_->LoadAndRun();
  ASSERT_EQ(rec_.Scheduled().size(), 1u);
  EXPECT_TRUE(rec_.Scheduled()[0].empty());
  EXPECT_TRUE(ac_->HasRunOnce());
}

TEST_F(EngineTest, FailingSecretDropsOnlyThatConfig) {
  auto p = std::make_shared<providers::FakeProvider>("fake");
  p->SetConfigs({Plain("secretcheck", "pw: ENC[fail]\n"), Plain("ok", "pw: ENC[pw]\n")});
  ac_->AddConfigProvider(p, false, {}, true);
  ac_->LoadAndRun();
  auto all = rec_.AllScheduled();
  ASSERT_EQ(Names(all), std::vector<std::string>{"ok"});
  EXPECT_EQ(all[0].Instances[0].str(), "pw: SECRET\n");
  EXPECT_EQ(ac_->LoadedConfigs().size(), 1u);
}

TEST_F(EngineTest, SkipChecksLeavesHandles) {
  TearDown();
  AutoConfigOptions o;
  o.decrypt = FakeDecrypt;
  o.secretBackendSkipChecks = true;
  ac_ = std::make_unique<AutoConfigImpl>(&meta_, o);
  auto p = std::make_shared<providers::FakeProvider>("fake");
  p->SetConfigs({Plain("a", "pw: ENC[fail]\n")});
  ac_->AddConfigProvider(p, false, {}, true);
  ac_->LoadAndRun();
  ASSERT_EQ(rec_.AllScheduled().size(), 1u);
  EXPECT_EQ(rec_.AllScheduled()[0].Instances[0].str(), "pw: ENC[fail]\n");
}

TEST_F(EngineTest, TemplateWaitsForItsServiceAndResolves) {
  auto p = std::make_shared<providers::FakeProvider>("fake");
  p->SetConfigs({Tpl("redisdb-t1", {"x", "y"}, "host: \"%%host%%\"\n")});
  ac_->AddConfigProvider(p, false, {}, true);
  ac_->LoadAndRun();
  EXPECT_TRUE(rec_.AllScheduled().empty());
  EXPECT_EQ(GetResolveWarnings()["redisdb-t1"],
            (std::vector<std::string>{"No service found with this AD identifier: x",
                                      "No service found with this AD identifier: y",
                                      "Can't resolve the template for redisdb-t1 at this moment."}));
  EXPECT_EQ(ac_->GetUnresolvedTemplates().count("x,y"), 1u);

  auto svc = std::make_shared<listeners::FakeService>("docker://a");
  svc->adIDs = {"x", "y"};
  svc->hosts = std::map<std::string, std::string>{{"bridge", "10.0.0.1"}};
  ASSERT_TRUE(ac_->NewServiceChanForTest().Send(svc));
  ASSERT_TRUE(util::Eventually([&] { return rec_.Scheduled().size() == 3; }));
  auto calls = rec_.Scheduled();
  ASSERT_EQ(calls[1].size(), 1u);  // one resolved config although the service answers to both identifiers
  EXPECT_EQ(calls[1][0].Instances[0].str(), "host: \"10.0.0.1\"\n");
  EXPECT_EQ(calls[2][0].Entity, "docker://a");  // the service config
  EXPECT_TRUE(calls[2][0].LogsConfig.has_value());
  EXPECT_FALSE(GetResolveWarnings().contains("redisdb-t1"));

  ASSERT_TRUE(ac_->DelServiceChanForTest().Send(svc));
  ASSERT_TRUE(util::Eventually([&] { return rec_.Unscheduled().size() == 2; })) << rec_.Unscheduled().size();
  EXPECT_EQ(rec_.Unscheduled()[0].size(), 1u);
  EXPECT_EQ(ac_->StoreForTest().ADIDCountForTest(), 0u);  // pruned with the service
}

TEST_F(EngineTest, ServiceValuesGainNoKeyEnvOrSecret) {
  ::setenv("KELVANE_ENGINE_TEST", "from-env", 1);
  auto p = std::make_shared<providers::FakeProvider>("file");
  p->SetConfigs({Tpl("evil", {"evil"}, "a: \"%%extra_v%%\"\nb: pre-%%extra_v%%\nc: ENC[own]\n")});
  ac_->AddConfigProvider(p, false, {}, true);
  ac_->LoadAndRun();
  struct Case {
    const char* value;
    bool resolves;
  } cases[] = {{"x\nevil: 1", false}, {"%%env_KELVANE_ENGINE_TEST%%", true}, {"ENC[k]", true}};
  int n = 0;
  for (const auto& c : cases) {
    auto svc = std::make_shared<listeners::FakeService>("svc://" + std::to_string(n++));
    svc->adIDs = {"evil"};
    svc->extra["v"] = c.value;
    const size_t before = rec_.Scheduled().size();
    ASSERT_TRUE(ac_->NewServiceChanForTest().Send(svc));
    ASSERT_TRUE(util::Eventually([&] { return rec_.Scheduled().size() > before; }));
    auto calls = rec_.Scheduled();
    std::vector<Config> resolved;
    for (size_t i = before; i < calls.size(); ++i) {
      for (auto& cfg : calls[i]) {
        if (cfg.Name == "evil") resolved.push_back(cfg);
      }
    }
    if (!c.resolves) {
      EXPECT_TRUE(resolved.empty()) << c.value;
      continue;
    }
    ASSERT_EQ(resolved.size(), 1u) << c.value;
    const std::string& got = resolved[0].Instances[0].str();
    EXPECT_NE(got.find(c.value), std::string::npos) << got;      // as given
    EXPECT_EQ(got.find("from-env"), std::string::npos) << got;   // no env value
    EXPECT_NE(got.find("c: SECRET"), std::string::npos) << got;  // the template's own handle
    EXPECT_EQ(got.find("evil:"), std::string::npos) << got;
    size_t secrets = 0;
    for (size_t pos = 0; (pos = got.find("SECRET", pos)) != std::string::npos; ++pos) ++secrets;
    EXPECT_EQ(secrets, 1u) << got;
  }
}

TEST_F(EngineTest, UntrustedTemplatesKeepEnvAndSecrets) {
  ::setenv("KELVANE_ENGINE_TEST", "from-env", 1);
  auto p = std::make_shared<providers::FakeProvider>("container");
  p->SetConfigs({Tpl("lbl", {"lbl"}, "a: \"%%env_KELVANE_ENGINE_TEST%%\"\nb: ENC[k]\n")});
  ac_->AddConfigProvider(p, false, {}, false);
  ac_->LoadAndRun();
  auto svc = std::make_shared<listeners::FakeService>("svc://u");
  svc->adIDs = {"lbl"};
  ASSERT_TRUE(ac_->NewServiceChanForTest().Send(svc));
  ASSERT_TRUE(util::Eventually([&] { return rec_.Scheduled().size() == 3; }));
  EXPECT_EQ(rec_.Scheduled()[1][0].Instances[0].str(), "a: \"%%env_KELVANE_ENGINE_TEST%%\"\nb: ENC[k]\n");
}

TEST_F(EngineTest, PollsAddChangeAndRemove) {
  // The polls come only when the test moves the clock: none can run
  // before the full load has set the poller's list.
  TearDown();
  AutoConfigOptions o;
  o.decrypt = FakeDecrypt;
  o.clock = &clock_;
  ac_ = std::make_unique<AutoConfigImpl>(&meta_, o);
  const size_t waiters = clock_.Waiters();
  constexpr auto kInterval = std::chrono::milliseconds(10);
  auto poll = [&] { clock_.Add(kInterval); };

  auto p = std::make_shared<providers::FakeProvider>("fake");
  p->SetConfigs({Plain("a", "pw: ENC[a]\n"), Plain("b", "x: 1\n")});
  ac_->AddConfigProvider(p, true, kInterval, true);
  ASSERT_TRUE(clock_.BlockUntil(waiters + 1));  // the poller's ticker
  ac_->LoadAndRun();
  ASSERT_EQ(rec_.AllScheduled().size(), 2u);

  // An outage withdraws nothing.
  p->SetCollectError(util::Error("outage"));
  const int collects = p->Collects();
  ASSERT_TRUE(util::Eventually([&] {
    poll();
    return p->Collects() > collects + 2;
  }));
  EXPECT_TRUE(rec_.Unscheduled().empty());
  p->SetCollectError(std::nullopt);

  // b changes, a goes: the removals come first, in their scheduled form.
  p->SetConfigs({Plain("b", "x: 2\n"), Plain("c", "x: 3\n")});
  ASSERT_TRUE(util::Eventually([&] {
    poll();
    return rec_.AllScheduled().size() == 4;
  }));
  auto gone = rec_.AllUnscheduled();
  ASSERT_EQ(Names(gone), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(gone[0].Instances[0].str(), "pw: SECRET\n");  // what the schedulers received
  EXPECT_EQ(Names(rec_.AllScheduled()), (std::vector<std::string>{"a", "b", "b", "c"}));
  ASSERT_EQ(rec_.Scheduled().size(), 3u);  // one Schedule call per new config
  EXPECT_EQ(Names(ac_->LoadedConfigs()).size(), 2u);
}

TEST_F(EngineTest, FullLoadDuringAnOutageKeepsThePollersList) {
  auto p = std::make_shared<providers::FakeProvider>("fake");
  p->SetConfigs({Plain("a", "x: 1\n"), Plain("b", "x: 2\n")});
  ac_->AddConfigProvider(p, true, std::chrono::hours(1), true);
  ac_->LoadAndRun();
  p->SetCollectError(util::Error("outage"));
  EXPECT_TRUE(ac_->GetAllConfigs().empty());
  p->SetCollectError(std::nullopt);
  // The next poll compares with the list from before the outage: nothing
  // is new, nothing is gone.
  auto pollers = ac_->PollersForTest();
  ASSERT_EQ(pollers.size(), 1u);
  auto [added, removed] = pollers[0]->collect(util::Background());
  EXPECT_TRUE(added.empty());
  EXPECT_TRUE(removed.empty());
  EXPECT_TRUE(rec_.Unscheduled().empty());
}

TEST_F(EngineTest, UpToDateProviderIsNeverCollectedAndUnpolledNeverAsked) {
  auto polled = std::make_shared<providers::FakeProvider>("polled");
  polled->SetUpToDate(true);
  auto unpolled = std::make_shared<providers::FakeProvider>("unpolled");
  ac_->AddConfigProvider(polled, true, std::chrono::milliseconds(5), true);
  ac_->AddConfigProvider(polled, true, std::chrono::milliseconds(5), true);  // already added
  ac_->AddConfigProvider(unpolled, false, {}, true);
  ASSERT_TRUE(util::Eventually([&] { return polled->UpToDateCalls() > 3; }));
  EXPECT_EQ(polled->Collects(), 0);
  EXPECT_EQ(unpolled->UpToDateCalls(), 0);
}

TEST_F(EngineTest, NonPositiveIntervalFallsBack) {
  auto p = std::make_shared<providers::FakeProvider>("zero");
  ac_->AddConfigProvider(p, true, util::Duration::zero(), true);
  ASSERT_TRUE(util::Eventually([&] { return p->UpToDateCalls() > 1; }));
}

TEST_F(EngineTest, RemovedTemplateWithdrawsItsConfigs) {
  auto p = std::make_shared<providers::FakeProvider>("fake");
  Config tpl = Tpl("t", {"x"}, "a: 1\n");
  p->SetConfigs({tpl});
  ac_->AddConfigProvider(p, true, std::chrono::milliseconds(10), true);
  ac_->LoadAndRun();
  auto svc = std::make_shared<listeners::FakeService>("svc://t");
  svc->adIDs = {"x"};
  ASSERT_TRUE(ac_->NewServiceChanForTest().Send(svc));
  ASSERT_TRUE(util::Eventually([&] { return rec_.Scheduled().size() == 3; }));
  p->SetConfigs({});
  ASSERT_TRUE(util::Eventually([&] { return ac_->GetUnresolvedTemplates().empty(); }));
  bool withdrawn = false;
  for (const auto& c : rec_.AllUnscheduled()) withdrawn |= c.Name == "t" && c.Entity == "svc://t";
  EXPECT_TRUE(withdrawn);
}

// A listener whose task keeps handing services over until the queue closes.
class Flooding : public listeners::ServiceListener {
 public:
  void Listen(listeners::ServiceChan* added, listeners::ServiceChan*) override {
    task_ = std::thread([added] {
      for (int i = 0;; ++i) {
        auto s = std::make_shared<listeners::FakeService>("flood://" + std::to_string(i % 3));
        if (!added->Send(s)) return;
      }
    });
  }
  void Stop() override {
    if (task_.joinable()) task_.join();
  }

 private:
  std::thread task_;
};

TEST_F(EngineTest, StopWithBlockedListenerAndWaitingRetryTask) {
  TearDown();
  AutoConfigOptions o;
  o.listenerRetryPeriod = std::chrono::milliseconds(1);
  ac_ = std::make_unique<AutoConfigImpl>(&meta_, o);
  listeners::Register("test-flood", []() -> std::expected<listeners::ServiceListenerPtr, util::Error> {
    return std::make_unique<Flooding>();
  });
  std::atomic<int> attempts{0};
  listeners::Register("test-later", [&]() -> std::expected<listeners::ServiceListenerPtr, util::Error> {
    ++attempts;
    return std::unexpected(
        util::Error::Make<retry::Error>(util::Error("not yet"), util::Error(), "test", retry::Status::WillRetry));
  });
  ac_->AddListeners({"test-flood", "test-later", "test-unknown"});
  // The flooding listener blocks on the engine's queue, the retry task
  // keeps taking the engine's lock: Stop still returns.
  ASSERT_TRUE(util::Eventually([&] { return rec_.Scheduled().size() > 10 && attempts.load() > 5; }));
  ac_->Stop();
  const int after = attempts.load();
  EXPECT_EQ(ac_->StoreForTest().ADIDCountForTest(), 0u);  // services carry no identifiers
  EXPECT_EQ(attempts.load(), after);                      // no attempt after the stop
}

TEST_F(EngineTest, RetryTaskStartsListenerLaterAndStopsPromptly) {
  TearDown();
  AutoConfigOptions o;
  o.listenerRetryPeriod = std::chrono::milliseconds(1);
  ac_ = std::make_unique<AutoConfigImpl>(&meta_, o);
  std::atomic<int> attempts{0};
  listeners::Register("test-retry", [&]() -> std::expected<listeners::ServiceListenerPtr, util::Error> {
    if (++attempts < 3) {
      return std::unexpected(
          util::Error::Make<retry::Error>(util::Error("not ready"), util::Error(), "test", retry::Status::WillRetry));
    }
    return std::make_unique<Flooding>();
  });
  std::atomic<int> permanent{0};
  listeners::Register("test-permanent", [&]() -> std::expected<listeners::ServiceListenerPtr, util::Error> {
    ++permanent;
    return std::unexpected(util::Error("broken"));
  });
  ac_->AddListeners({"test-retry", "test-permanent"});
  // Started on the third attempt, by the retry task; then services flow.
  ASSERT_TRUE(util::Eventually([&] { return rec_.Scheduled().size() > 3; }));
  EXPECT_EQ(attempts.load(), 3);
  EXPECT_EQ(permanent.load(), 1);
  ac_->Stop();
}

TEST_F(EngineTest, StoreListsKeepOneEntryPerDigest) {
  auto& s = ac_->StoreForTest();
  Config c = Plain("a", "x: 1\n");
  s.addConfigForService("e", c);
  s.addConfigForService("e", c);
  EXPECT_EQ(s.ConfigsForServiceCountForTest("e"), 1u);
  EXPECT_EQ(s.removeConfigsForService("e").size(), 1u);
  EXPECT_TRUE(s.removeConfigsForService("nope").empty());
  EXPECT_EQ(s.getTagsHashForService("nope"), "");
}

TEST(TemplateCache, Operations) {
  TemplateCache tc;
  Config t1 = Tpl("one", {"x", "y"}, "a: 1\n");
  Config t2 = Tpl("two", {"x"}, "a: 2\n");
  EXPECT_EQ(tc.Set(Plain("p", "a: 1\n")).message(), "template has no AD identifiers, unable to store it in the cache");
  ASSERT_FALSE(tc.Set(t1));
  ASSERT_FALSE(tc.Set(t1));
  ASSERT_FALSE(tc.Set(t2));
  EXPECT_EQ(tc.Get("x")->size(), 2u);
  EXPECT_EQ(tc.GetUnresolvedTemplates().count("x,y"), 1u);
  ASSERT_FALSE(tc.Del(t1));
  EXPECT_EQ(tc.Del(t1).message(), "template not found in cache");
  ASSERT_EQ(tc.Get("x")->size(), 1u);
  EXPECT_EQ((*tc.Get("x"))[0].Name, "two");
  ASSERT_FALSE(tc.Del(t2));
  EXPECT_EQ(tc.Get("x").error().message(), "AD id x not found in cache");
}

TEST(FileProviderInEngine, ConfigErrorsAndExpvar) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("kelvane-engine-" + std::to_string(::getpid()));
  fs::create_directories(dir / "jmx.d");
  std::ofstream(dir / "broken.yaml") << "init_config:\n";
  std::ofstream(dir / "jmx.d" / "metrics.yaml") << "jmx_metrics:\n- include: {domain: d}\n";
  std::ofstream(dir / "jmx.d" / "conf.yaml")
      << "init_config:\n  is_jmx: true\n  collect_default_metrics: true\ninstances:\n- host: h\n";
  scheduler::MetaScheduler meta;
  scheduler::RecordingScheduler rec;
  meta.Register("check", &rec);
  auto ac = NewAutoConfig(&meta);
  ac->AddConfigProvider(std::make_shared<providers::FileConfigProvider>(std::vector<std::string>{dir.string()},
                                                                        std::vector<std::string>{}),
                        false, {}, true);
  ac->LoadAndRun();
  EXPECT_EQ(GetConfigErrors()["broken"], "Configuration file contains no valid instances");
  const std::string page = expvar::Default().JSON();
  EXPECT_NE(page.find("\"broken\":\"Configuration file contains no valid instances\""), std::string::npos) << page;
  auto all = rec.AllScheduled();
  ASSERT_EQ(all.size(), 1u);  // the metrics file is not scheduled
  EXPECT_NE(all[0].InitConfig.str().find("domain: d"), std::string::npos) << all[0].InitConfig.str();

  std::ofstream(dir / "broken.yaml") << "instances:\n- a: 1\n";
  (void)ac->GetAllConfigs();
  EXPECT_FALSE(GetConfigErrors().contains("broken"));
  ac->Stop();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kelvane::autodiscovery
