#include "pkg/zepstatsd/server_impl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "pkg/aggregator/aggregator.h"
#include "pkg/aggregator/aggregator_impl.h"
#include "pkg/aggregator/inputs.h"
#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/expvar/expvar.h"
#include "pkg/util/eventually.h"
#include "pkg/util/log/logtest.h"
#include "pkg/util/thread_testutil.h"
#include "pkg/zepstatsd/batcher.h"
#include "pkg/zepstatsd/expvars.h"
#include "pkg/zepstatsd/log_limit.h"
#include "pkg/zepstatsd/settings_bounds.h"
#include "pkg/zepstatsd/stats_command.h"

namespace kelvane::zepstatsd {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Only a failing test waits this long: every wait ends as soon as its condition holds.
constexpr auto kWait = 20s;

// ---- NextMessage and the worker count -------------------------------------

TEST(NextMessageTest, Cases) {
  struct Case {
    std::string name;
    std::string packet;
    bool eol;
    std::vector<std::string> messages;  // empty lines included
    bool unterminated;
  };
  const std::vector<Case> cases = {
      {"two lines", "a:1|c\nb:2|c", false, {"a:1|c", "b:2|c"}, false},
      {"crlf", "a:1|c\r\nb:2|c\r\n", false, {"a:1|c", "b:2|c"}, false},
      {"empty lines first", "\n\na:1|c", false, {"", "", "a:1|c"}, false},
      {"only one cr dropped", "a:1|c\r\r\n", false, {"a:1|c\r"}, false},
      {"eol required, none", "a:1|c", true, {}, true},
      {"eol required, last unterminated", "a:1|c\nb:2|c", true, {"a:1|c"}, true},
      {"eol required, all terminated", "a:1|c\nb:2|c\n", true, {"a:1|c", "b:2|c"}, false},
      {"empty packet", "", true, {}, false},
  };
  for (const Case& c : cases) {
    std::string_view contents = c.packet;
    std::vector<std::string> got;
    bool unterminated = false;
    while (auto m = NextMessage(contents, c.eol, &unterminated)) got.emplace_back(*m);
    EXPECT_EQ(got, c.messages) << c.name;
    EXPECT_EQ(unterminated, c.unterminated) << c.name;
  }
}

TEST(WorkerCountTest, LeavesTwoProcessorsWithAtLeastTwoWorkers) {
  for (auto [procs, want] : std::vector<std::pair<int, int>>{{1, 2}, {2, 2}, {3, 2}, {4, 2}, {8, 6}, {64, 62}}) {
    EXPECT_EQ(WorkerCountFor(procs), want) << procs;
  }
}

// ---- The batcher -----------------------------------------------------------

struct BatcherFixture : ::testing::Test {
  std::shared_ptr<aggregator::AggregatorInputs> in =
      std::make_shared<aggregator::AggregatorInputs>(100, &util::RealClock());
  metrics::MetricSamplePool pool = metrics::NewMetricSamplePool(32, false);
  batcher b{in, pool};

  static metrics::MetricSample Sample(int i) {
    metrics::MetricSample s;
    s.Name = "m" + std::to_string(i);
    s.Value = i;
    return s;
  }
};

// Full batches of 32 are set aside and go as a burst of kBurst batches, or
// at the next flush with the filled part of the current one, in order.
TEST_F(BatcherFixture, FullBatchesGoInBurstsTheRestAtFlush) {
  for (int i = 0; i < 33; ++i) b.appendSample(Sample(i));
  EXPECT_EQ(in->bufferedMetricIn.Len(), 0u);  // one full batch set aside
  b.flush();
  auto first = in->bufferedMetricIn.TryRecv();
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 32u);
  EXPECT_EQ((*first)[0].Name, "m0");
  EXPECT_EQ((*first)[31].Name, "m31");
  auto second = in->bufferedMetricIn.TryRecv();
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->size(), 1u);  // only the filled part
  EXPECT_EQ((*second)[0].Name, "m32");
  EXPECT_FALSE(in->bufferedMetricIn.TryRecv().has_value());
  pool.PutBatch(std::move(*first));
  pool.PutBatch(std::move(*second));

  // The batch after kBurst full ones sends the burst without a flush.
  const int burst = static_cast<int>(batcher::kBurst) * 32;
  for (int i = 0; i < burst; ++i) b.appendSample(Sample(i));
  EXPECT_EQ(in->bufferedMetricIn.Len(), 0u);
  b.appendSample(Sample(burst));
  ASSERT_EQ(in->bufferedMetricIn.Len(), batcher::kBurst);
  for (size_t k = 0; k < batcher::kBurst; ++k) {
    auto got = in->bufferedMetricIn.TryRecv();
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 32u);
    EXPECT_EQ((*got)[0].Name, "m" + std::to_string(k * 32));
    pool.PutBatch(std::move(*got));
  }
  b.flush();
  auto last = in->bufferedMetricIn.TryRecv();
  ASSERT_TRUE(last.has_value());
  ASSERT_EQ(last->size(), 1u);
  EXPECT_EQ((*last)[0].Name, "m" + std::to_string(burst));
  pool.PutBatch(std::move(*last));
}

TEST_F(BatcherFixture, EmptyFlushSendsNothingAndListsGoAtFlush) {
  b.flush();
  EXPECT_EQ(in->bufferedMetricIn.Len() + in->bufferedEventIn.Len() + in->bufferedServiceCheckIn.Len(), 0u);
  metrics::Event e;
  e.Title = "t";
  b.appendEvent(e);
  b.appendEvent(e);
  metrics::ServiceCheck sc;
  sc.CheckName = "c";
  b.appendServiceCheck(sc);
  EXPECT_EQ(in->bufferedEventIn.Len(), 0u);
  b.flush();
  auto events = in->bufferedEventIn.TryRecv();
  ASSERT_TRUE(events.has_value());
  EXPECT_EQ(events->size(), 2u);
  auto checks = in->bufferedServiceCheckIn.TryRecv();
  ASSERT_TRUE(checks.has_value());
  EXPECT_EQ(checks->size(), 1u);
  EXPECT_EQ(in->bufferedMetricIn.Len(), 0u);
  b.flush();  // the lists started over
  EXPECT_EQ(in->bufferedEventIn.Len(), 0u);
}

// ---- The server ------------------------------------------------------------

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "zsdsXXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ignored;  // a closing listener may still be unlinking its socket
    std::filesystem::remove_all(path, ignored);
  }
};

int64_t ZsdCounter(const std::string& key) {
  auto v = std::dynamic_pointer_cast<expvar::Int>(Expvars().map->Get(key));
  return v ? v->Value() : 0;
}

struct ServerFixture : ::testing::Test {
  TempDir dir;
  std::string sock = (dir.path / "zsd.sock").string();
  std::shared_ptr<config::Config> cfg = [] {
    auto c = config::NewConfig("kelvane", "KEL_TEST_ZSD_SERVER", cascara::Replacer{{".", "_"}});
    config::InitConfig(*c);
    return c;
  }();
  std::unique_ptr<aggregator::BufferedAggregatorImpl> agg;
  std::unique_ptr<ServerImpl> server;

  void SetUp() override {
    cfg->Set("zepstatsd_port", 0);
    cfg->Set("zepstatsd_socket", sock);
    aggregator::AggregatorOptions o;
    o.cfg = cfg.get();
    o.hostname = "agg-host";
    // Not started: the test reads the statsd queues itself.
    agg = std::make_unique<aggregator::BufferedAggregatorImpl>(o);
  }
  void TearDown() override {
    if (server) server->Stop();
  }
  void Start() {
    ServerOptions o;
    o.cfg = cfg.get();
    o.hostname = "test-host";
    auto s = NewServerImpl(agg.get(), o);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    server = std::move(*s);
  }
  void Send(const std::string& data) {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, sock.c_str());
    ASSERT_EQ(::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)),
              static_cast<ssize_t>(data.size()));
    ::close(fd);
  }
  // Samples received by the aggregator until `n` have arrived.
  std::vector<metrics::MetricSample> Samples(size_t n) {
    std::vector<metrics::MetricSample> out;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
      auto batch = agg->bufferedMetricIn().RecvFor(50ms);
      if (!batch) continue;
      for (auto& s : *batch) out.push_back(s.Full());
    }
    return out;
  }
  // The same, as the aggregator gets them (compact samples not filled in).
  std::vector<metrics::MetricSample> RawSamples(size_t n) {
    std::vector<metrics::MetricSample> out;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
      auto batch = agg->bufferedMetricIn().RecvFor(50ms);
      if (!batch) continue;
      // Copies keep the batch's description generation (on its first record).
      for (auto& s : *batch) out.push_back(s);
    }
    return out;
  }
  static std::vector<std::string> Names(const std::vector<metrics::MetricSample>& samples) {
    std::vector<std::string> names;
    for (auto& s : samples) names.push_back(s.Name);
    return names;
  }
};

TEST_F(ServerFixture, NoListenerIsAnError) {
  cfg->Set("zepstatsd_socket", std::string(""));
  ServerOptions o;
  o.cfg = cfg.get();
  o.hostname = "h";
  auto s = NewServer(agg.get(), o);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "listening on neither udp nor socket, please check your configuration");
}

TEST_F(ServerFixture, MessagesOfAllKindsReachTheAggregator) {
  cfg->Set("statsd_metric_namespace", std::string("shop"));
  Start();
  EXPECT_GE(server->WorkerCount(), 2u);
  EXPECT_TRUE(server->UdsListenerRunning());
  EXPECT_EQ(server->SettingsForTest().metricPrefix, "shop.");
  Send("\n\npage.views:1|c|#env:prod\r\njvm.heap:3|g\n_e{5,4}:title|text|#t:1\n_sc|db.up|0|#t:2");
  auto samples = Samples(2);
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].Name, "shop.page.views");
  EXPECT_EQ(samples[0].Mtype, metrics::MetricType::Counter);
  EXPECT_THAT(samples[0].Tags, ElementsAre("env:prod"));
  EXPECT_EQ(samples[0].Host, "test-host");
  EXPECT_EQ(samples[1].Name, "jvm.heap");  // exempt from the namespace
  auto events = agg->bufferedEventIn().RecvFor(kWait);
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].Title, "title");
  EXPECT_EQ((*events)[0].Text, "text");
  auto checks = agg->bufferedServiceCheckIn().RecvFor(kWait);
  ASSERT_TRUE(checks.has_value());
  ASSERT_EQ(checks->size(), 1u);
  EXPECT_EQ((*checks)[0].CheckName, "db.up");
}

TEST_F(ServerFixture, BadMessageDoesNotStopTheRestOfThePacket) {
  Start();
  const int64_t errors = ZsdCounter("MetricParseErrors");
  Send("good.one:1|c\nbad.one:x|c\n_scale:2|c\ngood.two:2|g");
  auto samples = Samples(3);
  EXPECT_THAT(Names(samples), ElementsAre("good.one", "_scale", "good.two"));
  EXPECT_EQ(ZsdCounter("MetricParseErrors"), errors + 1);
}

// A datagram of bad messages costs a few short log lines, not one long
// line per message; every error is still counted and the good messages
// around them still arrive.
TEST_F(ServerFixture, ParseErrorLinesAreShortAndRateLimited) {
  ParseErrorLogLimiter().Reset();
  log::logtest::ResetForTest();
  auto rec = std::make_shared<log::logtest::Recorder>();
  log::SetupLogger(rec, "info");
  Start();
  const int64_t errors = ZsdCounter("MetricParseErrors");
  const int64_t suppressed = ZsdCounter("ErrorLogsSuppressed");
  std::string datagram = "first:1|c\n";
  for (int i = 0; i < 40; i++) datagram += "bad" + std::to_string(i) + ":" + std::string(150, 'x') + "|c\n";
  datagram += "last:1|c";
  Send(datagram);
  auto samples = Samples(2);
  EXPECT_THAT(Names(samples), ElementsAre("first", "last"));
  EXPECT_EQ(ZsdCounter("MetricParseErrors"), errors + 40);
  EXPECT_EQ(ZsdCounter("ErrorLogsSuppressed"), suppressed + 30);
  size_t lines = 0;
  for (const auto& r : rec->Records()) {
    if (r.message.find("error parsing metric message") == std::string::npos) continue;
    lines++;
    EXPECT_LT(r.message.size(), 2 * kLoggedTextMax + 120) << r.message;
    EXPECT_EQ(r.level, log::LogLevel::Error);
  }
  EXPECT_EQ(lines, 10u);
  server->Stop();
  log::logtest::ResetForTest();
}

// Settings far beyond memory once aborted the agent at start: they are
// clamped and the server runs.
TEST_F(ServerFixture, HugeSizeSettingsAreClampedAndTheServerRuns) {
  cfg->Set("zepstatsd_buffer_size", int64_t{4000000000});
  cfg->Set("zepstatsd_queue_size", int64_t{1000000000000});
  cfg->Set("zepstatsd_string_interner_size", int64_t{1000000000000});
  Start();
  EXPECT_EQ(cfg->GetInt("zepstatsd_buffer_size"), 1 << 20);
  EXPECT_LE(cfg->GetInt("zepstatsd_queue_size") * cfg->GetInt("zepstatsd_buffer_size") *
                cfg->GetInt("zepstatsd_packet_buffer_size"),
            kMaxPacketBytesInFlight);
  Send("still.works:1|c");
  EXPECT_THAT(Names(Samples(1)), ElementsAre("still.works"));
}

TEST_F(ServerFixture, HistogramCopiedToDistribution) {
  cfg->Set("histogram_copy_to_distribution", true);
  cfg->Set("histogram_copy_to_distribution_prefix", std::string("dist."));
  Start();
  Send("lat:12|ms|#a:b\nother:1|c");
  auto samples = Samples(3);
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[0].Name, "lat");
  EXPECT_EQ(samples[0].Mtype, metrics::MetricType::Histogram);
  EXPECT_EQ(samples[1].Name, "dist.lat");
  EXPECT_EQ(samples[1].Mtype, metrics::MetricType::Distribution);
  EXPECT_EQ(samples[1].Value, 12);
  EXPECT_EQ(samples[1].Tags, samples[0].Tags);
  EXPECT_EQ(samples[2].Name, "other");
}

// Every sample's context key is the one the aggregator would compute from
// its name, host and tags, however often its tags field repeats.
void ExpectKeysAsTheAggregatorComputes(const std::vector<metrics::MetricSample>& samples) {
  aggregator::ContextKeyPrecomputer fresh;
  for (const auto& s : samples) {
    metrics::MetricSample copy = s;
    copy.tagHashes.clear();
    fresh.Fill(copy);
    ASSERT_TRUE(s.ContextKey.has_value()) << s.Name;
    EXPECT_EQ(*s.ContextKey, *copy.ContextKey) << s.Name << " " << testing::PrintToString(s.Tags);
  }
}

constexpr const char* kRepeatedTagFields =
    "a:1|c|#x:1,y:2\na:2|c|#x:1,y:2\nb:1|c|#x:1,y:2\n"
    "a:1|c|#x:1,host:h2\na:1|c|#x:1,host:h2\nc:1|c|#x:1,host:h2\n"
    "a:1|c|#y:2,x:1,x:1\na:1|c|#y:2,x:1,x:1\n"
    "lat:1|ms|#x:1,y:2\nm:1:2:3|g|#x:1,y:2\nn:1|g\nn:1|g|@0.5|#x:1,y:2";
constexpr size_t kRepeatedTagFieldsSamples = 15;

// A message seen before crosses as compact samples pointing at what the
// worker kept of it; filled in, they are what the full path gives, for
// every kind, multiple values, sets and histogram copies. A bad value of a
// known message is still refused like any other.
TEST_F(ServerFixture, KnownMessagesCrossCompactAndFillInAsBefore) {
  cfg->Set("histogram_copy_to_distribution", true);
  cfg->Set("histogram_copy_to_distribution_prefix", std::string("dist."));
  cfg->Set("zepstatsd_tags", config::StringList{"extra:1"});
  cfg->Set("statsd_metric_blocklist", config::StringList{"blocked"});
  Start();
  // One worker handles one packet: both rounds in one datagram.
  const std::string round =
      "c:1|c|#a:b,host:h9\ng:2.5|g|@0.5|#a:b\nm:1:2:3|g|#x:1\nset:v1|s|#a:b\nlat:12|ms|#a:b\nd:4|d\nblocked:1|c";
  // The second round's values differ.
  const std::string second = "c:7|c|#a:b,host:h9\ng:9|g|@0.5|#a:b\nm:4:5|g|#x:1\nset:v2|s|#a:b\nlat:3|ms|#a:b\nd:6|d";
  const int64_t errors = Expvars().MetricParseErrors->Value();
  Send(round + "\n" + second + "\nc:x|c|#a:b");
  constexpr size_t kRound = 9;                 // c, g, m x3, set, lat + dist.lat, d
  auto got = RawSamples(kRound + kRound - 1);  // m has two values the second time
  ASSERT_EQ(got.size(), 2 * kRound - 1);
  EXPECT_EQ(Expvars().MetricParseErrors->Value(), errors + 1);
  for (size_t i = 0; i < kRound; i++) EXPECT_EQ(got[i].Desc, nullptr) << i;
  for (size_t i = kRound; i < got.size(); i++) EXPECT_NE(got[i].Desc, nullptr) << i;
  auto full = [&](size_t i) { return got[i].Full(); };
  const std::vector<std::pair<size_t, size_t>> pairs = {{0, 9}, {1, 10}, {2, 11}, {5, 13}, {6, 14}, {7, 15}, {8, 16}};
  for (auto [a, b] : pairs) {
    const metrics::MetricSample x = full(a), y = full(b);
    EXPECT_EQ(x.Name, y.Name) << a;
    EXPECT_EQ(x.Tags, y.Tags) << a;
    EXPECT_EQ(x.Host, y.Host) << a;
    EXPECT_EQ(x.Mtype, y.Mtype) << a;
    EXPECT_EQ(x.SampleRate, y.SampleRate) << a;
    EXPECT_EQ(x.ContextKey, y.ContextKey) << a;
  }
  EXPECT_EQ(full(9).Host, "h9");
  EXPECT_EQ(full(9).Value, 7);
  EXPECT_EQ(full(10).Value, 9);
  EXPECT_EQ(full(10).SampleRate, 0.5);
  EXPECT_EQ(full(11).Value, 4);
  EXPECT_EQ(full(12).Value, 5);
  EXPECT_EQ(full(13).RawValue, "v2");
  EXPECT_EQ(full(14).Name, "lat");
  EXPECT_EQ(full(15).Name, "dist.lat");
  EXPECT_EQ(full(15).Value, 3);
  EXPECT_EQ(full(16).Value, 6);
  EXPECT_THAT(full(11).Tags, ElementsAre("x:1", "extra:1"));
  std::vector<metrics::MetricSample> filled;
  for (size_t i = 0; i < got.size(); i++) filled.push_back(full(i));
  ExpectKeysAsTheAggregatorComputes(filled);
}

// With its loop running, the aggregator takes the workers' samples itself:
// none is queued, and what it flushes is what the queued samples gave.
TEST_F(ServerFixture, RunningAggregatorTakesTheSamplesDirectly) {
  cfg->Set("zepstatsd_tags", config::StringList{"extra:1"});
  agg->Start();
  Start();
  const int64_t before = aggregator::CounterForTest("ZepstatsdMetricSample");
  // One datagram: the first round takes the full path, the others are known.
  std::string packet;
  for (int r = 0; r < 3; ++r) {
    const std::string v = std::to_string(r);
    packet += "c:1|c|#a:b\ng:" + v + "|g|#a:b\nset:v" + v + "|s\nlat:" + v + "|ms|#a:b\n";
  }
  Send(packet);
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (aggregator::CounterForTest("ZepstatsdMetricSample") < before + 12 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(aggregator::CounterForTest("ZepstatsdMetricSample"), before + 12);
  EXPECT_EQ(agg->bufferedMetricIn().Len(), 0u);
  server->Stop();
  // The rounds may straddle two buckets: points are summed, or the last one
  // taken.
  auto series = agg->GetSeriesAndSketches(util::Now() + 30s).first;
  std::map<std::string, double> sums, last;
  std::map<std::string, std::vector<std::string>> tags;
  for (const auto& s : series) {
    for (const auto& p : s.Points) sums[s.Name] += p.Value;
    last[s.Name] = s.Points.back().Value;
    tags[s.Name] = s.Tags;
  }
  EXPECT_DOUBLE_EQ(sums["c"], 0.3);  // a rate over the 10-second bucket
  EXPECT_EQ(last["g"], 2);
  EXPECT_EQ(sums["set"], 3);
  EXPECT_EQ(last["lat.max"], 2);
  EXPECT_DOUBLE_EQ(sums["lat.count"], 0.3);
  EXPECT_THAT(tags["c"], UnorderedElementsAre("a:b", "extra:1"));
  EXPECT_THAT(tags["set"], ElementsAre("extra:1"));
}

// After a burst of new messages a worker gives back its descriptions (once
// older than the contexts' expiry), its interner's texts and its records;
// the messages that still come reach the aggregator as before: described
// again on their first coming, compact after.
TEST_F(ServerFixture, AWorkerGivesBackWhatABurstLeftAndReadsOnAsBefore) {
  cfg->Set("zepstatsd_context_expiry_seconds", 60);
  Start();
  const auto parse = [&](const std::vector<std::string>& datagrams) {
    packets::Packets list;
    for (const std::string& d : datagrams) {
      packets::Packet* p = server->PacketForTest();
      ASSERT_LE(d.size(), p->Buffer.size());
      std::memcpy(p->Buffer.data(), d.data(), d.size());
      p->Contents = std::string_view(p->Buffer.data(), d.size());
      list.push_back(p);
    }
    server->ParsePacketsForTest(list, 0);
  };
  const std::string known = "known:2|c|#a:b,host:h9\nknown.g:" + std::string("5") + "|g|#x:" + std::string(40, 'y');
  // One datagram at a time, its samples read as they come (the
  // aggregator's queue is bounded).
  for (int d = 0; d < 40; ++d) {
    std::string g;
    for (int i = 0; i < 100; ++i) {
      const std::string n = std::to_string(d * 100 + i);
      g += "burst." + n + ":1|c|#k:" + n + ",t:" + n + "\n";
    }
    parse({g});
    ASSERT_EQ(RawSamples(100).size(), 100u);
  }
  parse({known, known});
  ASSERT_EQ(RawSamples(4).size(), 4u);

  const auto now = std::chrono::steady_clock::now();
  // Younger than the expiry: the descriptions stay, the rest goes.
  const size_t young = server->ReleaseTestWorkerMemoryForTest(0, now);
  EXPECT_GT(young, size_t{100} << 10);
  parse({known});
  auto kept = RawSamples(2);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_NE(kept[0].Desc, nullptr);
  // Older: the descriptions go too, and a second request finds nothing more.
  EXPECT_GT(server->ReleaseTestWorkerMemoryForTest(0, now + 61s), size_t{1} << 20);
  EXPECT_LT(server->ReleaseTestWorkerMemoryForTest(0, now + 122s), size_t{64} << 10);

  parse({known, known});
  auto got = RawSamples(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Desc, nullptr);  // described again
  EXPECT_EQ(got[1].Desc, nullptr);
  EXPECT_NE(got[2].Desc, nullptr);
  EXPECT_NE(got[3].Desc, nullptr);
  for (size_t i = 0; i < got.size(); i += 2) {
    const metrics::MetricSample c = got[i].Full(), g = got[i + 1].Full();
    EXPECT_EQ(c.Name, "known");
    EXPECT_EQ(c.Host, "h9");
    EXPECT_EQ(c.Value, 2);
    EXPECT_THAT(c.Tags, ElementsAre("a:b"));
    EXPECT_EQ(g.Name, "known.g");
    EXPECT_EQ(g.Value, 5);
    EXPECT_THAT(g.Tags, ElementsAre("x:" + std::string(40, 'y')));
    EXPECT_EQ(c.ContextKey, kept[0].Full().ContextKey);
  }
}

// The workers start with the traffic: none while nothing came, the first
// with the first packet (started by the listener), more while packets wait
// for busy workers (here all blocked on an aggregator queue that holds
// nothing until the test reads), each started by a worker that took a list
// and found more waiting, and back to one once they are idle; the one left
// reads on.
TEST_F(ServerFixture, WorkersStartWithTheTrafficAndGoBackToOneWhenIdle) {
  cfg->Set("aggregator_buffer_size", 0);
  cfg->Set("zepstatsd_packet_buffer_size", 1);  // each packet its own list
  aggregator::AggregatorOptions ao;
  ao.cfg = cfg.get();
  ao.hostname = "agg-host";
  agg = std::make_unique<aggregator::BufferedAggregatorImpl>(ao);
  Start();
  server->SetWorkerIdleForTest(200ms);
  const size_t pool = server->WorkerCount();
  ASSERT_GE(pool, 2u);
  EXPECT_EQ(server->RunningWorkers(), 0u);
  EXPECT_EQ(util::ThreadNames().count("statsd-worker"), 0u);

  const size_t sent = 3 * pool + 2;
  for (size_t i = 0; i < sent; ++i) Send("busy." + std::to_string(i) + ":1|c");
  // A worker that took the only list queued so far waits on the aggregator
  // until the test takes its sample; its next list finds the rest waiting.
  size_t got = 0;
  ASSERT_TRUE(util::Eventually(
      [&] {
        if (server->RunningWorkers() == pool) return true;
        if (auto batch = agg->bufferedMetricIn().TryRecv()) got += batch->size();
        return false;
      },
      kWait))
      << server->RunningWorkers();
  EXPECT_TRUE(util::Eventually([&] { return util::ThreadNames().count("statsd-worker") == pool; }, kWait));
  EXPECT_EQ(got + Samples(sent - got).size(), sent);

  ASSERT_TRUE(util::Eventually([&] { return server->RunningWorkers() == 1; }, kWait)) << server->RunningWorkers();
  EXPECT_TRUE(util::Eventually([&] { return util::ThreadNames().count("statsd-worker") == 1; }, kWait));
  Send("after.idle:1|c");
  EXPECT_THAT(Names(Samples(1)), ElementsAre("after.idle"));
  EXPECT_EQ(server->RunningWorkers(), 1u);
}

// A sample with origin fields stays full however often it comes: the
// aggregator reads those fields for the origin tags.
TEST_F(ServerFixture, SamplesWithAnOriginStayFull) {
  Start();
  Send("c:1|c|#a:b,zr.internal.entity_id:pod1\nc:2|c|#a:b,zr.internal.entity_id:pod1\nc:3|c|#a:b");
  auto got = RawSamples(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Desc, nullptr);
  EXPECT_EQ(got[1].Desc, nullptr);
  EXPECT_EQ(got[1].K8sOriginID, "kubernetes_pod_uid://pod1");
  EXPECT_EQ(got[2].Desc, nullptr);  // first of its kind
}

// With the debug statistics on, every sample is full (they read each one).
TEST_F(ServerFixture, DebugStatisticsTakeTheFullPath) {
  Start();
  server->EnableMetricsStats();
  Send("c:1|c|#a:b\nc:2|c|#a:b\nc:3|c|#a:b");
  auto got = RawSamples(3);
  ASSERT_EQ(got.size(), 3u);
  for (const auto& s : got) {
    EXPECT_EQ(s.Desc, nullptr);
    EXPECT_EQ(s.Name, "c");
  }
}

TEST_F(ServerFixture, ContextKeysOfRepeatedTagFields) {
  cfg->Set("histogram_copy_to_distribution", true);
  Start();
  // Twice: the second time every field comes from the parser's cache.
  Send(kRepeatedTagFields);
  Send(kRepeatedTagFields);
  auto samples = Samples(2 * kRepeatedTagFieldsSamples);
  ASSERT_EQ(samples.size(), 2 * kRepeatedTagFieldsSamples);
  EXPECT_EQ(samples[3].Host, "h2");
  ExpectKeysAsTheAggregatorComputes(samples);
}

TEST_F(ServerFixture, ContextKeysOfRepeatedTagFieldsWithExtraTags) {
  cfg->Set("zepstatsd_tags", config::StringList{"extra:1", "x:1"});
  Start();
  Send(kRepeatedTagFields);
  Send(kRepeatedTagFields);
  auto samples = Samples(2 * (kRepeatedTagFieldsSamples - 1));
  ASSERT_EQ(samples.size(), 2 * (kRepeatedTagFieldsSamples - 1));
  EXPECT_THAT(samples[0].Tags, ElementsAre("x:1", "y:2", "extra:1", "x:1"));
  ExpectKeysAsTheAggregatorComputes(samples);
}

// A second tags field in a message replaces the first (an empty one leaves
// no tags), and the samples of such a message, and of the well-formed ones
// around it, keep their own context keys.
TEST_F(ServerFixture, ContextKeysWhenAMessageHasTwoTagsFields) {
  Start();
  struct Case {
    std::string datagram;
    std::vector<std::vector<std::string>> tags;
  };
  std::string tooLong = "big:" + std::string(600, 'x');
  std::string tooMany = "t0";
  for (int i = 1; i < 40; i++) tooMany += ",t" + std::to_string(i);
  const std::vector<Case> cases = {
      {"tb.m:1|c|#a:b\ntb.m:5|c|#a:b|#", {{"a:b"}, {}}},
      {"td.m:5|c|#p:q|#\ntd.m:1|c|#p:q\ntd.m:1|c|#p:q", {{}, {"p:q"}, {"p:q"}}},
      {"te.m:1|c|#a:b\nte.m:5|c|#a:b|#" + tooLong + "\nte.m:1|c|#a:b", {{"a:b"}, {tooLong}, {"a:b"}}},
      {"tf.m:1|c|#a:b\ntf.m:5|c|#a:b|#" + tooMany + "\ntf.m:1|c|#a:b", {{"a:b"}, {}, {"a:b"}}},
  };
  for (const Case& c : cases) {
    // Twice: the second time every cacheable field is known.
    for (int round = 0; round < 2; round++) {
      Send(c.datagram);
      auto samples = Samples(c.tags.size());
      ASSERT_EQ(samples.size(), c.tags.size()) << c.datagram;
      for (size_t i = 0; i < samples.size(); i++) {
        if (c.tags[i].empty() && c.datagram.find(tooMany) != std::string::npos && i == 1) {
          EXPECT_EQ(samples[i].Tags.size(), 40u);
        } else {
          EXPECT_EQ(samples[i].Tags, c.tags[i]) << c.datagram << " #" << i;
        }
      }
      ExpectKeysAsTheAggregatorComputes(samples);
    }
  }
}

TEST_F(ServerFixture, ContextKeysWhenTheMapperAddsTagsByName) {
  cfg->SetConfigType("yaml");
  std::istringstream yaml(
      "zepstatsd_mapper_profiles:\n"
      "  - name: airflow\n"
      "    prefix: 'air.'\n"
      "    mappings:\n"
      "      - match: 'air.job.*.*'\n"
      "        name: 'air.job'\n"
      "        tags:\n"
      "          job_name: '$1'\n"
      "          job_id: '$2'\n");
  ASSERT_FALSE(cfg->ReadConfig(yaml));
  Start();
  // One tags field, other tags by name: the keys must differ.
  Send("air.job.a.b:1|c|#x:1\nair.job.c.d:1|c|#x:1\nair.job.a.b:1|c|#x:1\nair.job.c.d:1|c|#x:1");
  auto samples = Samples(4);
  ASSERT_EQ(samples.size(), 4u);
  EXPECT_THAT(samples[1].Tags, UnorderedElementsAre("x:1", "job_name:c", "job_id:d"));
  ExpectKeysAsTheAggregatorComputes(samples);
  EXPECT_NE(samples[0].ContextKey, samples[1].ContextKey);
}

TEST_F(ServerFixture, LineEndRequiredPerSource) {
  // "UDP" in upper case is not a kind: it is logged and switches nothing.
  cfg->Set("zepstatsd_eol_required", config::StringList{"uds", "UDP"});
  Start();
  EXPECT_TRUE(server->EolEnabled(packets::SourceType::UDS));
  EXPECT_FALSE(server->EolEnabled(packets::SourceType::UDP));
  EXPECT_FALSE(server->EolEnabled(packets::SourceType::NamedPipe));
  const int64_t before = ZsdCounter("UnterminatedMetricErrors");
  Send("first:1|c\nsecond:2|c");
  Send("third:3|c\n");
  auto samples = Samples(2);
  EXPECT_THAT(Names(samples), UnorderedElementsAre("first", "third"));
  EXPECT_EQ(ZsdCounter("UnterminatedMetricErrors"), before + 1);
}

TEST_F(ServerFixture, StopHandsOnEverythingReceived) {
  // The listener's buffer would wait an hour: only Stop can send it on.
  cfg->Set("zepstatsd_packet_buffer_flush_timeout", std::string("1h"));
  Start();
  auto uds = std::dynamic_pointer_cast<expvar::Map>(expvar::Get("zepstatsd-uds"));
  ASSERT_NE(uds, nullptr);
  auto packets = std::dynamic_pointer_cast<expvar::Int>(uds->Get("Packets"));
  const int64_t before = packets->Value();
  for (int i = 0; i < 5; ++i) Send("held." + std::to_string(i) + ":1|c");
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (packets->Value() < before + 5 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(packets->Value(), before + 5);
  EXPECT_EQ(agg->bufferedMetricIn().Len(), 0u);
  server->Stop();
  EXPECT_FALSE(server->Started());
  auto samples = Samples(5);
  EXPECT_THAT(Names(samples), ElementsAre("held.0", "held.1", "held.2", "held.3", "held.4"));
}

TEST_F(ServerFixture, ForwardsEveryPacketUnchanged) {
  int peer = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(peer, reinterpret_cast<sockaddr*>(&addr), &len);
  cfg->Set("statsd_forward_host", std::string("127.0.0.1"));
  cfg->Set("statsd_forward_port", static_cast<int>(ntohs(addr.sin_port)));
  Start();
  EXPECT_TRUE(server->ForwardingForTest());
  const std::string packet = "fwd:1|c\nnot a metric";
  Send(packet);
  pollfd pfd{peer, POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 20000), 1);
  char buf[256];
  const ssize_t n = ::recv(peer, buf, sizeof(buf), 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), packet);
  EXPECT_THAT(Names(Samples(1)), ElementsAre("fwd"));
  ::close(peer);
}

TEST_F(ServerFixture, DebugStatisticsAnsweredOnlyWhenEnabled) {
  Start();
  EXPECT_FALSE(server->MetricsStatsEnabled());
  auto off = ZepstatsdStatsAnswer(server.get(), *cfg);
  EXPECT_EQ(off.status, 400);
  EXPECT_EQ(off.body,
            R"({"error":"Zepstatsd metrics stats not enabled in the Agent configuration","error_type":"not enabled"})");
  server->Stop();
  server.reset();

  cfg->Set("zepstatsd_metrics_stats_enable", true);
  Start();
  EXPECT_TRUE(server->MetricsStatsEnabled());
  Send("seen.metric:1|c|#a:b,c:d");
  ASSERT_EQ(Samples(1).size(), 1u);
  auto on = ZepstatsdStatsAnswer(server.get(), *cfg);
  EXPECT_EQ(on.status, 200);
  EXPECT_THAT(on.body, ::testing::HasSubstr(R"("name":"seen.metric")"));
  EXPECT_THAT(on.body, ::testing::HasSubstr(R"("tags":"a:b c:d")"));
  server->DisableMetricsStats();
}

TEST_F(ServerFixture, PacketStatisticsPublishMessagesOfThePastSecond) {
  cfg->Set("zepstatsd_stats_enable", true);
  Start();
  auto last = std::dynamic_pointer_cast<expvar::Int>(Expvars().map->Get("PacketsLastSecond"));
  ASSERT_NE(last, nullptr);
  // Empty lines are not messages; three metric lines are.
  Send("\na:1|c\nb:1|c\n\nc:1|c");
  ASSERT_EQ(Samples(3).size(), 3u);
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (last->Value() != 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(last->Value(), 3);
}

TEST_F(ServerFixture, ForwardingNeedsHostAndPort) {
  cfg->Set("statsd_forward_host", std::string("127.0.0.1"));
  cfg->Set("statsd_forward_port", 0);
  Start();
  EXPECT_FALSE(server->ForwardingForTest());
}

}  // namespace
}  // namespace kelvane::zepstatsd
