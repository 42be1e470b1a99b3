#include "pkg/batcher/batcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <thread>

#include "pkg/batcher/batcher_impl.h"
#include "pkg/batcher/batcher_testutil.h"
#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/util/eventually.h"
#include "pkg/util/log/logtest.h"

namespace kelvane::batcher {
namespace {

const topology::Instance kInstanceA{.Type = "t", .URL = "a"};
const topology::Instance kInstanceB{.Type = "t", .URL = "b"};

topology::Component Comp(const std::string& id) {
  return topology::Component{.ExternalID = id, .Type = {.Name = "pod"}, .Data = common::ValueMap{{"n", id}}};
}

std::string CompJson(const std::string& id) {
  return R"({"externalId":")" + id + R"(","type":{"name":"pod"},"data":{"n":")" + id + R"("},"sourceProperties":null})";
}

std::string Payload(const CheckInstanceBatchStates& states) { return BuildIntakePayload(states, "host").value(); }

// ---- The intake payload ----------------------------------------------------------------

TEST(IntakePayloadTest, Golden) {
  struct Case {
    std::string name;
    std::function<CheckInstanceBatchStates()> states;
    std::string want;
  };
  const Case cases[] = {
      {"nothing", [] { return CheckInstanceBatchStates{}; },
       R"({"health":[],"internalHostname":"host","metrics":[],"topologies":[]})"},
      {"a snapshot of three components",
       [] {
         BatchBuilder b(100);
         b.TopologyStartSnapshot("c", kInstanceA);
         for (const char* id : {"c1", "c2", "c3"}) (void)b.AddComponent("c", kInstanceA, Comp(id));
         return b.TopologyStopSnapshot("c", kInstanceA).value();
       },
       R"({"health":[],"internalHostname":"host","metrics":[],"topologies":[)"
       R"({"start_snapshot":true,"stop_snapshot":true,"instance":{"type":"t","url":"a"},"components":[)" +
           CompJson("c1") + "," + CompJson("c2") + "," + CompJson("c3") + R"(],"relations":[],"delete_ids":[]}]})"},
      {"health snapshot markers, data and raw metrics",
       [] {
         BatchBuilder b(100);
         const healthdata::Stream s{.Urn = "u", .SubStream = "s"};
         b.HealthStartSnapshot("c", s, 30, 60);
         (void)b.AddHealthCheckData("c", s, healthdata::CheckData{.Unstructured = common::ValueMap{{"k", "v"}}});
         (void)b.AddRawMetricsData("c", telemetry::RawMetrics{.Name = "m", .Timestamp = 1600000000, .Value = 1.5});
         (void)b.AddRawMetricsData(
             "c",
             telemetry::RawMetrics{.Name = "m2", .Timestamp = 7, .HostName = "h2", .Value = -2, .Tags = {"a:b", "c"}});
         return b.HealthStopSnapshot("c", s).value();
       },
       R"({"health":[{"start_snapshot":{"repeat_interval_s":30,"expiry_interval_s":60},"stop_snapshot":{},)"
       R"("stream":{"urn":"u","sub_stream_id":"s"},"check_states":[{"k":"v"}]}],"internalHostname":"host",)"
       R"("metrics":[["m",1600000000,1.5,{"type":"raw"}],["m2",7,-2,{"hostname":"h2","tags":["a:b","c"],"type":"raw"}]],)"
       R"("topologies":[]})"},
      {"every check's data, checks by ID",
       [] {
         BatchBuilder b(100);
         (void)b.AddRawMetricsData("z", telemetry::RawMetrics{.Name = "mz", .Timestamp = 1, .Value = 1});
         (void)b.AddComponent("a", kInstanceA, Comp("ca"));
         (void)b.AddRawMetricsData("a", telemetry::RawMetrics{.Name = "ma", .Timestamp = 2, .Value = 2});
         (void)b.Delete("z", kInstanceB, "gone");
         return b.Flush();
       },
       R"({"health":[],"internalHostname":"host","metrics":[["ma",2,2,{"type":"raw"}],["mz",1,1,{"type":"raw"}]],)"
       R"("topologies":[{"start_snapshot":false,"stop_snapshot":false,"instance":{"type":"t","url":"a"},"components":[)" +
           CompJson("ca") +
           R"(],"relations":[],"delete_ids":[]},)"
           R"({"start_snapshot":false,"stop_snapshot":false,"instance":{"type":"t","url":"b"},"components":[],"relations":[],"delete_ids":["gone"]}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Payload(c.states()), c.want) << c.name;
}

TEST(IntakePayloadTest, TimestampsKeepTheirIntegerDigits) {
  BatchBuilder b(100);
  (void)b.AddRawMetricsData("c", telemetry::RawMetrics{.Name = "m", .Timestamp = 9007199254740993, .Value = 0.1});
  EXPECT_EQ(
      Payload(b.Flush()),
      R"({"health":[],"internalHostname":"host","metrics":[["m",9007199254740993,0.1,{"type":"raw"}]],"topologies":[]})");
}

// ---- The builder's flush rules -----------------------------------------------------------

// One builder operation on check "c"; true when it flushed.
using Op = std::function<bool(BatchBuilder&)>;
const Op kStart = [](BatchBuilder& b) {
  b.TopologyStartSnapshot("c", kInstanceA);
  return false;
};
const Op kStop = [](BatchBuilder& b) { return b.TopologyStopSnapshot("c", kInstanceA).has_value(); };
const Op kComponent = [](BatchBuilder& b) { return b.AddComponent("c", kInstanceA, Comp("x")).has_value(); };
const Op kRelation = [](BatchBuilder& b) { return b.AddRelation("c", kInstanceA, topology::Relation{}).has_value(); };
const Op kDelete = [](BatchBuilder& b) { return b.Delete("c", kInstanceA, "d").has_value(); };
const Op kHealth = [](BatchBuilder& b) {
  return b.AddHealthCheckData("c", {.Urn = "u"}, healthdata::CheckData{}).has_value();
};
const Op kHealthStart = [](BatchBuilder& b) {
  b.HealthStartSnapshot("c", {.Urn = "u"}, 30, 0);
  return false;
};
const Op kHealthStop = [](BatchBuilder& b) { return b.HealthStopSnapshot("c", {.Urn = "u"}).has_value(); };
const Op kMetric = [](BatchBuilder& b) { return b.AddRawMetricsData("c", telemetry::RawMetrics{}).has_value(); };
const Op kOtherMetric = [](BatchBuilder& b) { return b.AddRawMetricsData("o", telemetry::RawMetrics{}).has_value(); };
const Op kComplete = [](BatchBuilder& b) { return b.FlushIfDataProduced("c").has_value(); };
const Op kNoForceFlush = [](BatchBuilder& b) {
  b.DisabledForceFlush();
  return false;
};

TEST(BatchBuilderTest, FlushRules) {
  struct Case {
    std::string name;
    int64_t capacity;
    std::vector<Op> ops;
    std::vector<bool> flushes;
  };
  const Case cases[] = {
      {"the third counted element flushes", 3, {kComponent, kRelation, kDelete, kMetric}, {false, false, true, false}},
      {"snapshot starts do not count",
       3,
       {kStart, kHealthStart, kComponent, kHealth, kStart, kMetric},
       {false, false, false, false, false, true}},
      {"elements of all checks count together", 3, {kOtherMetric, kComponent, kOtherMetric}, {false, false, true}},
      {"stop snapshots always flush", 100, {kComponent, kStop, kHealthStop}, {false, true, true}},
      {"stop snapshots do not count",
       2,
       {kStop, kComponent, kHealthStop, kMetric, kMetric},
       {true, false, true, false, true}},
      {"without forced flushes", 100, {kNoForceFlush, kStop, kHealthStop, kComplete}, {false, false, false, true}},
      {"complete flushes only a check holding data",
       100,
       {kComplete, kOtherMetric, kComplete, kStart, kComplete, kComplete},
       {false, false, false, false, true, false}},
      {"capacity 1", 1, {kComponent, kMetric, kStart}, {true, true, false}},
      {"capacity 0", 0, {kComponent, kHealth}, {true, true}},
      {"negative capacity", -5, {kDelete}, {true}},
  };
  for (const auto& c : cases) {
    BatchBuilder b(c.capacity);
    ASSERT_EQ(c.ops.size(), c.flushes.size()) << c.name;
    for (size_t i = 0; i < c.ops.size(); ++i) EXPECT_EQ(c.ops[i](b), c.flushes[i]) << c.name << ", step " << i;
  }
}

TEST(BatchBuilderTest, FlushHandsOverEverythingAndStartsAfresh) {
  BatchBuilder b(3);
  (void)b.AddComponent("a", kInstanceA, Comp("1"));
  (void)b.AddComponent("a", kInstanceB, Comp("2"));  // joins instance A's topology
  auto flushed = b.AddRawMetricsData("b", telemetry::RawMetrics{.Name = "m"});
  ASSERT_TRUE(flushed.has_value());
  ASSERT_EQ(flushed->size(), 2u);
  const auto& a = flushed->at("a");
  ASSERT_TRUE(a.Topology.has_value());
  EXPECT_EQ(a.Topology->Instance, kInstanceA);
  EXPECT_EQ(a.Topology->Components.size(), 2u);
  EXPECT_FALSE(a.Metrics.has_value());
  EXPECT_EQ(flushed->at("b").Metrics->size(), 1u);
  EXPECT_FALSE(flushed->at("b").Topology.has_value());
  EXPECT_EQ(b.elementCount(), 0);
  EXPECT_FALSE(b.FlushIfDataProduced("a").has_value());
  EXPECT_TRUE(b.Flush().empty());
}

TEST(BatchBuilderTest, HealthStopKeepsStartAndStreamsAreSeparate) {
  BatchBuilder b(100);
  const healthdata::Stream s1{.Urn = "u"};
  const healthdata::Stream s2{.Urn = "u", .SubStream = "x"};
  b.HealthStartSnapshot("c", s1, 30, 0);
  (void)b.AddHealthCheckData("c", s2, healthdata::CheckData{.Unstructured = common::ValueMap{{"a", 1}}});
  auto flushed = b.HealthStopSnapshot("c", s1).value();
  const auto& health = flushed.at("c").Health;
  ASSERT_EQ(health.size(), 2u);
  const auto& h1 = health.at(s1.String());
  EXPECT_EQ(h1.StartSnapshot, (healthdata::StartSnapshotMetadata{.RepeatIntervalS = 30}));
  EXPECT_TRUE(h1.StopSnapshot.has_value());
  EXPECT_TRUE(h1.CheckStates.empty());
  const auto& h2 = health.at(s2.String());
  EXPECT_FALSE(h2.StartSnapshot.has_value());
  EXPECT_FALSE(h2.StopSnapshot.has_value());
  EXPECT_EQ(h2.CheckStates.size(), 1u);
}

// ---- The batcher task -----------------------------------------------------------------------

class BatcherTest : public testing::Test {
 protected:
  void SetUp() override {
    log::logtest::ResetForTest();
    rec_ = std::make_shared<log::logtest::Recorder>();
    log::SetupLogger(rec_, "debug");
    cfg_ = config::NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
    config::InitConfig(*cfg_);
  }
  void TearDown() override {
    batcher_.reset();
    log::logtest::ResetForTest();
  }

  AsynchronousBatcher& Start(int64_t capacity = 10000) {
    batcher_ = std::make_unique<AsynchronousBatcher>(&serializer_, "host", "agent", capacity, *cfg_);
    return *batcher_;
  }
  // Once a submission has been taken, the task has finished with every
  // earlier one: a completion of a check without data flushes nothing.
  void Sync() { batcher_->SyncForTest(); }

  std::vector<std::string> Messages(log::LogLevel level) const {
    std::vector<std::string> out;
    for (const auto& r : rec_->Records()) {
      if (r.level == level) out.push_back(r.message);
    }
    return out;
  }

  std::shared_ptr<log::logtest::Recorder> rec_;
  std::shared_ptr<config::Config> cfg_;
  FakeSerializer serializer_;
  std::unique_ptr<AsynchronousBatcher> batcher_;
};

TEST_F(BatcherTest, SnapshotFlushesAtStopAndCompleteSendsNothingMore) {
  auto& b = Start();
  b.SubmitStartSnapshot("c", kInstanceA);
  for (const char* id : {"c1", "c2", "c3"}) b.SubmitComponent("c", kInstanceA, Comp(id));
  b.SubmitStopSnapshot("c", kInstanceA);
  b.SubmitComplete("c");
  Sync();
  EXPECT_EQ(
      serializer_.Payloads(),
      std::vector<std::string>{
          R"({"health":[],"internalHostname":"host","metrics":[],"topologies":[)"
          R"({"start_snapshot":true,"stop_snapshot":true,"instance":{"type":"t","url":"a"},"components":[)" +
          CompJson("c1") + "," + CompJson("c2") + "," + CompJson("c3") + R"(],"relations":[],"delete_ids":[]}]})"});
  const auto debug = Messages(log::LogLevel::Debug);
  EXPECT_NE(std::find(debug.begin(), debug.end(), "Submitting complete for check [c]"), debug.end());
}

TEST_F(BatcherTest, HealthOnlyCheckSendsAtComplete) {
  auto& b = Start();
  b.SubmitHealthCheckData("c", {.Urn = "u1"}, healthdata::CheckData{.Unstructured = common::ValueMap{{"a", 1}}});
  b.SubmitHealthCheckData("c", {.Urn = "u2"}, healthdata::CheckData{.Unstructured = common::ValueMap{{"b", 2}}});
  Sync();
  EXPECT_TRUE(serializer_.Payloads().empty());
  b.SubmitComplete("c");
  Sync();
  EXPECT_EQ(serializer_.Payloads(),
            std::vector<std::string>{R"({"health":[{"stream":{"urn":"u1"},"check_states":[{"a":1}]},)"
                                     R"({"stream":{"urn":"u2"},"check_states":[{"b":2}]}],)"
                                     R"("internalHostname":"host","metrics":[],"topologies":[]})"});
  const auto debug = Messages(log::LogLevel::Debug);
  EXPECT_NE(std::find(debug.begin(), debug.end(),
                      R"(Submitting Health check data for check [c] stream [{"urn":"u1"}]: {"a":1})"),
            debug.end());
}

TEST_F(BatcherTest, RawMetricWithoutHostGetsTheAgentsHost) {
  auto& b = Start();
  b.SubmitRawMetricsData("c", telemetry::RawMetrics{.Name = "m", .Timestamp = 5, .Value = 1});
  b.SubmitRawMetricsData("c", telemetry::RawMetrics{.Name = "m", .Timestamp = 6, .HostName = "other", .Value = 2});
  b.SubmitComplete("c");
  Sync();
  EXPECT_EQ(serializer_.Payloads(),
            std::vector<std::string>{R"({"health":[],"internalHostname":"host","metrics":[)"
                                     R"(["m",5,1,{"hostname":"host","type":"raw"}],)"
                                     R"(["m",6,2,{"hostname":"other","type":"raw"}]],"topologies":[]})"});
}

TEST_F(BatcherTest, NonFiniteValuesAreRefusedAndCostNobodyElseTheirData) {
  struct Case {
    std::string name;
    std::function<void(AsynchronousBatcher&)> submit;
    bool rawMetric;
  };
  const Case cases[] = {
      {"NaN raw metric",
       [](auto& b) { b.SubmitRawMetricsData("bad", telemetry::RawMetrics{.Name = "m", .Value = NAN}); }, true},
      {"+Inf raw metric",
       [](auto& b) { b.SubmitRawMetricsData("bad", telemetry::RawMetrics{.Name = "m", .Value = INFINITY}); }, true},
      {"-Inf raw metric",
       [](auto& b) { b.SubmitRawMetricsData("bad", telemetry::RawMetrics{.Name = "m", .Value = -INFINITY}); }, true},
      {"component data",
       [](auto& b) {
         b.SubmitComponent("bad", kInstanceA,
                           topology::Component{.Data = common::ValueMap{{"x", common::ValueList{NAN}}}});
       },
       false},
      {"component source properties",
       [](auto& b) {
         b.SubmitComponent("bad", kInstanceA,
                           topology::Component{.SourceProperties = common::ValueMap{{"x", INFINITY}}});
       },
       false},
      {"relation data",
       [](auto& b) {
         b.SubmitRelation("bad", kInstanceA,
                          topology::Relation{.Data = common::ValueMap{{"m", common::ValueMap{{"y", NAN}}}}});
       },
       false},
      {"health datum",
       [](auto& b) {
         b.SubmitHealthCheckData("bad", {.Urn = "u"},
                                 healthdata::CheckData{.Unstructured = common::ValueMap{{"x", -INFINITY}}});
       },
       false},
  };
  int64_t refusedMetrics = 0;
  int64_t refusedElements = 0;
  auto& b = Start();
  for (const auto& c : cases) {
    (void)serializer_.TakePayloads();
    rec_ = std::make_shared<log::logtest::Recorder>();
    ASSERT_TRUE(log::ChangeLogLevel(rec_, "debug").ok());
    b.SubmitComponent("good", kInstanceA, Comp("g"));
    c.submit(b);
    b.SubmitRawMetricsData("bad", telemetry::RawMetrics{.Name = "fine", .Timestamp = 1, .Value = 3});
    b.SubmitComplete("good");
    Sync();
    EXPECT_EQ(serializer_.Payloads(),
              std::vector<std::string>{
                  R"({"health":[],"internalHostname":"host","metrics":[)"
                  R"(["fine",1,3,{"hostname":"host","type":"raw"}]],"topologies":[)"
                  R"({"start_snapshot":false,"stop_snapshot":false,"instance":{"type":"t","url":"a"},"components":[)" +
                  CompJson("g") + R"(],"relations":[],"delete_ids":[]}]})"})
        << c.name;
    EXPECT_EQ(Messages(log::LogLevel::Warn).size(), 1u) << c.name;
    EXPECT_TRUE(Messages(log::LogLevel::Error).empty()) << c.name;
    (c.rawMetric ? refusedMetrics : refusedElements)++;
    EXPECT_EQ(b.Stats().refusedRawMetrics, refusedMetrics) << c.name;
    EXPECT_EQ(b.Stats().refusedElements, refusedElements) << c.name;
  }
}

TEST_F(BatcherTest, CapacityFlushCarriesEveryCheck) {
  auto& b = Start(3);
  b.SubmitComponent("a", kInstanceA, Comp("1"));
  b.SubmitStartSnapshot("b", kInstanceB);
  b.SubmitRawMetricsData("b", telemetry::RawMetrics{.Name = "m", .Timestamp = 1, .Value = 1});
  b.SubmitDelete("a", kInstanceA, "d");
  Sync();
  const auto payloads = serializer_.Payloads();
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(
      payloads[0],
      R"({"health":[],"internalHostname":"host","metrics":[["m",1,1,{"hostname":"host","type":"raw"}]],"topologies":[)"
      R"({"start_snapshot":false,"stop_snapshot":false,"instance":{"type":"t","url":"a"},"components":[)" +
          CompJson("1") +
          R"(],"relations":[],"delete_ids":["d"]},)"
          R"({"start_snapshot":true,"stop_snapshot":false,"instance":{"type":"t","url":"b"},"components":[],"relations":[],"delete_ids":[]}]})");
}

TEST_F(BatcherTest, SendErrorIsLoggedAndTheDataDropped) {
  auto& b = Start();
  serializer_.FailWith(util::Error("intake down"));
  b.SubmitComponent("c", kInstanceA, Comp("1"));
  b.SubmitComplete("c");
  Sync();
  EXPECT_EQ(Messages(log::LogLevel::Error), std::vector<std::string>{"error in SendJSONToV1Intake: intake down"});
  serializer_.FailWith(util::Error());
  b.SubmitComponent("c", kInstanceA, Comp("2"));
  b.SubmitComplete("c");
  Sync();
  const auto payloads = serializer_.Payloads();
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[1].find(CompJson("1")), std::string::npos);
  EXPECT_NE(payloads[1].find(CompJson("2")), std::string::npos);
  EXPECT_EQ(b.Stats().payloads, 2);
  EXPECT_EQ(b.Stats().sendErrors, 1);
}

TEST_F(BatcherTest, LogPayloadsLogsEachListOncePerFlush) {
  cfg_->Set("log_payloads", true);
  auto& b = Start();
  b.SubmitStartSnapshot("c", kInstanceA);
  b.SubmitComponent("c", kInstanceA, Comp("1"));
  b.SubmitHealthStartSnapshot("c", {.Urn = "u"}, 30, 0);
  b.SubmitRawMetricsData("c", telemetry::RawMetrics{.Name = "m", .Timestamp = 5, .Value = 1.5, .Tags = {"a", "b"}});
  b.SubmitComplete("c");
  Sync();
  // The flush's lines, from the first one on, without the submissions' own.
  const auto debug = Messages(log::LogLevel::Debug);
  std::vector<std::string> flushing;
  for (auto it = std::find(debug.begin(), debug.end(), "Flushing the following topologies:"); it != debug.end(); ++it) {
    if (it->rfind("Submitting", 0) != 0) flushing.push_back(*it);
  }
  EXPECT_EQ(flushing, (std::vector<std::string>{
                          "Flushing the following topologies:",
                          "{true false {t a} [{1 {pod} map[n:1] map[]}] [] []}",
                          "Flushing the following health data:",
                          "{&{30 0} <nil> {u } []}",
                          "Flushing the following raw metric data:",
                          "[m 5 1.5 {host [a b] raw}]",
                      }));
}

TEST_F(BatcherTest, WithoutLogPayloadsNothingIsLoggedAtFlush) {
  auto& b = Start();
  b.SubmitComponent("c", kInstanceA, Comp("1"));
  b.SubmitComplete("c");
  Sync();
  for (const auto& m : Messages(log::LogLevel::Debug)) EXPECT_EQ(m.rfind("Flushing", 0), std::string::npos) << m;
}

TEST_F(BatcherTest, SubmissionsAfterShutdownReturnAtOnce) {
  auto& b = Start();
  b.SubmitComponent("c", kInstanceA, Comp("1"));
  b.Shutdown();
  std::atomic<bool> returned = false;
  std::thread submitter([&] {
    b.SubmitComponent("c", kInstanceA, Comp("2"));
    b.SubmitStopSnapshot("c", kInstanceA);
    b.SubmitComplete("c");
    b.Shutdown();
    returned = true;
  });
  EXPECT_TRUE(util::Eventually([&] { return returned.load(); }));
  submitter.join();
  EXPECT_TRUE(serializer_.Payloads().empty());  // held data is dropped, not flushed
}

TEST_F(BatcherTest, ShutdownReleasesWaitingSubmitters) {
  auto& b = Start();
  std::atomic<bool> done = false;
  std::thread submitter([&] {
    for (int i = 0; i < 1000; ++i) b.SubmitComponent("c", kInstanceA, Comp("x"));
    done = true;
  });
  b.Shutdown();
  EXPECT_TRUE(util::Eventually([&] { return done.load(); }));
  submitter.join();
}

TEST(ProcessBatcherTest, InitOnce) {
  SetBatcherForTest(nullptr);
  EXPECT_EQ(GetBatcher(), nullptr);
  FakeSerializer serializer;
  InitBatcher(&serializer, "host", "agent", 10);
  auto first = GetBatcher();
  ASSERT_NE(first, nullptr);
  InitBatcher(&serializer, "other", "agent", 20);
  EXPECT_EQ(GetBatcher(), first);
  auto* impl = dynamic_cast<AsynchronousBatcher*>(first.get());
  ASSERT_NE(impl, nullptr);
  EXPECT_EQ(impl->hostname(), "host");
  EXPECT_EQ(impl->agentName(), "agent");
  auto fake = std::make_shared<FakeBatcher>();
  SetBatcherForTest(fake);
  EXPECT_EQ(GetBatcher(), fake);
  first.reset();
  SetBatcherForTest(nullptr);
}

}  // namespace
}  // namespace kelvane::batcher
