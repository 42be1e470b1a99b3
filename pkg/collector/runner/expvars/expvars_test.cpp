#include "pkg/collector/runner/expvars/expvars.h"

#include <gtest/gtest.h>

#include "pkg/util/nlohmann/json.h"

#include "pkg/collector/check/check_testutil.h"
#include "pkg/expvar/expvar.h"
#include "pkg/util/log/logtest.h"
#include "pkg/util/rfc3339.h"

namespace kelvane::collector::expvars {
namespace {

// Before anything is recorded: the map is there, with nothing in it.
TEST(ExpvarsAtStart, PublishedEmpty) {
  auto v = expvar::Default().Get("runner");
  ASSERT_NE(v, nullptr);
  auto page = nlohmann::json::parse(v->JSON());
  EXPECT_TRUE(page["Checks"].is_object() && page["Checks"].empty()) << v->JSON();
  EXPECT_TRUE(page["Running"].empty());
  EXPECT_EQ(page["Workers"]["Count"], 0);
}

class ExpvarsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTest();
    log::logtest::ResetForTest();
    rec_ = std::make_shared<log::logtest::Recorder>();
    log::SetupLogger(rec_, "debug");
  }
  void TearDown() override { log::logtest::ResetForTest(); }
  nlohmann::json Page() { return nlohmann::json::parse(expvar::Default().Get("runner")->JSON()); }
  int Logged(const std::string& msg) {
    int n = 0;
    for (const auto& m : rec_->Messages()) n += m == msg;
    return n;
  }
  std::shared_ptr<log::logtest::Recorder> rec_;
};

TEST_F(ExpvarsTest, InstancesFiledUnderTheirCheckName) {
  check::FakeCheck a("redis", std::chrono::seconds(15), "redis:a:1");
  check::FakeCheck b("redis", std::chrono::seconds(15), "redis:b:2");
  AddCheckStats(a, std::chrono::milliseconds(5), {}, {}, check::NewSenderStats());
  AddCheckStats(b, std::chrono::milliseconds(5), {}, {}, check::NewSenderStats());
  AddCheckStats(b, std::chrono::milliseconds(5), {}, {}, check::NewSenderStats());
  auto page = Page();
  ASSERT_EQ(page["Checks"]["redis"].size(), 2u);
  EXPECT_EQ(page["Checks"]["redis"]["redis:b:2"]["TotalRuns"], 2);

  RemoveCheckStats("redis:a:1");
  EXPECT_EQ(GetCheckStats()["redis"].size(), 1u);
  RemoveCheckStats("redis:zzz:9");  // absent ID under a known name: silent
  RemoveCheckStats("redis:b:2");
  EXPECT_TRUE(GetCheckStats().empty());
  EXPECT_EQ(Logged("Stats for check redis:a:1 not found"), 0);
  RemoveCheckStats("nginx:x:1");
  EXPECT_EQ(Logged("Stats for check nginx:x:1 not found"), 1);
}

TEST_F(ExpvarsTest, WorkersRunningAndCounters) {
  auto page = Page();
  EXPECT_TRUE(page["Checks"].is_object() && page["Checks"].empty());
  EXPECT_TRUE(page["Running"].empty());
  EXPECT_FALSE(page.contains("Runs"));

  SetWorkerStats("worker_1", {0.254});
  SetWorkerStats("worker_1", {0.5});  // replaces, does not count twice
  SetWorkerStats("worker_2", {0});
  EXPECT_EQ(GetWorkerCount(), 2);
  EXPECT_NE(expvar::Default().Get("runner")->JSON().find("\"worker_2\": {\"Utilization\": 0.00}"), std::string::npos);
  SetWorkerStats("worker_1", {0.254});
  EXPECT_EQ(Page()["Workers"]["Instances"]["worker_1"]["Utilization"], 0.25);
  DeleteWorkerStats("worker_1");
  DeleteWorkerStats("worker_1");
  EXPECT_EQ(GetWorkerCount(), 1);

  auto start = util::ParseRFC3339("2021-03-04T10:00:05Z");
  ASSERT_TRUE(start.has_value());
  SetRunningStats("cpu", *start);
  EXPECT_EQ(Page()["Running"]["cpu"], "2021-03-04T10:00:05Z");
  DeleteRunningStats("cpu");
  EXPECT_FALSE(Page()["Running"].contains("cpu"));

  AddRunsCount(1);
  AddErrorsCount(1);
  EXPECT_EQ(Page()["Runs"], 1);
  EXPECT_EQ(GetCounter("Errors"), 1);
}

}  // namespace
}  // namespace kelvane::collector::expvars
