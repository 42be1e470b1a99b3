#include "pkg/secrets/exec.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "pkg/util/exec_tempdir_testutil.h"

namespace kelvane::secrets {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One run of a script through RunExecutable, from its input to what the
// run reports.
TEST(RunExecutableTest, Outcomes) {
  const fs::path dir = testutil::MakeExecTempDir("kelvane-exec");
  ASSERT_FALSE(dir.empty());
  struct Case {
    std::string name;
    std::string script;  // the file's whole text
    std::string input;
    util::Duration timeout = 10s;
    int64_t outputMax = 1 << 20;
    std::string wantError;  // {path} is the script's path
    std::string wantStdout;
    std::string wantStderr;
    std::optional<int> wantExitCode;
    bool wantTimedOut = false;
  };
  const std::string big(1 << 20, 'x');  // far more than a pipe holds
  const std::vector<Case> cases = {
      {.name = "input echoed, both outputs kept",
       .script = "#!/bin/sh\ncat\necho warn >&2\n",
       .input = "{\"secrets\":[\"a\"]}",
       .wantStdout = "{\"secrets\":[\"a\"]}",
       .wantStderr = "warn\n",
       .wantExitCode = 0},
      {.name = "large input and output pass through together",
       .script = "#!/bin/sh\ncat\n",
       .input = big,
       .outputMax = 2 << 20,
       .wantStdout = big,
       .wantExitCode = 0},
      {.name = "input the command does not read is dropped",
       .script = "#!/bin/sh\nprintf done\n",
       .input = big,
       .wantStdout = "done",
       .wantExitCode = 0},
      {.name = "exit status", .script = "#!/bin/sh\nexit 3\n", .wantError = "exit status 3", .wantExitCode = 3},
      {.name = "killed by a signal", .script = "#!/bin/sh\nkill -TERM $$\n", .wantError = "signal: terminated"},
      {.name = "output over the limit kills the command",
       .script = "#!/bin/sh\nprintf 12345\nsleep 30\n",
       .outputMax = 4,
       .wantError = "command output was too long: exceeded 4 bytes"},
      {.name = "time-out", .script = "#!/bin/sh\nsleep 30\n", .timeout = 200ms, .wantTimedOut = true},
      {.name = "not an executable format",
       .script = "no interpreter line\n",
       .wantError = "fork/exec {path}: Exec format error"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir / ("cmd-" + std::to_string(n++))).string();
    std::ofstream(path) << c.script;
    ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
    auto exe = OpenExecutable(path);
    ASSERT_TRUE(exe.has_value()) << exe.error().message();

    const auto start = std::chrono::steady_clock::now();
    RunResult r = RunExecutable(*exe, path, {}, c.input, c.timeout, c.outputMax);
    const auto took = std::chrono::steady_clock::now() - start;

    std::string wantError = c.wantError;
    if (auto pos = wantError.find("{path}"); pos != std::string::npos) wantError.replace(pos, 6, path);
    EXPECT_EQ(r.error ? r.error.message() : "", wantError);
    EXPECT_EQ(r.timedOut, c.wantTimedOut);
    EXPECT_EQ(r.exitCode, c.wantExitCode);
    if (c.wantError.empty()) {
      EXPECT_EQ(r.stdoutText.size(), c.wantStdout.size());
      EXPECT_TRUE(r.stdoutText == c.wantStdout);
      EXPECT_EQ(r.stderrText, c.wantStderr);
    }
    // The time taken is the run's; a time-out or an output over the limit
    // ends the run at once.
    EXPECT_GT(r.elapsed, util::Duration::zero());
    EXPECT_LE(r.elapsed, took);
    EXPECT_LT(took, 10s);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// The command starts with its standard streams and the executable's own
// descriptor (its interpreter reads the script through it): none of the
// agent's sockets, its listeners among them, even one opened without
// close-on-exec.
TEST(RunExecutableTest, TheCommandHoldsNoneOfTheAgentsSockets) {
  const fs::path dir = testutil::MakeExecTempDir("kelvane-exec");
  ASSERT_FALSE(dir.empty());
  const int leaked = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(leaked, 0);
  const std::string path = (dir / "cmd").string();
  std::ofstream(path) << "#!/bin/sh\nls -l /proc/$$/fd\n";
  ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
  auto exe = OpenExecutable(path);
  ASSERT_TRUE(exe.has_value()) << exe.error().message();
  RunResult r = RunExecutable(*exe, path, {}, "", 10s, 1 << 20);
  ::close(leaked);
  EXPECT_FALSE(r.error) << r.error.message();
  EXPECT_NE(r.stdoutText.find(" 1 -> pipe:"), std::string::npos) << r.stdoutText;
  EXPECT_EQ(r.stdoutText.find("socket:"), std::string::npos) << r.stdoutText;
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace kelvane::secrets
