/*
 * Checks what a timing set sends by putting a recording client in place of the metrics client and
 * comparing the text lines it receives. The fixture installs the recorder before each test and
 * puts the old client back afterwards. A Set in a test body is destroyed, with its last report,
 * before that happens, so the recorder is still there to take it.
 */
#include "pkg/trace/metrics/timing/timing.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "pkg/trace/metrics/metrics.h"
#include "pkg/util/mutex.h"

namespace kelvane::trace::timing {
namespace {

using namespace std::chrono_literals;

class Recorder final : public metrics::StatsClient {
 public:
  std::vector<std::string> Lines() {
    // The reporting thread may add lines meanwhile, so callers get a copy made under the lock.
    util::MutexLock lock(mu_);
    return lines_;
  }
  util::Error Count(std::string_view name, int64_t value, const std::vector<std::string>&, double) override {
    Add(std::string(name) + ":" + std::to_string(value) + "|c");
    return {};
  }
  util::Error Gauge(std::string_view name, double value, const std::vector<std::string>&, double) override {
    // Tenths as a whole number keep the text exact: an average of 2.0 reads "20/10".
    Add(std::string(name) + ":" + std::to_string(static_cast<int64_t>(value * 10)) + "/10|g");
    return {};
  }
  util::Error Flush() override { return {}; }
  util::Error Histogram(std::string_view, double, const std::vector<std::string>&, double) override { return {}; }
  util::Error Timing(std::string_view name, std::chrono::nanoseconds, const std::vector<std::string>&,
                     double) override {
    Add("raw timing " + std::string(name));
    return {};
  }

 private:
  void Add(std::string s) {
    util::MutexLock lock(mu_);
    lines_.push_back(std::move(s));
  }
  util::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

class TimingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = std::make_unique<Recorder>();
    // Ownership passes on with the next line; rec_ is a borrowed pointer, for use until TearDown.
    rec_ = r.get();
    old_ = metrics::SetClientForTest(std::move(r));
  }
  void TearDown() override { (void)metrics::SetClientForTest(std::move(old_)); }
  Recorder* rec_ = nullptr;
  std::unique_ptr<metrics::StatsClient> old_;
};

TEST_F(TimingTest, WholeMillisecondsCountMaxAvg) {
  Set s;
  s.Add("t", 1900us);  // 1
  s.Add("t", 400us);   // 0
  s.Add("t", 5ms);     // 5
  s.Report();
  // 1 + 0 + 5 makes a sum of 6 over 3 values: average 2, maximum 5.
  EXPECT_EQ(rec_->Lines(), (std::vector<std::string>{"t.count:3|c", "t.max:50/10|g", "t.avg:20/10|g"}));
  // A window without values: count and max 0, no average.
  s.Report();
  EXPECT_EQ(rec_->Lines().size(), 5u);
  EXPECT_EQ(rec_->Lines()[3], "t.count:0|c");
  EXPECT_EQ(rec_->Lines()[4], "t.max:0/10|g");
}

TEST_F(TimingTest, StopReportsOnceMore) {
  Set s;
  // An hour is far longer than the test runs, so the lines below come from Stop alone.
  s.Autoreport(1h);
  s.Add("x", 2ms);
  s.Stop();
  s.Stop();  // returns at once, no second report
  EXPECT_EQ(rec_->Lines(), (std::vector<std::string>{"x.count:1|c", "x.max:20/10|g", "x.avg:20/10|g"}));
}

TEST_F(TimingTest, ReportsEveryInterval) {
  Set s;
  s.Add("y", 1ms);
  s.Autoreport(20ms);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (rec_->Lines().size() < 5 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  s.Stop();
  ASSERT_GE(rec_->Lines().size(), 5u);
  EXPECT_EQ(rec_->Lines()[0], "y.count:1|c");
  EXPECT_EQ(rec_->Lines()[3], "y.count:0|c");
}

}  // namespace
}  // namespace kelvane::trace::timing
