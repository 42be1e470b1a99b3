/*
 * Runs the helpers shared by the agent's commands against temporary folders, string streams, a
 * captured standard output and a recording logger. The configuration tests give each case its own
 * configuration object, so nothing loaded in one shows up in another. Where a helper keeps state
 * for the whole process, such as the cached distribution path or the logger, the test resets it
 * before and after use.
 */
#include "cmd/agent/common/common.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "pkg/diagnose/color.h"
#include "pkg/util/log/logtest.h"
#include "pkg/util/executable/executable.h"
#include "platform/registry/registry.h"

namespace kelvane::agent::common {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  // mkdtemp writes the chosen name over the X's in place, so the template has to be a writable
  // array and not a pointer to a literal. On failure path_ stays empty.
  TempDir() {
    char tmpl[] = "/tmp/kelvane-common-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    // With an error code, remove_all reports a failed removal through it instead of throwing from
    // the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The empty hostname is a registered default, so a hostname read back later must have come from
// the loaded file.
std::shared_ptr<config::Config> FreshConfig() {
  auto cfg = config::NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
  cfg->SetDefault("hostname", std::string());
  return cfg;
}

TEST(SetupConfig, SearchOrderAndMissingFiles) {
  TempDir dir;
  fs::create_directories(dir.path() / "conf");
  std::ofstream(dir.path() / "conf" / "kelvane.yaml") << "hostname: from-folder\n";
  std::ofstream(dir.path() / "conf" / "my.yaml") << "hostname: from-file\n";

  {
    // The argument is a folder here, so kelvane.yaml inside it is wanted. The neighbour my.yaml
    // holds another hostname, and the value read back therefore tells which of the two files was
    // loaded.
    auto cfg = FreshConfig();
    auto r = setupConfig(*cfg, (dir.path() / "conf").string(), "", true, true);
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(cfg->GetString("hostname"), "from-folder");
  }
  {
    auto cfg = FreshConfig();
    auto r = setupConfig(*cfg, (dir.path() / "conf" / "my.yaml").string(), "", true, true);
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(cfg->GetString("hostname"), "from-file") << "a path ending in .yaml is the file itself";
  }
  {
    // A given path without a file fails even when the file is optional.
    auto cfg = FreshConfig();
    auto r = setupConfig(*cfg, (dir.path() / "empty").string(), "", true, false);
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.error.message().starts_with("unable to load Kelvane config file: ")) << r.error.message();
  }
  {
    auto cfg = FreshConfig();
    // The name ends in .yaml and so stands for the file itself; its absence is reported with the
    // same prefix as a folder without a configuration.
    auto r = setupConfig(*cfg, (dir.path() / "nonexistent.yaml").string(), "", true, true);
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.error.message().starts_with("unable to load Kelvane config file: ")) << r.error.message();
  }
}

TEST(SetupConfig, MalformedFileIsAnErrorEvenWhenOptional) {
  TempDir dir;
  // The bracket is never closed, so the file is found but cannot be parsed. A false
  // fail_on_missing_file does not excuse that.
  std::ofstream(dir.path() / "kelvane.yaml") << "hostname: [unclosed\n";
  auto cfg = FreshConfig();
  auto r = setupConfig(*cfg, dir.path().string(), "", true, false);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error.message().starts_with("unable to load Kelvane config file: ")) << r.error.message();
}

TEST(CommandLogger, LevelFromTheEnvironment) {
  auto cfg = FreshConfig();
  // The failure text is printed on standard output as well as returned, so the output is captured
  // to compare both. An empty level counts as set and is rejected as unknown, while a null pointer
  // means the variable is unset.
  testing::internal::CaptureStdout();
  util::Error err = SetupCommandLoggerAt(*cfg, "");
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("unknown log level"), std::string::npos) << err.message();
  EXPECT_TRUE(out.starts_with("Cannot setup logger, exiting: ")) << out;
  EXPECT_FALSE(SetupCommandLoggerAt(*cfg, "warning"));
  EXPECT_FALSE(SetupCommandLoggerAt(*cfg, nullptr)) << "unset means off";
}

TEST(AskForConfirmation, OnlyYesLetters) {
  struct Case {
    std::string input;
    bool want;
  };
  // The whole trimmed answer is compared, so "yes" is a refusal. The last two inputs have no line
  // end: an empty stream means no, but a lone "y" still counts.
  const Case cases[] = {{"y\n", true}, {"Y\n", true}, {" Y \n", true}, {"yes\n", false},
                        {"n\n", false}, {"\n", false},  {"", false},      {"y", true}};
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream out;
    EXPECT_EQ(AskForConfirmation(in, out, "Are you sure?"), c.want) << c.input;
    EXPECT_EQ(out.str(), "Are you sure?\n");
  }
}

TEST(AskForInput, CutsVeryLongLines) {
  // 100000 letters exceed the limit of 64 * 1024 = 65536, and the answer is cut to that length
  // rather than refused. The empty `before` text prints nothing, not even a line end.
  std::istringstream in(std::string(100000, 'a').append("\n"));
  std::ostringstream out;
  auto answer = askForInput(in, out, "", "after");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->size(), 64u * 1024);
  EXPECT_EQ(out.str(), "after\n");
}

TEST(GetDistPath, ParentOfTheProgramFolderThenCached) {
  TempDir dir;
  // The registry is moved into the temporary folder, so an InstallPath recorded on the host cannot
  // change the result.
  platform::registry::SetDefaultRoot((dir.path() / "registry").string());
  fs::create_directories(dir.path() / "A" / "bin");
  std::ofstream(dir.path() / "A" / "bin" / "agent") << "";
  // The program is A/bin/agent, its folder A/bin and the parent of that A, which is why the
  // expected path starts at A.
  executable::SetProgramPathForTest((dir.path() / "A" / "bin" / "agent").string());
  ResetDistPathForTest();
  EXPECT_EQ(GetDistPath(), (dir.path() / "A" / "bin/agent/dist").string());

  platform::registry::Registry reg(platform::registry::DefaultRoot());
  auto key = reg.CreateKey(platform::registry::Root::LocalMachine, "SOFTWARE\\Kelvane\\Kelvane Agent",
                           platform::registry::kKeyAllAccess);
  ASSERT_TRUE(key.has_value());
  // SetStringValue returns an error, so false means the value was stored. The next call must still
  // give the old path; only the reset after it lets the registry value take over.
  ASSERT_FALSE(key->SetStringValue("InstallPath", "/opt/elsewhere"));
  EXPECT_EQ(GetDistPath(), (dir.path() / "A" / "bin/agent/dist").string()) << "cached";
  ResetDistPathForTest();
  EXPECT_EQ(GetDistPath(), "/opt/elsewhere/bin/agent/dist");
  ResetDistPathForTest();
}

TEST(VersionLine, PlainWithoutColour) {
  // Without this, escape sequences could appear when the tests run in a terminal, and the last
  // check would depend on where they run.
  DisableColor();
  const std::string line = VersionLine();
  EXPECT_TRUE(line.starts_with("Agent ")) << line;
  EXPECT_NE(line.find(" - Commit: "), std::string::npos) << line;
  EXPECT_NE(line.find(" - Serialization version: v5.0.4"), std::string::npos) << line;
  EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
}

TEST(Misconfig, FailingChecksAreLoggedOthersAreNot) {
  log::logtest::ResetForTest();
  auto rec = std::make_shared<log::logtest::Recorder>();
  log::SetupLogger(rec, "debug");
  int calls = 0;
  misconfig::Register("ok", [&] {
    ++calls;
    return util::Error{};
  });
  misconfig::Register("bad", [&] {
    ++calls;
    return util::Error("too many open files");
  });
  misconfig::ToLog();
  // Both checks ran once: neither a passing nor a failing one ends the round. Only the failing one
  // leaves a message.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(rec->Messages(), std::vector<std::string>{"misconfig: bad: too many open files"});
  log::logtest::ResetForTest();
}

}  // namespace
}  // namespace kelvane::agent::common
