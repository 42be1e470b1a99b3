/*
 * Checks the address rule, the choice of file and the merge with its derived values. The merge
 * tests share a fixture that gives each case an empty folder, a fresh configuration and a log
 * recorder. They write a YAML file, call Merge, then compare the returned settings with what was
 * written back to the configuration.
 */
#include "cmd/deepsense/config/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/util/log/logtest.h"

namespace kelvane::deepsense::config {
namespace {

namespace fs = std::filesystem;

// Covers an empty host, an empty port, brackets that are missing or not closed, and text without a
// colon.
TEST(SocketAddress, Forms) {
  struct Case {
    std::string address;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{"localhost:3333", true},
                                         {":3333", true},
                                         {"localhost:", true},
                                         {"[::1]:3333", true},
                                         {"localhost", false},
                                         {"::1:3333", false},
                                         {"[::1:3333", false},
                                         {"", false}}) {
    EXPECT_EQ(!ValidateSocketAddress(c.address), c.ok) << c.address;
  }
  EXPECT_EQ(ValidateSocketAddress("x").message(), "socket address must be of the form 'host:port'");
}

TEST(FilePath, FolderFileOrDefault) {
  EXPECT_EQ(ConfigFilePath("/opt/ds"), "/opt/ds/deepsense.yaml");
  EXPECT_EQ(ConfigFilePath("/opt/ds/other.yaml"), "/opt/ds/other.yaml");
  EXPECT_TRUE(ConfigFilePath("").ends_with("/deepsense.yaml"));
}

// Several tests call SetUp again by hand to start a new case within one test, so it has to work
// when run repeatedly.
class MergeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folder; the
    // removal below clears files of an earlier case or run.
    dir = fs::temp_directory_path() / ("deepsense-test-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    cfg = kelvane::config::NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
    kelvane::config::InitConfig(*cfg);
    log::logtest::ResetForTest();
    rec = std::make_shared<log::logtest::Recorder>();
    // The "debug" level lets the info messages through that MissingFileAndBadYaml looks for.
    log::SetupLogger(rec, "debug");
  }
  void TearDown() override { fs::remove_all(dir); }
  void Write(const std::string& text) { std::ofstream(dir / "deepsense.yaml") << text; }
  // Compares the whole message, so a reworded log line fails the tests that call this.
  bool Logged(const std::string& text) {
    for (const auto& m : rec->Messages()) {
      if (m == text) return true;
    }
    return false;
  }

  fs::path dir;
  std::shared_ptr<kelvane::config::Config> cfg;
  std::shared_ptr<log::logtest::Recorder> rec;
};

TEST_F(MergeTest, BoundsAndAddressAreMended) {
  struct Case {
    std::string yaml;
    int64_t conns;
    std::string socket;
    bool warned;
  };
  // 1001 and 1000 sit on either side of the bound. The bad socket row expects no warning because
  // `warned` follows only the connections message; a bad address logs a different one.
  for (const auto& c : std::vector<Case>{
           {"deepsense_config:\n  max_conns_per_message: 1001\n", 600, "localhost:3333", true},
           {"deepsense_config:\n  max_conns_per_message: 1000\n", 1000, "localhost:3333", false},
           {"deepsense_config:\n  deepsense_socket: localhost\n", 600, "localhost:3333", false},
           {"deepsense_config:\n  deepsense_socket: 127.0.0.1:4444\n", 600, "127.0.0.1:4444", false},
       }) {
    // Drops the configuration of the row before; otherwise its values would carry over into this
    // one.
    SetUp();
    Write(c.yaml);
    auto s = Merge(dir.string(), *cfg);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->MaxConnsPerMessage, c.conns) << c.yaml;
    EXPECT_EQ(cfg->GetInt("deepsense_config.max_conns_per_message"), c.conns) << c.yaml;
    EXPECT_EQ(s->SocketAddress, c.socket);
    EXPECT_EQ(cfg->GetString("deepsense_config.deepsense_socket"), c.socket);
    EXPECT_EQ(Logged("Overriding the configured connections count per message limit because it exceeds maximum"),
              c.warned);
    TearDown();
  }
}

TEST_F(MergeTest, ModulesTurnTheProbeOn) {
  Write("deepsense_config:\n  enabled: true\n");
  // Passes the file itself, where the later cases pass its folder, so both forms go through Merge.
  auto s = Merge((dir / "deepsense.yaml").string(), *cfg);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->EnabledModules, (std::set<std::string>{"wirelook"}));
  EXPECT_TRUE(cfg->GetBool("network_config.enabled"));

  // An explicit false counts as set, so the enabled probe gets no network module by default.
  SetUp();
  Write("deepsense_config:\n  enabled: true\nnetwork_config:\n  enabled: false\n");
  s = Merge(dir.string(), *cfg);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->EnabledModules.empty());
  EXPECT_FALSE(cfg->GetBool("network_config.enabled"));

  SetUp();
  Write("runtime_security_config:\n  fim_enabled: true\n");
  s = Merge(dir.string(), *cfg);
  ASSERT_TRUE(s);
  // Only one module is expected: the probe was not enabled when the network default was decided,
  // and was turned on afterwards by this module.
  EXPECT_EQ(s->EnabledModules, (std::set<std::string>{"security_runtime"}));
  EXPECT_TRUE(s->Enabled);
  EXPECT_TRUE(cfg->GetBool("deepsense_config.enabled"));
}

TEST_F(MergeTest, MissingFileAndBadYaml) {
  auto s = Merge(dir.string(), *cfg);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->Enabled);
  EXPECT_TRUE(Logged("no config exists at " + (dir / "deepsense.yaml").string() + ", ignoring..."));
  // The bracket is never closed, which makes the YAML invalid. The same configuration is used
  // again, now with a file present.
  Write("deepsense_config: [unclosed\n");
  s = Merge(dir.string(), *cfg);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("error merging deepsense config file: ")) << s.error().message();
}

}  // namespace
}  // namespace kelvane::deepsense::config
