#include "cmd/taskwatch/app/collector.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/util/eventually.h"

#include "pkg/batcher/batcher_impl.h"
#include "pkg/batcher/batcher_testutil.h"
#include "pkg/forwarder/transaction/test_receiver_testutil.h"
#include "pkg/taskwatch/util/log_sender.h"

namespace kelvane::taskwatch::app {
namespace {

using testutil::Receiver;

// A check whose runs return what the test set.
class FakeCheck final : public Check {
 public:
  explicit FakeCheck(std::string name) : name_(std::move(name)) {}
  std::string Endpoint() const override { return "/api/v1/collector"; }
  void Init(const config::AgentConfig&, const SystemInfo&) override { inited = true; }
  std::string Name() const override { return name_; }
  bool RealTime() const override { return false; }
  checks::RunResult Run(const config::AgentConfig&, const taskwatch::util::Features&, int32_t groupID,
                        std::chrono::system_clock::time_point) override {
    groupIDs.push_back(groupID);
    return {result, err};
  }
  std::shared_ptr<aggregator::Sender> Sender() override { return sender; }

  std::shared_ptr<CheckResult> result;
  util::Error err;
  bool inited = false;
  std::vector<int32_t> groupIDs;
  std::shared_ptr<aggregator::Sender> sender = std::make_shared<taskwatch::util::LogSender>();

 private:
  std::string name_;
};

class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override { batcher::SetBatcherForTest(fake_); }
  void TearDown() override { batcher::SetBatcherForTest(nullptr); }

  config::AgentConfig Config(const Receiver& rx) {
    config::AgentConfig cfg = config::NewDefaultAgentConfig();
    cfg.HostName = "barhost";
    cfg.APIEndpoints = {config::APIEndpoint{"key", *util::ParseURL(rx.URL())}};
    return cfg;
  }

  std::shared_ptr<batcher::FakeBatcher> fake_ = std::make_shared<batcher::FakeBatcher>();
};

TEST_F(CollectorTest, OnlyEnabledChecksAreInitialised) {
  Receiver rx;
  auto cfg = Config(rx);
  auto process = std::make_shared<FakeCheck>("process");
  auto connections = std::make_shared<FakeCheck>("connections");
  auto c = Collector::New(cfg, {process, connections});
  ASSERT_TRUE(c);
  EXPECT_TRUE(process->inited);
  EXPECT_FALSE(connections->inited);
}

TEST_F(CollectorTest, ARunsMessagesArePostedThenItsMetricsTopologyHealthAndCompletion) {
  Receiver rx;
  auto cfg = Config(rx);
  auto check = std::make_shared<FakeCheck>("process");
  check->result = std::make_shared<CheckResult>();
  check->result->CollectorMessages = {std::make_shared<taskwatch::util::OpaqueMessage>("first", 12, 1),
                                      std::make_shared<taskwatch::util::OpaqueMessage>("second", 12, 1)};
  telemetry::RawMetrics m;
  m.Name = "raw";
  m.Value = 1;
  check->result->Metrics = {m};
  auto c = Collector::New(cfg, {check});
  ASSERT_TRUE(c);
  (*c)->RunCheck(check);
  auto taken = (*c)->queue().TakeUntil(std::chrono::steady_clock::now());
  ASSERT_TRUE(taken);
  (*c)->HandleResult(std::move(*taken));
  auto posts = rx.WaitForRequests(2, "/api/v1/collector");
  ASSERT_EQ(posts.size(), 2u);
  std::vector<size_t> kinds;
  for (const auto& s : fake_->Submissions()) kinds.push_back(s.index());
  // raw metric, two components, one relation, health start, data, stop, complete
  const std::vector<size_t> want = {8, 0, 0, 1, 6, 5, 7, 9};
  EXPECT_EQ(kinds, want);
}

TEST_F(CollectorTest, AFailedRunIsQueuedWithoutPayloadAndStillCompletes) {
  Receiver rx;
  auto cfg = Config(rx);
  auto check = std::make_shared<FakeCheck>("process");
  check->err = util::Error("boom");
  auto c = Collector::New(cfg, {check});
  ASSERT_TRUE(c);
  (*c)->RunCheck(check);
  (*c)->RunCheck(check);
  ASSERT_EQ(check->groupIDs.size(), 2u);
  EXPECT_EQ(check->groupIDs[1], check->groupIDs[0] + 1);
  auto taken = (*c)->queue().TakeUntil(std::chrono::steady_clock::now());
  ASSERT_TRUE(taken);
  EXPECT_FALSE(taken->result.payload);
  (*c)->HandleResult(std::move(*taken));
  auto subs = fake_->Submissions();
  ASSERT_FALSE(subs.empty());
  EXPECT_EQ(subs.back().index(), 9u);
  EXPECT_TRUE(rx.Requests("/api/").empty());
}

TEST_F(CollectorTest, EmptyResultQueuesNothing) {
  Receiver rx;
  auto cfg = Config(rx);
  auto check = std::make_shared<FakeCheck>("process");
  auto c = Collector::New(cfg, {check});
  ASSERT_TRUE(c);
  (*c)->RunCheck(check);
  EXPECT_EQ((*c)->queue().Len(), 0u);
}

TEST_F(CollectorTest, AWaitingProducerMakesTheTakerDropTheOldestLeft) {
  Receiver rx;
  auto cfg = Config(rx);
  cfg.QueueSize = 1;
  auto check = std::make_shared<FakeCheck>("process");
  auto c = Collector::New(cfg, {check});
  ASSERT_TRUE(c);
  auto& q = (*c)->queue();
  QueuedResult first{check, {}, nullptr, "/api/v1/collector", {}};
  ASSERT_TRUE(q.Put(first));
  std::thread producer([&] { EXPECT_TRUE(q.Put(QueuedResult{check, util::Error("second"), nullptr, "", {}})); });
  ASSERT_TRUE(util::Eventually([&] { return q.WaitingProducers() == 1; }));
  auto taken = q.TakeUntil(std::chrono::steady_clock::now());
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->fullAfter);
  (*c)->HandleResult(std::move(*taken));
  producer.join();
  EXPECT_EQ(q.Len(), 0u) << "the producer's result was expired unhandled";
  size_t completes = 0;
  for (const auto& sub : fake_->Submissions()) completes += sub.index() == 9;
  EXPECT_EQ(completes, 1u) << "only the first result was handled";
}

}  // namespace
}  // namespace kelvane::taskwatch::app
