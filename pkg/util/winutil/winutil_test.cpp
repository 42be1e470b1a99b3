/*
 * Runs the folder lookups against a registry in a temporary folder, and the event-log writer
 * against a sink that keeps its entries. The fixture also installs a recording logger, so a test
 * can tell a missing key (debug) from an unusable value (warning) by the level of the record.
 * Registry objects built on the same root_ see each other's writes, which lets InstallKey change
 * what an existing `reg` reads.
 */
#include "pkg/util/winutil/winutil.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "platform/eventlog/eventlog.h"
#include "pkg/util/log/logtest.h"

namespace kelvane::winutil {
namespace {

namespace registry = platform::registry;
namespace eventlog = platform::eventlog;

class Captured : public eventlog::Sink {
 public:
  void Write(const eventlog::Entry& e) override {
    std::lock_guard lock(mu);
    // Kept as a copy, since the entry comes by reference and is looked at after Write has
    // returned.
    entries.push_back(e);
  }
  std::mutex mu;
  std::vector<eventlog::Entry> entries;
};

class WinutilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/winutil-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    log::logtest::ResetForTest();
    // The level must be "debug", or the record of a missing key, which the first test counts,
    // could be filtered out.
    log::SetupLogger(recorder_, "debug");
  }
  void TearDown() override {
    std::filesystem::remove_all(root_);
    log::logtest::ResetForTest();
  }
  // May be called again within a test: the key is then already there, and setting a value replaces
  // the earlier one.
  registry::Key InstallKey() {
    auto key = registry::Registry(root_).CreateKey(registry::Root::LocalMachine, "SOFTWARE\\Kelvane\\Kelvane Agent",
                                                  registry::kKeyAllAccess);
    // ASSERT_TRUE returns without a value, so it cannot be used in a function that returns a key.
    EXPECT_TRUE(key.has_value());
    return *key;
  }
  // Counts everything recorded since the test began, not just the last call.
  std::vector<log::logtest::Recorder::Record> Logged(log::LogLevel level) {
    std::vector<log::logtest::Recorder::Record> out;
    for (const auto& r : recorder_->Records()) {
      if (r.level == level) out.push_back(r);
    }
    return out;
  }
  std::string root_;
  // Made anew with each fixture object, so the counts in a test start at zero.
  std::shared_ptr<log::logtest::Recorder> recorder_ = std::make_shared<log::logtest::Recorder>();
};

TEST_F(WinutilTest, ProgramDataFromTheRegistry) {
  registry::Registry reg(root_);
  EXPECT_EQ(*GetProgramDataDirForProduct(reg, "Kelvane Agent"), "/var/lib/kelvane");
  ASSERT_EQ(Logged(log::LogLevel::Debug).size(), 1u);
  EXPECT_EQ(Logged(log::LogLevel::Debug)[0].message,
            "Windows installation key root (SOFTWARE\\Kelvane\\Kelvane Agent) not found, using default program "
            "data dir");

  auto key = InstallKey();
  // The setters give back an error, so false means success. With a number stored the key opens but
  // the string read fails, which leads to the warning instead of the debug line.
  ASSERT_FALSE(key.SetDWordValue("ConfigRoot", 3));
  EXPECT_EQ(*GetProgramDataDirForProduct(reg, "Kelvane Agent"), "/var/lib/kelvane");
  ASSERT_EQ(Logged(log::LogLevel::Warn).size(), 1u);
  EXPECT_EQ(Logged(log::LogLevel::Warn)[0].message,
            "Windows installation key config not found, using default program data dir");

  // Returned exactly as stored: unexpanded, and empty when empty.
  ASSERT_FALSE(key.SetExpandStringValue("ConfigRoot", "$DATA/kelvane"));
  EXPECT_EQ(*GetProgramDataDirForProduct(reg, "Kelvane Agent"), "$DATA/kelvane");
  ASSERT_FALSE(key.SetStringValue("ConfigRoot", ""));
  EXPECT_EQ(*GetProgramDataDirForProduct(reg, "Kelvane Agent"), "");

  // The key exists but has no "InstallPath" yet, so the programs folder falls back although
  // "ConfigRoot" is set.
  EXPECT_EQ(*GetProgramFilesDirForProduct(reg, "Kelvane Agent"), "/opt/kelvane");
  ASSERT_FALSE(key.SetStringValue("InstallPath", "/srv/kelvane"));
  EXPECT_EQ(*GetProgramFilesDirForProduct(reg, "Kelvane Agent"), "/srv/kelvane");
}

TEST_F(WinutilTest, ProductFolders) {
  registry::Registry reg(root_);
  ProductFolders d = GetProductFolders(reg, "Kelvane Agent");
  EXPECT_EQ(d.config, "/etc/kelvane");
  EXPECT_EQ(d.confd, "/etc/kelvane/conf.d");
  EXPECT_EQ(d.checksd, "/etc/kelvane/checks.d");
  EXPECT_EQ(d.run, "/var/lib/kelvane/run");
  EXPECT_EQ(d.logs, "/var/log/kelvane");

  ASSERT_FALSE(InstallKey().SetStringValue("ConfigRoot", "/data/kelvane/"));
  ProductFolders r = GetProductFolders(reg, "Kelvane Agent");
  // The stored text keeps its trailing slash, while the joined folders below have a single
  // separator.
  EXPECT_EQ(r.config, "/data/kelvane/");
  EXPECT_EQ(r.confd, "/data/kelvane/conf.d");
  EXPECT_EQ(r.run, "/data/kelvane/run");
  EXPECT_EQ(r.logs, "/data/kelvane/logs");

  ASSERT_FALSE(InstallKey().SetStringValue("ConfigRoot", ""));
  // Taken as a root, the empty text would have given "/conf.d".
  EXPECT_EQ(GetProductFolders(reg, "Kelvane Agent").confd, "/etc/kelvane/conf.d");
}

TEST_F(WinutilTest, EventTypesFollowTheTopBits) {
  auto sink = std::make_shared<Captured>();
  eventlog::SetSink(sink);
  // The text of an entry replaces %1. Only this id gets a message here, so the loop compares type
  // and id, and the full text is checked after it.
  eventlog::RegisterMessage("KelvaneAgent", 0x8000000F,
                            "Unable to determine the location of Program Data using the default value %1.");
  // `type` is read only when `written` is true. The ids starting with 5, 9 and D are a valid top
  // digit plus one more bit, which must not pass as the type they resemble.
  struct Case {
    uint32_t id;
    bool written;
    eventlog::EventType type;
  };
  const Case cases[] = {
      {0x40000003, true, eventlog::EventType::Information}, {0x8000000F, true, eventlog::EventType::Warning},
      {0xC000000B, true, eventlog::EventType::Error},       {0x00000001, false, {}},
      {0x20000000, false, {}},                               {0x50000000, false, {}},
      {0x90000000, false, {}},                               {0xD0000000, false, {}},
  };
  for (const auto& c : cases) {
    // Cleared each time, so the size below counts the entries of one call.
    sink->entries.clear();
    LogEventViewer("KelvaneAgent", c.id, "/etc/kelvane/conf.d");
    ASSERT_EQ(sink->entries.size(), c.written ? 1u : 0u) << std::hex << c.id;
    if (c.written) {
      EXPECT_EQ(sink->entries[0].type, c.type);
      EXPECT_EQ(sink->entries[0].eventID, c.id);
    }
  }
  sink->entries.clear();
  LogEventViewer("KelvaneAgent", 0x8000000F, "c:\\programdata\\Kelvane\\conf.d");
  ASSERT_EQ(sink->entries.size(), 1u);
  EXPECT_EQ(sink->entries[0].text,
            "Unable to determine the location of Program Data using the default value c:\\programdata\\Kelvane\\conf.d.");
  sink->entries.clear();
  // The same id wrote a warning above, so the empty source name alone keeps the entry out.
  LogEventViewer("", 0x8000000F, "x");
  EXPECT_TRUE(sink->entries.empty());
  // The sink was set outside the fixture, so it has to be taken out here or later tests would
  // still write to it.
  eventlog::SetSink(nullptr);
}

}  // namespace
}  // namespace kelvane::winutil
