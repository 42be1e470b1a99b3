#include "pkg/util/profiling/profiling.h"

#include <gtest/gtest.h>

namespace kelvane::profiling {
namespace {

using namespace std::chrono_literals;

class FakeClient : public ProfilerClient {
 public:
  util::Error Start(const ClientOptions& o) override {
    starts.push_back(o);
    return fail;
  }
  void Stop() override { stops++; }
  std::vector<ClientOptions> starts;
  int stops = 0;
  util::Error fail;
};

class ProfilingTest : public testing::Test {
 protected:
  void SetUp() override { SetProfilerClient(client_); }
  void TearDown() override {
    Stop();
    SetProfilerClient(nullptr);
  }
  std::shared_ptr<FakeClient> client_ = std::make_shared<FakeClient>();
};

TEST_F(ProfilingTest, StartPassesSettingsWithDefaults) {
  ASSERT_FALSE(Start(Settings{.Site = "https://p.example/v1/input", .Env = "prod", .Service = "agent", .Period = 1min}));
  EXPECT_TRUE(IsRunning());
  ASSERT_EQ(client_->starts.size(), 1u);
  const auto& o = client_->starts[0];
  EXPECT_EQ(o.target, "https://p.example/v1/input");
  EXPECT_EQ(o.env, "prod");
  EXPECT_EQ(o.service, "agent");
  EXPECT_EQ(o.period, 1min);
  EXPECT_EQ(o.cpuDuration, 15s);
  EXPECT_EQ(o.types, (std::vector<ProfileType>{ProfileType::CPU, ProfileType::Heap}));
  EXPECT_TRUE(o.tags.empty());
  EXPECT_FALSE(o.mutexFraction.has_value());
  EXPECT_FALSE(o.blockRate.has_value());

  // A second start while running keeps the first settings.
  ASSERT_FALSE(Start(Settings{.Site = "https://other.example"}));
  EXPECT_EQ(client_->starts.size(), 1u);

  Stop();
  EXPECT_FALSE(IsRunning());
  EXPECT_EQ(client_->stops, 1);
  Stop();  // not running: nothing happens
  EXPECT_EQ(client_->stops, 1);

  ASSERT_FALSE(Start(Settings{.CPUDuration = 30s, .MutexProfileFraction = 5, .BlockProfileRate = 7,
                              .WithGoroutineProfile = true, .Tags = std::vector<std::string>{"a:b"}}));
  const auto& o2 = client_->starts.back();
  EXPECT_EQ(o2.cpuDuration, 30s);
  EXPECT_EQ(o2.mutexFraction, 5);
  EXPECT_EQ(o2.blockRate, 7);
  EXPECT_EQ(o2.types.back(), ProfileType::Tasks);
  EXPECT_EQ(o2.tags, std::vector<std::string>{"a:b"});
}

TEST_F(ProfilingTest, FailingStartLeavesItStopped) {
  client_->fail = util::MakeError("boom");
  auto err = Start(Settings{});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "boom");
  EXPECT_FALSE(IsRunning());
}

TEST(Profiling, UnavailableByDefault) {
  auto err = Start(Settings{.Site = "https://p.example"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "continuous profiling is not available on this platform");
  EXPECT_FALSE(IsRunning());
}

TEST(Profiling, Rates) {
  EXPECT_EQ(GetBlockProfileRate(), 0);
  SetBlockProfileRate(10);
  EXPECT_EQ(GetBlockProfileRate(), 10);
  SetMutexProfileFraction(4);
  SetMutexProfileFraction(-1);
  EXPECT_EQ(GetMutexProfileFraction(), 4);
  SetMutexProfileFraction(0);
  EXPECT_EQ(GetMutexProfileFraction(), 0);
}

TEST(Profiling, SettingsString) {
  Settings s{.Site = "https://p.example", .Env = "dev", .Period = 1min, .CPUDuration = 15s,
             .MutexProfileFraction = 3, .BlockProfileRate = 0, .WithGoroutineProfile = true};
  EXPECT_EQ(s.String(),
            "[Target:\"https://p.example\"][Env:\"dev\"][Period:1m0s][CPU:15s][Mutex:3][Block:0][Routines:true]");
}

}  // namespace
}  // namespace kelvane::profiling
