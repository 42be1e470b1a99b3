/*
 * Checks both providers against a fake clock, so the expected-tags period and the warm-up pass
 * only when a test moves the time. The fixture's sources replace the host and the tagger; the last
 * test goes through the installed defaults and the real clock instead.
 */
#include "pkg/logs/tag/provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/config/config.h"
#include "pkg/util/eventually.h"
#include "pkg/util/log/logtest.h"

namespace kelvane::logs::tag {
namespace {

using namespace std::chrono_literals;
using Tags = std::vector<std::string>;

// Both durations start at zero, which switches off host tags and warm-up. A test that needs them
// sets a value before it makes the provider, since the constructor reads it. The start time equals
// the clock's present time, so clock_.Add also ages the agent.
class TagProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = ::kelvane::config::NewConfig("kelvane", "KEL", std::nullopt);
    cfg_->SetDefault("logs_config.expected_tags_duration", util::Duration{});
    cfg_->SetDefault("logs_config.tagger_warmup_duration", 0);
    sources_.hostTags = [] { return Tags{"host:h1", "env:prod"}; };
    sources_.startTime = clock_.Now();
  }
  util::FakeClock clock_;
  std::shared_ptr<::kelvane::config::Config> cfg_;
  Sources sources_;
};

TEST_F(TagProviderTest, LocalWithoutExpectedTags) {
  auto p = NewLocalProviderWithClock(*cfg_, {"t1", "t2"}, clock_, sources_);
  EXPECT_EQ(p->GetTags(), (Tags{"t1", "t2"}));
  clock_.Add(24h);
  EXPECT_EQ(p->GetTags(), (Tags{"t1", "t2"}));
  auto empty = NewLocalProviderWithClock(*cfg_, {}, clock_, sources_);
  EXPECT_TRUE(empty->GetTags().empty());
}

TEST_F(TagProviderTest, LocalExpectedTagsPeriod) {
  cfg_->Set("logs_config.expected_tags_duration", util::Duration(10min));
  clock_.Add(4min);  // the agent started 4 minutes ago
  auto p = NewLocalProviderWithClock(*cfg_, {"t1"}, clock_, sources_);
  EXPECT_EQ(p->GetTags(), (Tags{"t1", "host:h1", "env:prod"}));
  // Six minutes were left when the provider was made: after 5 minutes 59 seconds the host tags are
  // still there, and one more second ends the period.
  clock_.Add(5min + 59s);
  EXPECT_EQ(p->GetTags(), (Tags{"t1", "host:h1", "env:prod"}));
  clock_.Add(1s);
  EXPECT_EQ(p->GetTags(), (Tags{"t1"}));
  // Made after the period: no host tags at all.
  auto late = NewLocalProviderWithClock(*cfg_, {"t2"}, clock_, sources_);
  EXPECT_EQ(late->GetTags(), (Tags{"t2"}));
}

TEST_F(TagProviderTest, EntityProviderWarmsUpOnce) {
  cfg_->Set("logs_config.tagger_warmup_duration", 5);
  std::atomic<int> queries{0};
  sources_.tagger = [&](std::string_view entity) -> std::expected<Tags, util::Error> {
    queries++;
    return Tags{"container_id:" + std::string(entity.substr(entity.find("://") + 3))};
  };
  auto p = NewProviderWithClock(*cfg_, "container_id://abc", clock_, sources_);
  std::atomic<bool> done{false};
  Tags first;
  // GetTags blocks in the warm-up, so it runs on its own thread while this one moves the clock.
  std::thread t([&] {
    first = p->GetTags();
    done = true;
  });
  // If the clock moved before the thread slept, the five seconds would count from the later time
  // and the join would hang.
  ASSERT_TRUE(clock_.BlockUntil(1));  // the warm-up sleep
  EXPECT_FALSE(done);
  EXPECT_EQ(queries, 0);
  clock_.Add(5s);
  t.join();
  EXPECT_EQ(first, (Tags{"container_id:abc"}));
  EXPECT_EQ(p->GetTags(), (Tags{"container_id:abc"}));  // no second wait
  EXPECT_EQ(queries, 2);
}

TEST_F(TagProviderTest, EntityProviderAddsHostTagsDuringPeriodAndNothingOnError) {
  cfg_->Set("logs_config.expected_tags_duration", util::Duration(10min));
  bool fail = false;
  sources_.tagger = [&](std::string_view) -> std::expected<Tags, util::Error> {
    if (fail) return std::unexpected(util::Error("boom"));
    return Tags{"image:web"};
  };
  auto rec = std::make_shared<log::logtest::Recorder>();
  log::logtest::ResetForTest();
  log::SetupLogger(rec, "debug");
  auto p = NewProviderWithClock(*cfg_, "container_id://abc", clock_, sources_);
  EXPECT_EQ(p->GetTags(), (Tags{"image:web", "host:h1", "env:prod"}));
  // The period still runs here, yet a failed query gives an empty list, without the host tags.
  fail = true;
  EXPECT_TRUE(p->GetTags().empty());
  bool warned = false;
  for (const auto& r : rec->Records()) {
    warned = warned || (r.level == log::LogLevel::Warn && r.message == "Cannot tag container container_id://abc: boom");
  }
  EXPECT_TRUE(warned);
  fail = false;
  clock_.Add(10min);
  EXPECT_EQ(p->GetTags(), (Tags{"image:web"}));
  log::logtest::ResetForTest();
}

TEST_F(TagProviderTest, WithoutTaggerNoTags) {
  auto p = NewProviderWithClock(*cfg_, "container_id://abc", clock_, sources_);
  EXPECT_TRUE(p->GetTags().empty());
}

TEST_F(TagProviderTest, InstalledTaggerServesTheDefaultProviders) {
  // A provider copies the tagger when it is made, so each step makes a new one. The zero durations
  // keep host tags out and avoid a real sleep.
  SetDefaultTagger([](std::string_view entity) -> std::expected<std::vector<std::string>, util::Error> {
    return std::vector<std::string>{"entity:" + std::string(entity)};
  });
  EXPECT_EQ(NewProvider(*cfg_, "container_id://abc")->GetTags(), std::vector<std::string>{"entity:container_id://abc"});
  // Also keeps this tagger from reaching later tests, as the default is process-wide.
  SetDefaultTagger(nullptr);
  EXPECT_TRUE(NewProvider(*cfg_, "container_id://abc")->GetTags().empty());
}

}  // namespace
}  // namespace kelvane::logs::tag
