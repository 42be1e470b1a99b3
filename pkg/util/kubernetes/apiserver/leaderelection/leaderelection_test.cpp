#include "pkg/util/kubernetes/apiserver/leaderelection/leaderelection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/util/nlohmann/json.h"

#include <filesystem>
#include <thread>

#include "pkg/config/keys.h"
#include "pkg/util/eventually.h"
#include "pkg/util/exec_tempdir_testutil.h"
#include "pkg/util/kubernetes/apiserver/standin_testutil.h"

namespace kelvane::leaderelection {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ElectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kelvane::testutil::MakeExecTempDir("kapi-le");
    standin_ = std::make_unique<apiserver::testutil::Standin>(dir_ + "/api", "t0ken");
    ASSERT_TRUE(standin_->ok());
    client_ = *apiserver::Client::New(standin_->Config());
  }
  void TearDown() override {
    standin_.reset();
    fs::remove_all(dir_);
  }
  std::string Holder() {
    auto cm = client_->Get(apiserver::kConfigMaps, "kelvane", kLeaseName);
    if (!cm) return "";
    auto raw = (*cm)["metadata"]["annotations"][kLeaderAnnotation].get<std::string>();
    return LeaderElectionRecord::Parse(raw)->holderIdentity;
  }
  std::string dir_;
  std::unique_ptr<apiserver::testutil::Standin> standin_;
  std::shared_ptr<apiserver::Client> client_;
};

struct Candidate {
  std::unique_ptr<Elector> e;
  std::atomic<bool> leading{false};
  std::atomic<int> started{0};
  util::CancelFunc cancel;
  std::thread t;
  Candidate(std::shared_ptr<apiserver::Client> c, const std::string& id, Timings tm) {
    e = std::make_unique<Elector>(c, "kelvane", kLeaseName, id, tm,
                                  Callbacks{.onStartedLeading =
                                                [this] {
                                                  leading = true;
                                                  ++started;
                                                },
                                            .onStoppedLeading = [this] { leading = false; }});
  }
  void Start() {
    auto [ctx, c] = util::WithCancel(util::Background());
    cancel = c;
    t = std::thread([this, ctx] {
      while (!ctx.Err()) e->Run(ctx);
    });
  }
  void Stop() {
    if (cancel) cancel();
    if (t.joinable()) t.join();
  }
  ~Candidate() { Stop(); }
};

TEST_F(ElectorTest, OneLeaderAndATakeOverAfterTheLease) {
  Timings tm{1600ms, 800ms, 400ms};
  Candidate a(client_, "node-a", tm), b(client_, "node-b", tm);
  a.Start();
  ASSERT_TRUE(util::Eventually([&] { return a.leading.load(); }, 10s));
  b.Start();
  // Several leases: the leader stays, the other never leads.
  auto until = std::chrono::steady_clock::now() + 4s;
  while (std::chrono::steady_clock::now() < until) {
    EXPECT_FALSE(a.leading && b.leading);
    EXPECT_FALSE(b.leading.load());
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(Holder(), "node-a");
  EXPECT_EQ(a.started.load(), 1);

  auto stopped = std::chrono::steady_clock::now();
  a.Stop();  // the leader is gone without releasing the lock
  ASSERT_TRUE(util::Eventually([&] { return b.leading.load(); }, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - stopped, 1200ms);  // not before the lease ran out
  EXPECT_EQ(Holder(), "node-b");
  auto cm = client_->Get(apiserver::kConfigMaps, "kelvane", kLeaseName);
  auto rec = *LeaderElectionRecord::Parse((*cm)["metadata"]["annotations"][kLeaderAnnotation].get<std::string>());
  EXPECT_EQ(rec.leaderTransitions, 1);
  EXPECT_EQ(rec.leaseDurationSeconds, 1);
  b.Stop();
}

TEST_F(ElectorTest, ARecordIsTakenOnlyWhenUnchangedForALease) {
  Timings tm{1s, 500ms, 250ms};
  Elector a(client_, "kelvane", kLeaseName, "node-a", tm, {});
  Elector b(client_, "kelvane", kLeaseName, "node-b", tm, {});
  ASSERT_TRUE(a.tryAcquireOrRenew());  // creates the lock
  EXPECT_FALSE(b.tryAcquireOrRenew());
  // The holder keeps renewing: the record changes, so b never takes it.
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(a.tryAcquireOrRenew());
    EXPECT_FALSE(b.tryAcquireOrRenew());
  }
  // No renewal for a lease on b's clock: b takes it; a's next renewal fails.
  std::this_thread::sleep_for(1100ms);
  EXPECT_TRUE(b.tryAcquireOrRenew());
  EXPECT_FALSE(a.tryAcquireOrRenew());
  EXPECT_EQ(Holder(), "node-b");
}

TEST_F(ElectorTest, AStaleUpdateLoses) {
  Timings tm{1s, 500ms, 250ms};
  Elector a(client_, "kelvane", kLeaseName, "node-a", tm, {});
  ASSERT_TRUE(a.tryAcquireOrRenew());
  auto seen = *client_->Get(apiserver::kConfigMaps, "kelvane", kLeaseName);
  ASSERT_TRUE(a.tryAcquireOrRenew());  // changes the version
  seen["metadata"]["annotations"][kLeaderAnnotation] = R"({"holderIdentity":"intruder"})";
  auto r = client_->Update(apiserver::kConfigMaps, "kelvane", seen);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(apiserver::IsConflict(r.error()));
  EXPECT_EQ(Holder(), "node-a");
}

TEST_F(ElectorTest, ALeaderThatCannotRenewStopsWithinTheRenewDeadline) {
  Timings tm{2s, 1s, 250ms};
  Candidate a(client_, "node-a", tm);
  a.Start();
  ASSERT_TRUE(util::Eventually([&] { return a.leading.load(); }, 10s));
  standin_->Deny("configmaps", "update");
  auto denied = std::chrono::steady_clock::now();
  ASSERT_TRUE(util::Eventually([&] { return !a.leading.load(); }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - denied, 2s);  // before anyone may take over
  a.Stop();
}

TEST(LeaseFromConfig, Values) {
  struct Case {
    std::string value;
    int lease;
  } cases[] = {{"60", 60}, {"0", 60}, {"-5", 60}, {"20", 20}, {"8", 8}, {"x", 60}};
  for (const auto& c : cases) {
    config::Global().Set("leader_lease_duration", c.value);
    EXPECT_EQ(LeaseFromConfig(), std::chrono::seconds(c.lease)) << c.value;
  }
  LeaderEngine e;
  e.LeaseDuration = 20s;
  EXPECT_EQ(e.timings().renewDeadline, 10s);
  EXPECT_EQ(e.timings().retryPeriod, 5s);
  config::Global().Set("leader_lease_duration", std::string("60"));
}

}  // namespace
}  // namespace kelvane::leaderelection
