#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "pkg/config/keys.h"
#include "pkg/metadata/metadata.h"
#include "pkg/status/health/health.h"
#include "pkg/util/chan.h"
#include "pkg/util/eventually.h"
#include "pkg/util/log/logtest.h"

namespace kelvane::metadata {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// Counts its sends and keeps the deadline each one ran under.
class FakeCollector : public Collector {
 public:
  util::Error Send(const util::Context& ctx, serializer::MetricSerializer*) override {
    std::lock_guard lk(mu);
    deadlines.push_back(ctx.Deadline());
    ++sends;
    return fail ? util::Error("boom") : util::Error();
  }
  int Sends() {
    std::lock_guard lk(mu);
    return sends;
  }
  std::optional<util::Time> LastDeadline() {
    std::lock_guard lk(mu);
    return deadlines.empty() ? std::nullopt : deadlines.back();
  }
  std::mutex mu;
  int sends = 0;
  bool fail = false;
  std::vector<std::optional<util::Time>> deadlines;
};

class InitCollector : public FakeCollector, public CollectorWithInit {
 public:
  util::Error Init() override {
    ++inits;
    return util::Error("ignored");
  }
  std::atomic<int> inits = 0;
};

bool Has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::logtest::ResetForTest();
    rec = std::make_shared<log::logtest::Recorder>();
    log::SetupLogger(rec, "debug");
    config::Global().Set("enable_metadata_collection", true);
    config::Global().Set("metadata_providers", cascara::Value());
    host = std::make_shared<FakeCollector>();
    checks = std::make_shared<FakeCollector>();
    RegisterCollector("host", host);
    RegisterCollector("agent_checks", checks);
  }
  void TearDown() override {
    config::Global().Set("enable_metadata_collection", false);
    config::Global().Set("metadata_providers", cascara::Value());
  }
  std::unique_ptr<Scheduler> New() {
    SchedulerOptions o;
    o.clock = &clock;
    o.liveness = &catalog;
    return NewScheduler(nullptr, o);
  }
  bool Logged(const std::string& text) {
    auto m = rec->Messages();
    return std::find(m.begin(), m.end(), text) != m.end();
  }

  util::FakeClock clock;
  health::Catalog catalog{clock};
  std::shared_ptr<log::logtest::Recorder> rec;
  std::shared_ptr<FakeCollector> host, checks;
};

TEST_F(SchedulerTest, FirstRunSendsHostOnceOnlyWhenEnabled) {
  auto s = New();
  EXPECT_EQ(host->Sends(), 1);
  s->Stop();
  config::Global().Set("enable_metadata_collection", false);
  auto off = New();
  EXPECT_EQ(host->Sends(), 1);
  // Off: nothing is scheduled, and the warning says so.
  ASSERT_FALSE(SetupMetadataCollection(*off, DefaultCollectorNames()));
  EXPECT_FALSE(off->IsScheduled("host"));
  EXPECT_TRUE(
      Logged("Metadata collection disabled, only do that if another agent/zepstatsd is running on this host"));
}

TEST_F(SchedulerTest, SendsEveryIntervalUnderTheHeartbeatDeadlineAndStops) {
  auto c = std::make_shared<InitCollector>();
  c->fail = true;
  RegisterCollector("fake", c);
  auto s = New();
  const util::Time registered = clock.Now();
  ASSERT_FALSE(s->AddCollector("fake", minutes(10)));
  EXPECT_EQ(c->inits, 1);
  EXPECT_TRUE(Has(catalog.GetStatus().Healthy, "metadata-fake") || Has(catalog.GetStatus().Unhealthy, "metadata-fake"));
  for (int want = 1; want <= 3; ++want) {
    clock.Add(minutes(10));
    ASSERT_TRUE(util::Eventually([&] { return c->Sends() == want; })) << c->Sends();
  }
  // From the second send on the task has read a heartbeat: the send runs
  // under its deadline (registration + 15 s at the earliest).
  auto d = c->LastDeadline();
  ASSERT_TRUE(d.has_value());
  EXPECT_GE(*d, registered + seconds(15));
  EXPECT_TRUE(Logged("Unable to send 'fake' metadata: boom"));

  s->Stop();
  auto st = catalog.GetStatus();
  EXPECT_FALSE(Has(st.Healthy, "metadata-fake") || Has(st.Unhealthy, "metadata-fake"));
  clock.Add(minutes(30));
  EXPECT_EQ(c->Sends(), 3);
  s->Stop();  // twice is harmless
}

TEST_F(SchedulerTest, TriggerMovesTheNextSendAndThenTheIntervalResumes) {
  auto c = std::make_shared<FakeCollector>();
  RegisterCollector("inv", c);
  auto s = New();
  ASSERT_FALSE(s->AddCollector("inv", minutes(10)));
  s->TriggerAndResetCollectorTimer("inv", seconds(0));
  clock.Add(seconds(0));
  ASSERT_TRUE(util::Eventually([&] { return c->Sends() == 1; }));
  // Triggered later than the regular firing: the trigger's delay wins.
  s->TriggerAndResetCollectorTimer("inv", minutes(25));
  clock.Add(minutes(10));
  clock.Add(minutes(10));
  EXPECT_EQ(c->Sends(), 1);
  clock.Add(minutes(5));
  ASSERT_TRUE(util::Eventually([&] { return c->Sends() == 2; }));
  clock.Add(minutes(10));
  ASSERT_TRUE(util::Eventually([&] { return c->Sends() == 3; }));

  s->TriggerAndResetCollectorTimer("nope", seconds(0));
  EXPECT_TRUE(Logged("Unable to find 'nope' in the running metadata collectors!"));
  s->Stop();
}

// A send that blocks until released, counting the sends that overlap.
class BlockingCollector : public Collector {
 public:
  util::Error Send(const util::Context&, serializer::MetricSerializer*) override {
    const int now = ++inside;
    maxInside = std::max(maxInside.load(), now);
    ++sends;
    if (sends == 1) release.Recv();
    --inside;
    return {};
  }
  util::Chan<util::Signal> release{0};
  std::atomic<int> sends{0}, inside{0}, maxInside{0};
};

TEST_F(SchedulerTest, ATriggerDuringASendDoesNotWaitForItAndSendsStayOneAtATime) {
  auto c = std::make_shared<BlockingCollector>();
  RegisterCollector("slow", c);
  auto s = New();
  ASSERT_FALSE(s->AddCollector("slow", minutes(10)));
  // The first send runs (and blocks) on the thread that moves the clock.
  std::thread mover([&] { clock.Add(minutes(10)); });
  ASSERT_TRUE(util::Eventually([&] { return c->sends == 1; }));
  std::atomic<bool> returned{false};
  std::thread trigger([&] {
    s->TriggerAndResetCollectorTimer("slow", seconds(0));
    returned = true;
  });
  EXPECT_TRUE(util::Eventually([&] { return returned.load(); }));
  c->release.Close();
  trigger.join();
  mover.join();
  clock.Add(seconds(1));
  ASSERT_TRUE(util::Eventually([&] { return c->sends == 2; }));
  EXPECT_EQ(c->maxInside, 1);
  // The trigger replaced the firing of the interval: one send per interval
  // from there on.
  clock.Add(minutes(10));
  EXPECT_EQ(c->sends, 3);
  s->Stop();
  clock.Add(minutes(30));
  EXPECT_EQ(c->sends, 3);
}

TEST_F(SchedulerTest, AddCollectorErrors) {
  RegisterCollector("once", std::make_shared<FakeCollector>());
  auto s = New();
  ASSERT_FALSE(s->AddCollector("once", minutes(1)));
  EXPECT_EQ(s->AddCollector("once", minutes(1)).message(), "trying to schedule once twice");
  EXPECT_EQ(s->AddCollector("missing", minutes(1)).message(), "Unable to find metadata collector: missing");
  s->Stop();
}

struct ProvidersCase {
  std::string name;
  cascara::Value providers;
  std::vector<std::string> scheduled;
  std::vector<std::string> logged;
};

cascara::Value Provider(const std::string& name, int64_t interval) {
  cascara::Map m;
  m["name"] = cascara::Value(name);
  m["interval"] = cascara::Value(interval);
  return cascara::Value(m);
}

TEST_F(SchedulerTest, SetupMetadataCollectionChecksBoundsAndFallsBackToDefaults) {
  const std::vector<ProvidersCase> cases = {
      {"host below min", cascara::Value(cascara::List{Provider("host", 299)}), {"host", "agent_checks"},
       {"Ignoring collector 'host': interval 4m59s is outside of accepted values (min: 5m0s, max: 4h0m0s)"}},
      {"host at min", cascara::Value(cascara::List{Provider("host", 300)}), {"host", "agent_checks"},
       {"Scheduled metadata provider 'host' to run every 5m0s"}},
      {"host above max", cascara::Value(cascara::List{Provider("host", 4 * 3600 + 1)}), {"host"},
       {"Ignoring collector 'host': interval 4h0m1s is outside of accepted values (min: 5m0s, max: 4h0m0s)"}},
      {"no bounds", cascara::Value(cascara::List{Provider("agent_checks", 1)}), {"agent_checks"},
       {"Scheduled metadata provider 'agent_checks' to run every 1s"}},
      {"zero skips", cascara::Value(cascara::List{Provider("agent_checks", 0)}), {"agent_checks"},
       {"Interval of metadata provider 'agent_checks' set to 0, skipping provider"}},
      {"unknown name", cascara::Value(cascara::List{Provider("bogus", 60)}), {"host"},
       {"Unable to add 'bogus' metadata provider: Unable to find metadata collector: bogus"}},
      {"listed twice", cascara::Value(cascara::List{Provider("host", 600), Provider("host", 900)}), {"host"},
       {"Scheduled metadata provider 'host' to run every 10m0s",
        "Unable to add 'host' metadata provider: trying to schedule host twice"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    rec = std::make_shared<log::logtest::Recorder>();
    log::logtest::ResetForTest();
    log::SetupLogger(rec, "debug");
    config::Global().Set("metadata_providers", tc.providers);
    auto s = New();
    ASSERT_FALSE(SetupMetadataCollection(*s, DefaultCollectorNames()));
    for (const auto& n : tc.scheduled) EXPECT_TRUE(s->IsScheduled(n)) << n;
    EXPECT_FALSE(s->IsScheduled("resources"));
    for (const auto& l : tc.logged) EXPECT_TRUE(Logged(l)) << l;
    s->Stop();
  }
}

TEST_F(SchedulerTest, AnUnknownDefaultNameEndsTheSetup) {
  config::Global().Set("enable_metadata_collection", false);
  auto s = New();
  config::Global().Set("enable_metadata_collection", true);
  auto err = SetupMetadataCollection(*s, {"agent_checks", "nosuch"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Unknown default metadata provider 'nosuch'");
  s->Stop();
}

}  // namespace
}  // namespace kelvane::metadata
