#include "pkg/workloadmeta/collectors/containerd/containerd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "pkg/util/clock.h"
#include "pkg/util/containerd/transport.h"
#include "pkg/util/eventually.h"

namespace kelvane::workloadmeta::collectors::containerd {
namespace {

namespace cd = kelvane::containerd;

// A stream that breaks as soon as it is read, as when containerd restarts.
class BrokenStream final : public cd::EventStream {
 public:
  explicit BrokenStream(std::atomic<int>& broken) : broken_(broken) {}
  bool Read(cd::Envelope&) override { return false; }
  util::Error Finish() override {
    ++broken_;
    return util::Error("rpc error: code = Unavailable desc = error reading from server: EOF");
  }
  void Cancel() override {}

 private:
  std::atomic<int>& broken_;
};

// A daemon with no containers whose event stream breaks and that does not
// answer again while `down` holds.
class DownAfterStartTransport final : public cd::Transport {
 public:
  std::atomic<bool> down{false};
  std::atomic<int> broken{0};
  std::atomic<int> versionCalls{0};

  std::expected<cd::VersionInfo, util::Error> Version(const cd::CallOptions&) override {
    ++versionCalls;
    if (down) return std::unexpected(util::Error("connection refused"));
    return cd::VersionInfo{"1.7", "x"};
  }
  std::expected<cd::Container, util::Error> GetContainer(const cd::CallOptions&, const std::string&) override {
    return std::unexpected(util::Error("not found"));
  }
  std::expected<std::vector<cd::Container>, util::Error> ListContainers(const cd::CallOptions&) override {
    return std::vector<cd::Container>{};
  }
  std::expected<cd::Image, util::Error> GetImage(const cd::CallOptions&, const std::string&) override {
    return std::unexpected(util::Error("not found"));
  }
  std::expected<std::string, util::Error> ReadBlob(const cd::CallOptions&, const std::string&, size_t) override {
    return std::unexpected(util::Error("not found"));
  }
  std::expected<std::string, util::Error> TaskStatus(const cd::CallOptions&, const std::string&) override {
    return std::unexpected(util::Error("not found"));
  }
  std::expected<cd::Metric, util::Error> TaskMetrics(const cd::CallOptions&, const std::string&) override {
    return std::unexpected(util::Error("not found"));
  }
  std::expected<std::vector<cd::ProcessInfo>, util::Error> TaskPids(const cd::CallOptions&,
                                                                    const std::string&) override {
    return std::unexpected(util::Error("not found"));
  }
  std::unique_ptr<cd::EventStream> Subscribe(const std::string&, const std::vector<std::string>&) override {
    down = true;  // the stream breaks and the daemon is gone
    return std::make_unique<BrokenStream>(broken);
  }
};

bool Healthy(const health::Catalog& cat) {
  auto s = cat.GetStatus();
  return std::find(s.Healthy.begin(), s.Healthy.end(), std::string(kComponentName)) != s.Healthy.end();
}

// While the collector waits to subscribe again it still takes its
// heartbeats: over several ping rounds of its liveness catalog it stays
// healthy, although containerd does not answer.
TEST(ContainerdCollectorTest, BackOffAnswersTheLivenessQueue) {
  auto transport = std::make_shared<DownAfterStartTransport>();
  cd::ContainerdUtil client("/nonexistent/containerd.sock", "k8s.io", std::chrono::seconds(1),
                            std::chrono::seconds(1));
  client.SetTransportForTest(transport);
  util::FakeClock clock;
  health::Catalog liveness(clock);
  auto store = NewStore({});
  // The first wait after the break outlasts the test: the collector stays in it.
  Collector c([&]() -> std::expected<cd::ContainerdUtil*, util::Error> { return &client; }, false,
              std::chrono::hours(1), &liveness);
  ASSERT_FALSE(c.Start(util::Background(), *store));
  ASSERT_TRUE(util::Eventually([&] { return transport->broken.load() == 1; }));
  // The two heartbeats queued at the registration.
  ASSERT_TRUE(util::Eventually([&] { return c.HeartbeatsForTest() >= 2; }));
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(clock.BlockUntil(1));  // the catalog's ticker waits
    const int before = c.HeartbeatsForTest();
    clock.Add(health::kPingFrequency);
    ASSERT_TRUE(clock.BlockUntil(1));  // re-armed: the round has run
    EXPECT_TRUE(Healthy(liveness));
    // Taken before the next round.
    ASSERT_TRUE(util::Eventually([&] { return c.HeartbeatsForTest() > before; }));
  }
  EXPECT_EQ(transport->versionCalls.load(), 0);  // no attempt before the first wait ends
  c.Stop();  // ends the wait
}

}  // namespace
}  // namespace kelvane::workloadmeta::collectors::containerd
