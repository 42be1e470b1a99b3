/*
 * Checks how Provider picks a collector for a runtime and how ConvertRetrierErr maps retry errors
 * to the provider's own sentinels. Collectors are registered with a name, a priority, runtimes and
 * a factory; the first two factories count their calls through captured locals. A FakeClock moves
 * time by hand, so the two-second spacing of start passes is tested without sleeping.
 */
#include "pkg/util/containers/v2/metrics/provider/provider.h"

#include <gtest/gtest.h>

#include "pkg/util/retry/retry.h"
#include "pkg/util/strfmt.h"

namespace kelvane::containers::provider {
namespace {

// Stands in for a real collector: both stats calls succeed with no data, and ID() tells which
// factory made the object a lookup returned.
class Fake final : public Collector {
 public:
  explicit Fake(std::string id) : id_(std::move(id)) {}
  std::expected<std::optional<ContainerNetworkStats>, util::Error> GetContainerNetworkStats(
      const std::string&, util::Duration, const std::map<std::string, std::string>&) override {
    return std::nullopt;
  }
  std::expected<std::optional<ContainerStats>, util::Error> GetContainerStats(const std::string&,
                                                                              util::Duration) override {
    return std::nullopt;
  }
  std::string ID() const override { return id_; }

 private:
  std::string id_;
};

TEST(ProviderTest, LazyStartPriorityAndPermanentFailures) {
  util::FakeClock clock;
  Provider p(&clock);
  int dockerTries = 0, permaTries = 0;
  bool dockerReady = false;
  p.RegisterCollector({"docker", 1, {"docker"}, [&]() -> std::expected<std::shared_ptr<Collector>, util::Error> {
                         ++dockerTries;
                         if (!dockerReady) return std::unexpected(ErrNothingYet());
                         return std::make_shared<Fake>("docker");
                       }});
  // With priority 0 this one would win over docker's 1 for the same runtime if it started, so its
  // lasting failure must not block docker.
  p.RegisterCollector({"gone", 0, {"docker"}, [&]() -> std::expected<std::shared_ptr<Collector>, util::Error> {
                         ++permaTries;
                         return std::unexpected(ErrPermaFail());
                       }});
  EXPECT_EQ(p.GetCollector("docker"), nullptr);  // the first lookup runs a pass
  EXPECT_EQ(dockerTries, 1);
  dockerReady = true;
  EXPECT_EQ(p.GetCollector("docker"), nullptr);  // within 2 s: no pass
  EXPECT_EQ(dockerTries, 1);
  clock.Add(std::chrono::seconds(2));
  auto c = p.GetCollector("docker");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->ID(), "docker");
  EXPECT_EQ(permaTries, 1);  // dropped for good at the first pass
  EXPECT_EQ(p.GetCollector("cri-o"), nullptr);

  // A better one that starts later replaces it; an equal one does not.
  p.RegisterCollector({"fargate", 0, {"docker", "containerd"},
                       [] { return std::expected<std::shared_ptr<Collector>, util::Error>(std::make_shared<Fake>("ecs")); }});
  // Two more seconds let the next lookup run a pass. The new factory then starts with priority 0,
  // lower than docker's 1, and takes over both runtimes it lists.
  clock.Add(std::chrono::seconds(2));
  EXPECT_EQ(p.GetCollector("docker")->ID(), "ecs");
  EXPECT_EQ(p.GetCollector("containerd")->ID(), "ecs");
}

// The status alone differs between the two retry errors: WillRetry becomes ErrNothingYet,
// PermaFail becomes ErrPermaFail.
TEST(ProviderTest, ConvertRetrierErr) {
  auto will = util::Error::Make<retry::Error>(util::Error("x"), util::Error("x"), "dockerutil", retry::Status::WillRetry);
  auto perma = util::Error::Make<retry::Error>(util::Error("x"), util::Error("x"), "dockerutil", retry::Status::PermaFail);
  EXPECT_TRUE(ConvertRetrierErr(will) == ErrNothingYet());
  EXPECT_TRUE(ConvertRetrierErr(perma) == ErrPermaFail());
  util::Error other("plain");
  EXPECT_TRUE(ConvertRetrierErr(other) == other);
  util::Error wrapped = util::Errorf("outer: %w", will);
  EXPECT_TRUE(ConvertRetrierErr(wrapped) == wrapped);  // only the error itself counts
}

}  // namespace
}  // namespace kelvane::containers::provider
