#include "pkg/util/retry/retry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/util/strfmt.h"

namespace kelvane::retry {
namespace {

using namespace std::chrono_literals;

// A retrier driven by a hand-set clock and an attempt whose result the
// test chooses.
class RetrierTest : public ::testing::Test {
 protected:
  Config MakeConfig(Strategy strategy) {
    Config cfg;
    cfg.Name = "mockresource";
    cfg.AttemptMethod = [this] {
      ++attempts_;
      return result_;
    };
    cfg.Strategy = strategy;
    cfg.now = [this] { return now_; };
    return cfg;
  }

  util::Time now_ = util::Time(std::chrono::hours(24 * 365 * 50));
  int attempts_ = 0;
  util::Error result_ = util::MakeError("connection refused");
  Retrier r_;
};

TEST_F(RetrierTest, NeverSetUpNeedsSetup) {
  EXPECT_EQ(r_.RetryStatus(), Status::NeedsSetup);
  EXPECT_FALSE(r_.LastError());
  util::Error err = r_.TriggerRetry();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), " needs to be setup with SetupRetrier: retryer not initialised");
  ASSERT_TRUE(IsRetryError(err));
  EXPECT_EQ(IsRetryError(err)->RetryStatus, Status::NeedsSetup);
  EXPECT_FALSE(IsErrWillRetry(err));
  EXPECT_FALSE(IsErrPermaFail(err));
  EXPECT_FALSE(err.Unwrap());  // no attempt was ever made
}

TEST_F(RetrierTest, SetupRefusesBadConfigurations) {
  struct Case {
    const char* name;
    std::function<void(Config&)> edit;
    const char* want;
  };
  const Case cases[] = {
      {"count zero", [](Config& c) { c.Strategy = Strategy::RetryCount, c.RetryDelay = 1s; },
       "RetryCount strategy needs a non-zero RetryCount"},
      {"count delay zero", [](Config& c) { c.Strategy = Strategy::RetryCount, c.RetryCount = 3; },
       "RetryCount strategy needs a non-zero RetryDelay"},
      {"count both zero", [](Config& c) { c.Strategy = Strategy::RetryCount; },
       "RetryCount strategy needs a non-zero RetryCount"},
      {"backoff initial zero", [](Config& c) { c.Strategy = Strategy::Backoff, c.MaxRetryDelay = 1s; },
       "Backoff strategy needs a non-zero InitialRetryDelay"},
      {"backoff max zero", [](Config& c) { c.Strategy = Strategy::Backoff, c.InitialRetryDelay = 1s; },
       "Backoff strategy needs a non-zero MaxRetryDelay"},
      {"no method", [](Config& c) { c.AttemptMethod = nullptr; }, "retry configuration needs an AttemptMethod"},
  };
  EXPECT_EQ(r_.SetupRetrier(nullptr).message(), "nil configuration object");
  for (const auto& c : cases) {
    Config cfg = MakeConfig(Strategy::SingleTry);
    c.edit(cfg);
    EXPECT_EQ(r_.SetupRetrier(cfg).message(), c.want) << c.name;
    EXPECT_EQ(r_.RetryStatus(), Status::NeedsSetup) << c.name;
  }
  // The zero delays of the other strategies are not checked.
  EXPECT_FALSE(r_.SetupRetrier(MakeConfig(Strategy::SingleTry)));
  EXPECT_EQ(r_.RetryStatus(), Status::Idle);
}

TEST_F(RetrierTest, RefusedSetupKeepsAnEstablishedRetrier) {
  result_ = {};
  ASSERT_FALSE(r_.SetupRetrier(MakeConfig(Strategy::SingleTry)));
  ASSERT_FALSE(r_.TriggerRetry());
  ASSERT_EQ(r_.RetryStatus(), Status::OK);

  Config bad = MakeConfig(Strategy::Backoff);
  bad.Name = "other";
  EXPECT_TRUE(r_.SetupRetrier(bad));
  EXPECT_EQ(r_.RetryStatus(), Status::OK);
  EXPECT_FALSE(r_.TriggerRetry());
  EXPECT_EQ(attempts_, 1);
}

TEST_F(RetrierTest, SingleTryFailsForGood) {
  ASSERT_FALSE(r_.SetupRetrier(MakeConfig(Strategy::SingleTry)));
  EXPECT_EQ(r_.RetryStatus(), Status::Idle);
  const util::Error cause = result_;

  util::Error err = r_.TriggerRetry();
  EXPECT_EQ(err.message(), "permanent failure in mockresource: connection refused");
  EXPECT_TRUE(IsErrPermaFail(err));
  EXPECT_FALSE(IsErrWillRetry(err));
  EXPECT_EQ(err.Unwrap(), cause);
  EXPECT_TRUE(util::Is(err, cause));
  EXPECT_EQ(r_.RetryStatus(), Status::PermaFail);

  now_ += 24h;
  result_ = {};
  err = r_.TriggerRetry();
  EXPECT_EQ(err.message(), "permanent failure in mockresource: retry number exceeded");
  EXPECT_TRUE(IsErrPermaFail(err));
  EXPECT_EQ(err.Unwrap(), cause);  // still the last attempt's error
  EXPECT_EQ(attempts_, 1);
}

TEST_F(RetrierTest, RetryCountOneIsPermanentAtOnce) {
  Config cfg = MakeConfig(Strategy::RetryCount);
  cfg.RetryCount = 1;
  cfg.RetryDelay = 1s;
  ASSERT_FALSE(r_.SetupRetrier(cfg));
  EXPECT_TRUE(IsErrPermaFail(r_.TriggerRetry()));
  now_ += 1h;
  util::Error err = r_.TriggerRetry();
  EXPECT_EQ(err.message(), "permanent failure in mockresource: retry number exceeded");
  EXPECT_EQ(attempts_, 1);
}

TEST_F(RetrierTest, RetryCountSpacingAndEarlyTriggers) {
  Config cfg = MakeConfig(Strategy::RetryCount);
  cfg.RetryCount = 3;
  cfg.RetryDelay = 30s;
  ASSERT_FALSE(r_.SetupRetrier(cfg));

  for (int attempt = 1; attempt <= 2; ++attempt) {
    util::Error err = r_.TriggerRetry();
    EXPECT_EQ(err.message(), "temporary failure in mockresource, will retry later: connection refused");
    EXPECT_TRUE(IsErrWillRetry(err));
    EXPECT_EQ(r_.NextRetry(), now_ + 29900ms);

    // Triggers before the delay neither attempt nor count as failures.
    for (util::Duration step : {util::Duration(1ms), util::Duration(10s), util::Duration(29899ms)}) {
      util::Time at = now_ + step;
      std::swap(now_, at);
      err = r_.TriggerRetry();
      std::swap(now_, at);
      EXPECT_EQ(err.message(), "temporary failure in mockresource, will retry later: try delay not elapsed yet");
      EXPECT_TRUE(IsErrWillRetry(err));
      EXPECT_EQ(err.Unwrap().message(), "connection refused");
    }
    EXPECT_EQ(attempts_, attempt);
    now_ += 29900ms;
  }
  EXPECT_TRUE(IsErrPermaFail(r_.TriggerRetry()));
  EXPECT_EQ(attempts_, 3);
}

TEST_F(RetrierTest, BackoffDoublesUpToTheCap) {
  Config cfg = MakeConfig(Strategy::Backoff);
  cfg.InitialRetryDelay = 1s;
  cfg.MaxRetryDelay = 5min;
  ASSERT_FALSE(r_.SetupRetrier(cfg));

  std::vector<util::Duration> want = {1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s};
  // Far past the point where doubling the first delay would overflow.
  want.resize(200, 300s);
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(IsErrWillRetry(r_.TriggerRetry())) << i;
    ASSERT_EQ(r_.NextRetry() - now_, want[i]) << "after failure " << i + 1;
    now_ = r_.NextRetry();
  }
  EXPECT_EQ(attempts_, 200);
}

TEST_F(RetrierTest, SuccessIsFinal) {
  Config cfg = MakeConfig(Strategy::Backoff);
  cfg.InitialRetryDelay = 1s;
  cfg.MaxRetryDelay = 1min;
  ASSERT_FALSE(r_.SetupRetrier(cfg));
  EXPECT_TRUE(r_.TriggerRetry());
  EXPECT_EQ(r_.LastError().message(), "temporary failure in mockresource, will retry later: connection refused");

  now_ = r_.NextRetry();
  result_ = {};
  EXPECT_FALSE(r_.TriggerRetry());
  EXPECT_EQ(r_.RetryStatus(), Status::OK);
  EXPECT_FALSE(r_.LastError());

  // The resource breaks later: no attempt is made any more.
  result_ = util::MakeError("gone");
  for (int i = 0; i < 3; ++i) {
    now_ += 1h;
    EXPECT_FALSE(r_.TriggerRetry());
  }
  EXPECT_EQ(attempts_, 2);
}

TEST_F(RetrierTest, NewSetupRestartsButKeepsTheWait) {
  Config cfg = MakeConfig(Strategy::RetryCount);
  cfg.RetryCount = 1;
  cfg.RetryDelay = 1s;
  ASSERT_FALSE(r_.SetupRetrier(cfg));
  ASSERT_TRUE(IsErrPermaFail(r_.TriggerRetry()));

  Config again = MakeConfig(Strategy::Backoff);
  again.InitialRetryDelay = 10s;
  again.MaxRetryDelay = 1min;
  ASSERT_FALSE(r_.SetupRetrier(again));
  EXPECT_EQ(r_.RetryStatus(), Status::Idle);
  EXPECT_EQ(r_.LastError().Unwrap().message(), "connection refused");

  EXPECT_TRUE(r_.TriggerRetry());
  EXPECT_EQ(attempts_, 2);
  // The failure counted under the first configuration still counts.
  ASSERT_EQ(r_.NextRetry(), now_ + 20s);

  // A further setup keeps the time of the next attempt.
  ASSERT_FALSE(r_.SetupRetrier(again));
  util::Error err = r_.TriggerRetry();
  EXPECT_EQ(err.message(), "error in mockresource: try delay not elapsed yet");
  EXPECT_FALSE(IsErrWillRetry(err));
  EXPECT_EQ(attempts_, 2);
}

TEST_F(RetrierTest, LastErrorCarriesTheAttemptError) {
  ASSERT_FALSE(r_.SetupRetrier(MakeConfig(Strategy::SingleTry)));
  const util::Error cause = result_;
  (void)r_.TriggerRetry();  // what it returns is read back through LastError
  util::Error last = r_.LastError();
  auto e = IsRetryError(last);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->LogicError, cause);
  EXPECT_EQ(e->LastTryError, cause);
  EXPECT_EQ(e->RessourceName, "mockresource");
  EXPECT_EQ(e->RetryStatus, Status::PermaFail);
}

TEST(RetryError, TextsByStatus) {
  const util::Error why = util::MakeError("boom");
  struct Case {
    Status status;
    const char* want;
  };
  const Case cases[] = {
      {Status::NeedsSetup, "res needs to be setup with SetupRetrier: boom"},
      {Status::Idle, "error in res: boom"},
      {Status::OK, "error in res: boom"},
      {Status::WillRetry, "temporary failure in res, will retry later: boom"},
      {Status::PermaFail, "permanent failure in res: boom"},
  };
  for (const auto& c : cases) {
    util::Error err = util::Error::Make<Error>(why, util::Error{}, "res", c.status);
    EXPECT_EQ(err.message(), c.want);
  }
}

TEST(RetryError, WrappedIsNotRecognised) {
  for (Status s : {Status::WillRetry, Status::PermaFail}) {
    util::Error inner = util::Error::Make<Error>(util::MakeError("x"), util::MakeError("x"), "res", s);
    ASSERT_TRUE(IsRetryError(inner));
    util::Error outer = util::Errorf("while starting: %w", inner);
    EXPECT_FALSE(IsRetryError(outer));
    EXPECT_FALSE(IsErrWillRetry(outer));
    EXPECT_FALSE(IsErrPermaFail(outer));
    EXPECT_FALSE(IsRetryError(util::MakeError("plain")));
    EXPECT_FALSE(IsRetryError(util::Error{}));
  }
}

// The attempt runs with no lock held, so a client's initialisation may
// take the retrier's lock to fill its own fields and read the retrier.
struct Client : Retrier {
  int value = 0;  // guarded by the retrier's lock
};

TEST(RetrierLocks, AttemptMayUseTheEmbeddedLock) {
  Client c;
  Config cfg;
  cfg.Name = "client";
  cfg.AttemptMethod = [&c] {
    std::unique_lock lock(c);
    c.value = 42;
    return util::Error{};
  };
  cfg.AttemptMethod = [&c, set = cfg.AttemptMethod] {
    EXPECT_EQ(c.RetryStatus(), Status::Idle);
    return set();
  };
  ASSERT_FALSE(c.SetupRetrier(cfg));
  EXPECT_FALSE(c.TriggerRetry());
  c.RLock();
  EXPECT_EQ(c.value, 42);
  c.RUnlock();
  {
    auto reader = c.RLocker();
    std::unique_lock lock(reader);
    std::shared_lock second(c);  // readers share the lock
    EXPECT_EQ(c.value, 42);
  }
}

TEST(RetrierLocks, ConcurrentTriggersSettle) {
  Retrier r;
  std::atomic<int> attempts{0};
  Config cfg;
  cfg.Name = "shared";
  cfg.Strategy = Strategy::RetryCount;
  cfg.RetryCount = 1000;
  cfg.RetryDelay = 1ns;  // no wait between attempts
  cfg.AttemptMethod = [&] { return ++attempts >= 50 ? util::Error{} : util::MakeError("not yet"); };
  ASSERT_FALSE(r.SetupRetrier(cfg));

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (r.TriggerRetry()) {
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(r.RetryStatus(), Status::OK);
  EXPECT_FALSE(r.LastError());
  EXPECT_FALSE(r.TriggerRetry());
}

}  // namespace
}  // namespace kelvane::retry
