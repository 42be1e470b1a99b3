#include "pkg/util/containers/collectors/collectors.h"

#include <gtest/gtest.h>

#include "pkg/util/retry/retry.h"

namespace kelvane::containers::collectors {
namespace {

class Fake final : public Collector {
 public:
  explicit Fake(std::function<util::Error()> detect) : detect_(std::move(detect)) {}
  util::Error Detect() override { return detect_(); }
  std::expected<ContainerList, util::Error> List() override { return ContainerList{}; }
  util::Error UpdateMetrics(const ContainerList&) override { return {}; }

 private:
  std::function<util::Error()> detect_;
};

util::Error WillRetry() {
  return util::Error::Make<retry::Error>(util::Error("later"), util::Error(), "x", retry::Status::WillRetry);
}

TEST(DetectorTest, RanksRetriesAndDrops) {
  Catalog().clear();
  CollectorPriority().clear();
  bool kubeReady = false;
  RegisterCollector("docker", [] { return std::make_unique<Fake>([] { return util::Error(); }); }, 0);
  RegisterCollector("cloudfoundry", [] { return std::make_unique<Fake>([] { return util::Error(); }); }, 0);
  RegisterCollector("kubelet", [&] {
    return std::make_unique<Fake>([&] { return kubeReady ? util::Error() : WillRetry(); });
  }, 1);
  RegisterCollector("ecs_fargate", [] { return std::make_unique<Fake>([] { return util::Error("off"); }); }, 1);
  Detector d("");
  auto p = d.GetPreferred();
  ASSERT_TRUE(p.collector);
  EXPECT_EQ(p.name, "cloudfoundry");  // equal priorities: the name that sorts first
  kubeReady = true;
  EXPECT_EQ(d.GetPreferred().name, "kubelet");  // detected later, higher priority
  EXPECT_EQ(d.GetPreferred().name, "kubelet");

  Detector none("nosuch");
  auto n = none.GetPreferred();
  EXPECT_FALSE(n.collector);
  EXPECT_TRUE(n.err == ErrPermaFail());
  EXPECT_EQ(n.err.message(), "permanent failure in detector: No collector available");

  Catalog().clear();
  RegisterCollector("kubelet", [] { return std::make_unique<Fake>([] { return WillRetry(); }); }, 1);
  Detector waiting("");
  EXPECT_TRUE(waiting.GetPreferred().err == ErrNothingYet());
  Catalog().clear();
  CollectorPriority().clear();
}

}  // namespace
}  // namespace kelvane::containers::collectors
