/*
 * Runs CheckSizeSettings against a real Config and checks both of its effects: the values left in
 * the config and the warnings logged. The fixture pairs a new config with a recorder installed as
 * the process-wide logger, so a test sets keys, makes the call, then reads both back. The tests
 * cover untouched defaults, the bounds of single keys, and the joint limit on queued packet bytes.
 */
#include "pkg/zepstatsd/settings_bounds.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/cascara/cascara.h"
#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/util/log/log.h"
#include "pkg/util/log/logtest.h"

namespace kelvane::zepstatsd {
namespace {

using ::testing::HasSubstr;

class SizeSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::logtest::ResetForTest();
    rec_ = std::make_shared<log::logtest::Recorder>();
    log::SetupLogger(rec_, "info");
    cfg_ = config::NewConfig("kelvane", "KEL_TEST_ZSD_BOUNDS", cascara::Replacer{{".", "_"}});
    config::InitConfig(*cfg_);
  }
  void TearDown() override { log::logtest::ResetForTest(); }

  std::shared_ptr<log::logtest::Recorder> rec_;
  std::shared_ptr<config::Config> cfg_;
};

TEST_F(SizeSettingsTest, DefaultsAreWithinBounds) {
  // The defaults sit exactly at the in-flight limit, and the queue is cut only when it is greater
  // than the maximum, so nothing changes here.
  EXPECT_EQ(CheckSizeSettings(*cfg_), 0);
  EXPECT_TRUE(rec_->Messages().empty());
  EXPECT_EQ(cfg_->GetInt("zepstatsd_queue_size"), 1024);
}

TEST_F(SizeSettingsTest, OutOfRangeValuesAreClampedWithALineNamingTheKey) {
  struct Case {
    const char* key;
    int64_t set;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"zepstatsd_buffer_size", 4000000000, 1 << 20},
      {"zepstatsd_buffer_size", 0, 1},
      {"zepstatsd_buffer_size", -8192, 1},
      {"zepstatsd_queue_size", 1000000000000, 1 << 20},
      {"zepstatsd_queue_size", -1, 1},
      {"zepstatsd_packet_buffer_size", 1 << 30, 4096},
      {"zepstatsd_stats_buffer", 0, 1},
      {"zepstatsd_mapper_cache_size", -3, 0},
      {"zepstatsd_string_interner_size", 1000000000000, 1000000},
      {"zepstatsd_capture_depth", 1 << 30, 1000000},
      {"zepstatsd_so_rcvbuf", -1, 0},
      {"zepstatsd_stats_buffer", 10, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + std::to_string(c.set));
    // Each case needs its own config and recorder: values set by an earlier case would otherwise
    // persist, and front() would return that case's warning.
    SetUp();
    // Small enough packets that the bytes in flight stay within their limit.
    cfg_->Set("zepstatsd_buffer_size", 8);
    // Comes after the small buffer size so that a case for zepstatsd_buffer_size itself overrides
    // the 8.
    cfg_->Set(c.key, c.set);
    const int changed = CheckSizeSettings(*cfg_);
    const bool clamped = c.set != c.want;
    EXPECT_EQ(cfg_->GetInt(c.key), c.want);
    if (!clamped) {
      EXPECT_EQ(changed, 0);
      EXPECT_TRUE(rec_->Messages().empty());
      continue;
    }
    // At least one, not exactly one: a buffer size clamped to 1 MiB can also push the default
    // queue over the in-flight limit, which logs a second warning. The range warning is logged
    // first, so front() is the one to check.
    ASSERT_GE(rec_->Messages().size(), 1u);
    EXPECT_THAT(rec_->Messages().front(),
                HasSubstr(std::string(c.key) + ": " + std::to_string(c.set) + " is out of range"));
    EXPECT_THAT(rec_->Messages().front(), ::testing::EndsWith("using " + std::to_string(c.want)));
    EXPECT_EQ(rec_->Records().front().level, log::LogLevel::Warn);
  }
}

TEST_F(SizeSettingsTest, PacketBytesInFlightAreHeldToTheirLimit) {
  cfg_->Set("zepstatsd_buffer_size", 65536);
  cfg_->Set("zepstatsd_packet_buffer_size", 64);
  cfg_->Set("zepstatsd_queue_size", 1024);
  EXPECT_EQ(CheckSizeSettings(*cfg_), 1);
  const int64_t queue = cfg_->GetInt("zepstatsd_queue_size");
  // One list takes 65536 * 64 bytes = 4 MiB, so 256 MiB holds 64 lists and the queue drops from
  // 1024 to 64.
  EXPECT_EQ(queue, kMaxPacketBytesInFlight / (65536 * 64));
  ASSERT_EQ(rec_->Messages().size(), 1u);
  EXPECT_THAT(rec_->Messages().front(), ::testing::StartsWith("zepstatsd_queue_size: 1024 "));
  // Packets larger than the limit itself still get a queue of one list.
  cfg_->Set("zepstatsd_buffer_size", 1 << 20);
  // One list is now 1 MiB * 4096 = 4 GiB; 256 MiB / 4 GiB truncates to 0, which is raised to 1.
  cfg_->Set("zepstatsd_packet_buffer_size", 4096);
  CheckSizeSettings(*cfg_);
  EXPECT_EQ(cfg_->GetInt("zepstatsd_queue_size"), 1);
}

}  // namespace
}  // namespace kelvane::zepstatsd
