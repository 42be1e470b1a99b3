/*
 * Drives a Fetcher with a scripted source and checks what it returns, how often it calls the
 * source and what it logs. The fixture records log messages at debug level, because a fallback is
 * visible to the caller only there: the result itself carries no error.
 */
#include "pkg/util/cachedfetch/fetcher.h"

#include "pkg/util/log/logtest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvane::cachedfetch {
namespace {

// A source whose next answer the test scripts.
struct Source {
  // Starts out failing, so a test that sets nothing sees a source that has never succeeded.
  std::expected<std::any, util::Error> next = std::unexpected(util::MakeError("metadata endpoint down"));
  int calls = 0;
  Fetcher::Func Func() {
    // Captures `this`, so a test can change `next` between fetches; the Source must outlive the
    // Fetcher using it.
    return [this](const util::Context&) {
      ++calls;
      return next;
    };
  }
};

class FetcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Logging state is shared by the process, so it is reset both before and after each test.
    log::logtest::ResetForTest();
    log::SetupLogger(rec_, "debug");
  }
  void TearDown() override { log::logtest::ResetForTest(); }
  std::vector<std::string> Logged() const { return rec_->Messages(); }

  Source src_;
  std::shared_ptr<log::logtest::Recorder> rec_ = std::make_shared<log::logtest::Recorder>();
  util::Context ctx_ = util::Background();
};

TEST_F(FetcherTest, NeverSucceededReturnsTheSourceError) {
  Fetcher f(src_.Func(), "EC2 InstanceID");
  for (int i = 0; i < 2; ++i) {
    auto got = f.Fetch(ctx_);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "metadata endpoint down");
    EXPECT_EQ(f.FetchString(ctx_).error().message(), "metadata endpoint down");
  }
  // Two rounds of Fetch and FetchString make four calls: a failure is not remembered, and the
  // source is asked again each time. Nothing is logged, as there was no value to fall back to.
  EXPECT_EQ(src_.calls, 4);
  EXPECT_TRUE(Logged().empty());
}

TEST_F(FetcherTest, FailuresFallBackToTheLastGoodValue) {
  Fetcher f(src_.Func(), "GCP Hostname");
  src_.next = std::string("host-a");
  EXPECT_EQ(f.FetchString(ctx_).value(), "host-a");

  src_.next = std::unexpected(util::MakeError("timeout"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.FetchString(ctx_).value(), "host-a");
  // One message per fallback, so three failures give three.
  EXPECT_EQ(Logged(), std::vector<std::string>(3, "Unable to get GCP Hostname; returning cached value instead"));

  // A later success replaces the fallback.
  src_.next = std::string("host-b");
  EXPECT_EQ(f.FetchString(ctx_).value(), "host-b");
  src_.next = std::unexpected(util::MakeError("timeout"));
  EXPECT_EQ(f.FetchString(ctx_).value(), "host-b");
  // One success, three failures, one success and one failure: a fallback still asks the source
  // first.
  EXPECT_EQ(src_.calls, 6);
}

TEST_F(FetcherTest, SourceGetsTheCallersContext) {
  auto [ctx, cancel] = util::WithCancel(util::Background());
  // Cancelled before the first Fetch, so the source fails while no good value exists and its own
  // error must come through.
  cancel();
  Fetcher f(
      [](const util::Context& c) -> std::expected<std::any, util::Error> {
        if (c.Err()) return std::unexpected(c.Err());
        return std::any(1);
      },
      "Azure VMID");
  EXPECT_TRUE(util::Is(f.Fetch(ctx).error(), util::ErrCanceled()));
  EXPECT_EQ(std::any_cast<int>(f.Fetch(util::Background()).value()), 1);
  EXPECT_EQ(std::any_cast<int>(f.Fetch(ctx).value()), 1);  // cancelled again: cached
}

TEST_F(FetcherTest, NonTextValuesAndMissingSource) {
  Fetcher numbers(src_.Func(), "Tencent region");
  // An int is a good value for Fetch; only FetchString refuses it, with an error that names the
  // item.
  src_.next = std::any(42);
  EXPECT_EQ(std::any_cast<int>(numbers.Fetch(ctx_).value()), 42);
  EXPECT_EQ(numbers.FetchString(ctx_).error().message(), "Tencent region: fetched value is not a text");

  // A null function becomes an empty std::function, which Fetch reports as an error instead of
  // calling.
  Fetcher none(nullptr, "Alibaba ID");
  EXPECT_EQ(none.Fetch(ctx_).error().message(), "no fetch function for Alibaba ID");
}

}  // namespace
}  // namespace kelvane::cachedfetch
