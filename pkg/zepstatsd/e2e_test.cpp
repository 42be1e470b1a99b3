// End to end: the statsd server with the real aggregator, fed by the Debian
// statsd client (python3-statsd) and raw datagrams from socat; the
// aggregator's flush must carry the values the aggregation rules give.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "pkg/aggregator/aggregator.h"
#include "pkg/aggregator/aggregator_impl.h"
#include "pkg/aggregator/aggregator_testutil.h"
#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/expvar/expvar.h"
#include "pkg/zepstatsd/expvars.h"
#include "pkg/zepstatsd/server_impl.h"

namespace kelvane::zepstatsd {
namespace {

using namespace std::chrono_literals;
using ::testing::UnorderedElementsAre;

bool HaveTool(const std::string& check) { return std::system((check + " >/dev/null 2>&1").c_str()) == 0; }

int FreeUDPPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class StatsdEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTool("/usr/bin/python3 -c 'import statsd'")) GTEST_SKIP() << "python3-statsd is not installed";
    if (!HaveTool("command -v socat")) GTEST_SKIP() << "socat is not installed";
    cfg_ = config::NewConfig("kelvane", "KEL_TEST_ZSD_E2E", cascara::Replacer{{".", "_"}});
    config::InitConfig(*cfg_);
    port_ = FreeUDPPort();
    cfg_->Set("zepstatsd_port", port_);
    cfg_->Set("bind_host", std::string("127.0.0.1"));
    cfg_->Set("aggregator_stop_timeout", 0);
    aggregator::AggregatorOptions o;
    o.serializer = &recorder_;
    o.hostname = "e2e-host";
    o.flushInterval = std::chrono::hours(1);  // the test flushes by hand
    o.cfg = cfg_.get();
    agg_ = std::make_unique<aggregator::BufferedAggregatorImpl>(o);
    agg_->Start();
    ServerOptions so;
    so.cfg = cfg_.get();
    so.hostname = "e2e-host";
    auto s = NewServerImpl(agg_.get(), so);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    server_ = std::move(*s);
  }
  void TearDown() override {
    if (server_) server_->Stop();
    if (agg_) agg_->Stop();
  }

  // What the server has parsed so far: metric messages (parsed or not),
  // events and service checks.
  struct Parsed {
    int64_t metrics, events, checks;
  };
  static Parsed Seen() {
    const auto& v = Expvars();
    return {v.MetricPackets->Value() + v.MetricParseErrors->Value(), v.EventPackets->Value(),
            v.ServiceCheckPackets->Value()};
  }
  // Waits until the server has parsed `want` more messages than `before`:
  // stopping it earlier would close the socket on datagrams still queued
  // in the kernel.
  static bool WaitParsed(Parsed before, Parsed want) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto now = Seen();
      if (now.metrics - before.metrics >= want.metrics && now.events - before.events >= want.events &&
          now.checks - before.checks >= want.checks) {
        return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  // Waits until the current 10-second bucket has at least 7 seconds left,
  // so that what is sent next lands in one bucket even on a slow machine
  // (the checks read one point per series).
  static void WaitForBucketStart() {
    for (;;) {
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      const auto intoBucket = std::chrono::duration_cast<std::chrono::milliseconds>(now) % 10000;
      if (intoBucket < std::chrono::milliseconds(3000)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Stops the server (which hands everything received to the aggregator's
  // queues) and waits until the aggregator's loop has taken all of it: a
  // last batch sent behind the others is taken only after they are done.
  void Drain() {
    server_->Stop();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    auto empty = [&] {
      return agg_->bufferedMetricIn().Len() == 0 && agg_->bufferedEventIn().Len() == 0 &&
             agg_->bufferedServiceCheckIn().Len() == 0;
    };
    while (!empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    metrics::MetricSampleBatch marker(1);
    marker[0].Name = "e2e.marker";
    ASSERT_TRUE(agg_->bufferedMetricIn().Send(std::move(marker)));
    while (agg_->bufferedMetricIn().Len() != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ASSERT_TRUE(empty());
  }

  // The flushed series by name (host and tags checked by the caller).
  std::map<std::string, metrics::Serie> FlushSeries() {
    agg_->Flush(util::Now() + 30s, true);
    std::map<std::string, metrics::Serie> out;
    for (const auto& list : recorder_.Series()) {
      for (const auto& s : list) out[s.Name] = s;
    }
    return out;
  }

  aggregator::testutil::RecordingSerializer recorder_;
  std::shared_ptr<config::Config> cfg_;
  std::unique_ptr<aggregator::BufferedAggregatorImpl> agg_;
  std::unique_ptr<ServerImpl> server_;
  int port_ = 0;
};

TEST_F(StatsdEndToEnd, StatsdClientCountersGaugesTimersSets) {
  // Sampled sends are made deterministic: every sampled call is sent.
  const std::string script =
      "import random\n"
      "random.random = lambda: 0.0\n"
      "import statsd\n"
      "c = statsd.StatsClient('127.0.0.1', " +
      std::to_string(port_) +
      ")\n"
      "c.incr('e2e.count', 3, rate=0.5)\n"
      "c.incr('e2e.count', 3, rate=0.5)\n"
      "c.decr('e2e.count', 2)\n"
      "c.gauge('e2e.gauge', 42)\n"
      "c.gauge('e2e.gauge', 7)\n"
      "c.timing('e2e.timer', 100)\n"
      "c.timing('e2e.timer', 200, rate=0.5)\n"
      "c.set('e2e.set', 'a')\n"
      "c.set('e2e.set', 'b')\n"
      "c.set('e2e.set', 'a')\n";
  // A file of this run's own: another user's or run's cannot be in the way.
  std::string path = ::testing::TempDir() + "zsd_e2e_client_XXXXXX";
  {
    const int fd = ::mkstemp(path.data());
    ASSERT_GE(fd, 0);
    FILE* f = ::fdopen(fd, "w");
    ASSERT_NE(f, nullptr);
    std::fputs(script.c_str(), f);
    std::fclose(f);
  }
  WaitForBucketStart();
  const auto before = Seen();
  const int rc = std::system(("/usr/bin/python3 " + path).c_str());
  std::remove(path.c_str());
  ASSERT_EQ(rc, 0);
  ASSERT_TRUE(WaitParsed(before, {10, 0, 0}));
  auto* udp = server_->UdpListenerForTest();
  ASSERT_NE(udp, nullptr);
  Drain();
  auto series = FlushSeries();

  // Counter: (3/0.5 + 3/0.5 - 2) over the 10-second bucket, per second.
  ASSERT_TRUE(series.count("e2e.count"));
  EXPECT_DOUBLE_EQ(series["e2e.count"].Points.at(0).Value, 1.0);
  EXPECT_EQ(series["e2e.count"].Host, "e2e-host");
  // Gauge: the last value.
  ASSERT_TRUE(series.count("e2e.gauge"));
  EXPECT_DOUBLE_EQ(series["e2e.gauge"].Points.at(0).Value, 7);
  // Set: distinct values.
  ASSERT_TRUE(series.count("e2e.set"));
  EXPECT_DOUBLE_EQ(series["e2e.set"].Points.at(0).Value, 2);
  // Timer: histogram aggregates; the 0.5-sampled 200 weighs 2.
  ASSERT_TRUE(series.count("e2e.timer.max"));
  EXPECT_DOUBLE_EQ(series["e2e.timer.max"].Points.at(0).Value, 200);
  EXPECT_NEAR(series["e2e.timer.avg"].Points.at(0).Value, (100.0 + 2 * 200.0) / 3, 1e-9);
  EXPECT_DOUBLE_EQ(series["e2e.timer.count"].Points.at(0).Value, 3.0 / 10);
  EXPECT_DOUBLE_EQ(series["e2e.timer.95percentile"].Points.at(0).Value, 200);
}

TEST_F(StatsdEndToEnd, RawDatagramsWithTagsEventsAndServiceChecks) {
  const std::string payload =
      "e2e.tagged:5|g|#env:prod,role:web\\n"
      "e2e.tagged:6|g|#role:web,env:prod,host:other-host\\n"
      "_e{9,12}:e2e title|line1\\\\nline2|p:low|t:warning|#src:socat\\n"
      "_sc|e2e.check|1|#src:socat|m:degraded\\n"
      "not a metric\\n";
  const std::string cmd = "printf '" + payload + "' | socat -u - UDP-SENDTO:127.0.0.1:" + std::to_string(port_);
  WaitForBucketStart();
  const auto before = Seen();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ASSERT_TRUE(WaitParsed(before, {3, 1, 1}));
  Drain();
  auto series = FlushSeries();

  // Two contexts: the host tag moves the second one to another host.
  std::vector<std::pair<std::string, double>> tagged;
  for (const auto& list : recorder_.Series()) {
    for (const auto& s : list) {
      if (s.Name == "e2e.tagged") {
        EXPECT_THAT(s.Tags, UnorderedElementsAre("env:prod", "role:web"));
        tagged.emplace_back(s.Host, s.Points.at(0).Value);
      }
    }
  }
  EXPECT_THAT(tagged, UnorderedElementsAre(std::make_pair(std::string("e2e-host"), 5.0),
                                           std::make_pair(std::string("other-host"), 6.0)));

  agg_->Flush(util::Now() + 30s, true);
  bool sawCheck = false;
  for (const auto& list : recorder_.ServiceChecks()) {
    for (const auto& sc : list) {
      if (sc.CheckName != "e2e.check") continue;
      sawCheck = true;
      EXPECT_EQ(sc.Status, metrics::ServiceCheckStatus::Warning);
      EXPECT_EQ(sc.Message, "degraded");
      EXPECT_EQ(sc.Host, "e2e-host");
      EXPECT_THAT(sc.Tags, UnorderedElementsAre("src:socat"));
    }
  }
  EXPECT_TRUE(sawCheck);
  bool sawEvent = false;
  for (const auto& list : recorder_.Events()) {
    for (const auto& e : list) {
      if (e.Title != "e2e title") continue;
      sawEvent = true;
      EXPECT_EQ(e.Text, "line1\nline2");
      EXPECT_EQ(e.Priority, "low");
      EXPECT_EQ(e.AlertType, "warning");
      EXPECT_THAT(e.Tags, UnorderedElementsAre("src:socat"));
    }
  }
  EXPECT_TRUE(sawEvent);
}

}  // namespace
}  // namespace kelvane::zepstatsd
