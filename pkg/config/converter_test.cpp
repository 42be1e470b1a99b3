#include "pkg/config/converter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/config/derived.h"
#include "pkg/config/keys.h"
#include "pkg/config/load_testutil.h"

namespace kelvane::config {
namespace {

// Each test starts from a process-wide configuration of its own and puts
// the start-up one back afterwards: the other tests of this binary read
// Global() too.
class ConverterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cfg = NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
    InitConfig(*cfg);
    saved_ = ReplaceGlobal(cfg);
  }
  void TearDown() override { ReplaceGlobal(saved_); }

  // Loads `yaml` into the current process-wide configuration as a file would.
  static void LoadIntoGlobal(const std::string& yaml) {
    Global().SetConfigType("yaml");
    std::istringstream in(yaml);
    ASSERT_FALSE(Global().ReadConfig(in));
  }

  std::shared_ptr<Config> saved_;
  testutil::ScopedEnv env_;
};

TEST_F(ConverterTest, GettersReadTheFreshConfiguration) {
  env_.Set("KEL_LOG_LEVEL", "debug");
  env_.Unset("KEL_CMD_PORT");
  env_.Unset("KEL_IPC_ADDRESS");
  env_.Unset("KEL_TAGS");
  LoadIntoGlobal(
      "cmd_port: 6000\n"
      "ipc_address: 127.0.0.5\n"
      "tags: [from_file]\n"
      "batcher_capacity: 7\n"
      "log_level: warn\n");
  Config& global = Global();  // taken before the replacement
  ASSERT_EQ(global.GetInt("cmd_port"), 6000);
  ASSERT_EQ(GetIPCAddress().value_or(""), "127.0.0.5");
  auto before = CurrentGlobal();

  LegacyConfigConverter converter = NewConfigConverter();

  EXPECT_NE(CurrentGlobal(), before);
  EXPECT_EQ(CurrentGlobal(), converter.Target());
  // Defaults and environment only: nothing of the file survives.
  EXPECT_EQ(global.GetInt("cmd_port"), 5001);
  EXPECT_EQ(global.GetInt("GUI_port"), 5002);
  EXPECT_EQ(global.GetString("log_level"), "debug");
  EXPECT_EQ(GetIPCAddress().value_or("error"), "localhost");
  EXPECT_TRUE(GetConfiguredTags(false).empty());
  EXPECT_EQ(GetMaxCapacity(), 10000);
  EXPECT_EQ(FileUsedDir(), ".");
  EXPECT_FALSE(global.IsSet("api_key"));
  // The old configuration is left as it was.
  EXPECT_EQ(before->GetInt("cmd_port"), 6000);

  // Values set through the converter are what the process reads.
  converter.Set("api_key", "converted");
  converter.Set("cmd_port", 7000);
  EXPECT_EQ(Global().GetString("api_key"), "converted");
  EXPECT_EQ(Global().GetInt("cmd_port"), 7000);
  EXPECT_EQ(before->GetString("api_key"), "");
}

TEST_F(ConverterTest, UnmarshalKeyGoesThroughToTheConfiguration) {
  LegacyConfigConverter converter = NewConfigConverter();
  converter.Set("config_providers", Value(cascara::List{Value(Map{{"name", Value("clusterchecks")}})}));
  std::vector<ConfigurationProviders> providers;
  ASSERT_FALSE(Global().UnmarshalKey("config_providers", providers));
  ASSERT_EQ(providers.size(), 1u);
  EXPECT_EQ(providers[0].Name, "clusterchecks");
}

TEST_F(ConverterTest, ReadersDuringReplacementSeeOneConfigurationOrTheOther) {
  env_.Unset("KEL_CMD_PORT");
  LoadIntoGlobal("cmd_port: 6000\n");
  std::atomic<bool> stop{false};
  std::atomic<int64_t> reads{0};
  std::atomic<int64_t> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; i++) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        int64_t port = Global().GetInt("cmd_port");
        std::string level = Global().GetString("log_level");
        if ((port != 6000 && port != 5001) || level.empty()) bad++;
        reads++;
      }
    });
  }
  auto wait_reads = [&](int64_t at_least) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (reads.load() < at_least && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  };
  wait_reads(100);
  for (int i = 0; i < 3; i++) {
    int64_t seen = reads.load();
    // The previous configuration's last owner may be this replacement.
    NewConfigConverter();
    wait_reads(seen + 100);
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GE(reads.load(), 400);
  EXPECT_EQ(Global().GetInt("cmd_port"), 5001);
}

TEST_F(ConverterTest, ReplacingWithNothingKeepsTheConfiguration) {
  auto current = CurrentGlobal();
  EXPECT_EQ(ReplaceGlobal(nullptr), nullptr);
  EXPECT_EQ(CurrentGlobal(), current);
}

}  // namespace
}  // namespace kelvane::config
