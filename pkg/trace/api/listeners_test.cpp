/*
 * Checks how connection counts are kept and sent, by putting a recording stats client in place of
 * the real one. The ListenersTest fixture swaps the client in before each of its tests and puts
 * the earlier one back afterwards, so a Flush in a test lands in got_ as name, first tag and
 * value. Both kinds of counter are driven through accept, reject or error calls and then flushed.
 * The last test needs no client and checks only a range.
 */
#include "pkg/trace/api/listeners.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "pkg/trace/metrics/metrics.h"

namespace kelvane::trace::api {
namespace {

// Records the counts sent, as "name|tag" -> values.
class RecordingClient final : public metrics::StatsClient {
 public:
  explicit RecordingClient(std::multimap<std::string, int64_t>* got) : got_(got) {}
  util::Error Count(std::string_view name, int64_t value, const std::vector<std::string>& tags, double) override {
    // Only the first tag goes into the key, which is enough to tell the statuses apart.
    got_->emplace(std::string(name) + "|" + (tags.empty() ? "" : tags[0]), value);
    return {};
  }
  util::Error Flush() override { return {}; }
  util::Error Gauge(std::string_view, double, const std::vector<std::string>&, double) override { return {}; }
  util::Error Histogram(std::string_view, double, const std::vector<std::string>&, double) override { return {}; }
  util::Error Timing(std::string_view, std::chrono::nanoseconds, const std::vector<std::string>&, double) override {
    return {};
  }

 private:
  std::multimap<std::string, int64_t>* got_;
};

class ListenersTest : public ::testing::Test {
 protected:
  void SetUp() override { old_ = metrics::SetClientForTest(std::make_unique<RecordingClient>(&got_)); }
  void TearDown() override { metrics::SetClientForTest(std::move(old_)); }
  // A multimap, so a count sent twice shows up as two entries and fails the comparison. It must
  // outlive the client, which writes to it through a plain pointer.
  std::multimap<std::string, int64_t> got_;
  std::unique_ptr<metrics::StatsClient> old_;
};

TEST_F(ListenersTest, LeaseAdmitsItsLimitPerPeriodAndSendsAllFourCounts) {
  ConnectionLease lease(2);
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(lease.Available());
    lease.Accepted();
  }
  EXPECT_FALSE(lease.Available());
  lease.Rejected();
  lease.Rejected();
  lease.Errored();
  lease.Flush();
  const std::multimap<std::string, int64_t> want = {
      {"kelvane.spanhub.receiver.tcp_connections|status:accepted", 2},
      {"kelvane.spanhub.receiver.tcp_connections|status:rejected", 2},
      {"kelvane.spanhub.receiver.tcp_connections|status:timedout", 0},
      {"kelvane.spanhub.receiver.tcp_connections|status:errored", 1},
  };
  EXPECT_EQ(got_, want);
  // A refresh sets the limit again rather than adding to what is left.
  lease.Refresh();
  // Adding to the remainder would give 4 after the second refresh.
  EXPECT_EQ(lease.Left(), 2);
  lease.Refresh();
  EXPECT_EQ(lease.Left(), 2);
  // Counts start again from 0 after a flush; zeros are sent too.
  got_.clear();
  lease.Flush();
  EXPECT_EQ(got_.size(), 4u);
  for (const auto& [k, v] : got_) EXPECT_EQ(v, 0) << k;
}

TEST_F(ListenersTest, MeasuredListenerSendsOnlyWhatIsNotZero) {
  ListenerCounts uds("uds_connections");
  uds.Flush();
  EXPECT_TRUE(got_.empty());
  uds.Accepted();
  uds.Accepted();
  uds.Errored();
  uds.Flush();
  const std::multimap<std::string, int64_t> want = {
      {"kelvane.spanhub.receiver.uds_connections|status:accepted", 2},
      {"kelvane.spanhub.receiver.uds_connections|status:errored", 1},
  };
  EXPECT_EQ(got_, want);
}

TEST(DefaultMaxConnections, FollowsTheDescriptorLimit) {
  const size_t n = DefaultMaxConnections();
  // The exact value depends on the machine, so only the bounds are checked.
  EXPECT_GE(n, 64u);
  EXPECT_LE(n, 4096u);
}

}  // namespace
}  // namespace kelvane::trace::api
