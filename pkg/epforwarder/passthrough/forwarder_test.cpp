#include "pkg/epforwarder/passthrough/forwarder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/logs/client/http/intake_testutil.h"
#include "pkg/util/clock.h"
#include "pkg/util/eventually.h"
#include "pkg/util/thread_testutil.h"

namespace kelvane::epforwarder::passthrough {
namespace {

using logs::client::http::testutil::Intake;

std::shared_ptr<::kelvane::config::Config> ConfigFor(int port) {
  auto cfg = ::kelvane::config::NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
  ::kelvane::config::InitConfig(*cfg);
  for (const char* prefix : {"database_monitoring.samples.", "database_monitoring.metrics.",
                             "database_monitoring.activity.", "network_devices.metadata."}) {
    cfg->Set(std::string(prefix) + "logs_zr_url", "127.0.0.1:" + std::to_string(port));
    cfg->Set(std::string(prefix) + "logs_no_ssl", true);
    cfg->Set(std::string(prefix) + "batch_wait", 1);
  }
  cfg->Set("logs_config.stop_grace_period", 1);
  return cfg;
}

TEST(EventPlatformForwarderTest, EventsReachTheirTrack) {
  Intake intake;
  auto cfg = ConfigFor(intake.Port());
  auto fwd = NewEventPlatformForwarder(*cfg);
  fwd->Start();
  ASSERT_FALSE(fwd->SendEventPlatformEvent({R"({"a":1})"}, "dbm-samples"));
  ASSERT_FALSE(fwd->SendEventPlatformEvent({R"({"b":2})"}, "dbm-samples"));
  ASSERT_FALSE(fwd->SendEventPlatformEvent({R"({"n":1})"}, "network-devices-metadata"));
  EXPECT_EQ(fwd->SendEventPlatformEvent({"{}"}, "nope").message(), "unknown eventType=nope");
  fwd->Stop();  // sends what is held
  std::map<std::string, std::string> byPath;
  for (const auto& r : intake.Requests()) {
    byPath[r.target] += r.body;
    EXPECT_EQ(r.Header("Zr-Evp-Origin"), "agent");
    EXPECT_EQ(r.Header("Zr-Protocol"), "");
  }
  EXPECT_EQ(byPath["/api/v2/databasequery"], R"([{"a":1},{"b":2}])");
  EXPECT_EQ(byPath["/api/v2/ndm"], R"([{"n":1}])");
}

// The names of this process's threads that start with `prefix`, but for
// those in `before` (threads of the process that outlive a forwarder, such
// as the clock's, take the name of the thread that made them).
std::multiset<std::string> Threads(const std::string& prefix, const std::multiset<std::string>& before = {}) {
  std::multiset<std::string> out;
  for (const auto& name : util::ThreadNames()) {
    if (name.starts_with(prefix)) out.insert(name);
  }
  for (const auto& name : before) {
    if (auto it = out.find(name); it != out.end()) out.erase(it);
  }
  return out;
}

TEST(EventPlatformForwarderTest, APipelineRunsFromItsFirstEvent) {
  // The clock's thread, made by the first ticker of the process, is not
  // the forwarder's.
  util::RealClock().NewTicker(std::chrono::hours(1)).Stop();
  const auto before = Threads("ep-");
  Intake intake;
  auto cfg = ConfigFor(intake.Port());
  auto fwd = NewEventPlatformForwarder(*cfg);
  // An event queued before the start is sent once the forwarder starts.
  ASSERT_FALSE(fwd->SendEventPlatformEvent({R"({"early":1})"}, "dbm-metrics"));
  EXPECT_TRUE(Threads("ep-", before).empty());
  fwd->Start();
  EXPECT_TRUE(util::Eventually([&] { return Threads("ep-", before) == std::multiset<std::string>{"ep-metrics"}; }));
  ASSERT_TRUE(util::Eventually([&] { return intake.Requests().size() == 1; }));
  EXPECT_EQ(intake.Requests()[0].body, R"([{"early":1}])");
  // The first event of another type starts its pipeline, and is sent.
  ASSERT_FALSE(fwd->SendEventPlatformEvent({R"({"a":1})"}, "dbm-samples"));
  ASSERT_TRUE(util::Eventually([&] { return intake.Requests().size() == 2; }));
  EXPECT_EQ(intake.Requests()[1].target, "/api/v2/databasequery");
  EXPECT_EQ(intake.Requests()[1].body, R"([{"a":1}])");
  // One sender task per running type, and a posting worker only for the
  // batches there were: none for the two types without events.
  std::multiset<std::string> threads;
  EXPECT_TRUE(util::Eventually([&] {
    threads = Threads("ep-", before);
    return threads.size() == 4;
  }));
  EXPECT_EQ(threads.count("ep-samples"), 1u);
  EXPECT_EQ(threads.count("ep-metrics"), 1u);
  EXPECT_EQ(threads.count("ep-samples-tx"), 1u);
  EXPECT_EQ(threads.count("ep-metrics-tx"), 1u);
  fwd->Stop();
  // A joined thread may linger in /proc for a moment.
  EXPECT_TRUE(util::Eventually([&] { return Threads("ep-", before).empty(); }));
  // After the stop, events of every type are refused.
  EXPECT_TRUE(fwd->SendEventPlatformEvent({"{}"}, "dbm-samples"));
  EXPECT_TRUE(fwd->SendEventPlatformEvent({"{}"}, "dbm-activity"));
}

TEST(EventPlatformForwarderTest, NoSendFormHoldsEventsUntilPurged) {
  auto cfg = ConfigFor(9);
  auto fwd = NewNoopEventPlatformForwarder(*cfg);
  fwd->Start();
  for (int i = 0; i < 100; i++) ASSERT_FALSE(fwd->SendEventPlatformEvent({std::to_string(i)}, "dbm-metrics"));
  EXPECT_EQ(fwd->SendEventPlatformEvent({"x"}, "dbm-metrics").message(),
            "event platform forwarder pipeline channel is full for eventType=dbm-metrics. consider increasing "
            "batch_max_concurrent_send");
  auto held = fwd->Purge();
  EXPECT_EQ(held.size(), 4u);
  ASSERT_EQ(held["dbm-metrics"].size(), 100u);
  EXPECT_EQ(held["dbm-metrics"][99].Content, "99");
  EXPECT_TRUE(held["dbm-samples"].empty());
  fwd->Stop();
}

TEST(EventPlatformForwarderTest, StopEndsWhileTheIntakeFails) {
  Intake intake({}, 500);  // never accepts
  auto cfg = ConfigFor(intake.Port());
  auto fwd = NewEventPlatformForwarder(*cfg);
  fwd->Start();
  ASSERT_FALSE(fwd->SendEventPlatformEvent({"{}"}, "dbm-activity"));
  ASSERT_TRUE(util::Eventually([&] { return !intake.Requests().empty(); }));
  const auto start = std::chrono::steady_clock::now();
  fwd->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace kelvane::epforwarder::passthrough
