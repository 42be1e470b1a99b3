/*
 * Tests elevation through pkexec, plain program starts and the lookup of the invoking user, with
 * shell scripts in place of the real programs. The fixture puts a fresh directory first in PATH,
 * so a script written there as pkexec or rec is the one found. The scripts leave files behind as
 * evidence, and the tests read these once an answer has come or the file has appeared.
 */
#include "platform/shell/shell.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "pkg/util/eventually.h"

namespace kelvane::platform::shell {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What a caller's loop does: waits for pkexec's end on its descriptor, at
// most kCheckEvery at a time, and checks.
util::Error Answer(Elevation& e) {
  while (true) {
    // Checked before the first wait, so an answer that is already there comes back without a
    // pause. The loop has no bound of its own: it relies on the limit given to RunAsAdmin to
    // produce an answer in the end.
    if (auto answer = e.Check()) return *answer;
    if (e.fd() >= 0) {
      pollfd p{e.fd(), POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(Elevation::kCheckEvery.count()));
    } else {
      ::usleep(50000);
    }
  }
}

// Gives a test its own directory at the front of PATH and puts PATH back afterwards, since the
// environment is shared by all tests of the process.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kelvane-shell-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // mkdtemp creates the directory with mode 0700; it is opened below so that a program running
    // as another user can reach the scripts.
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);
    // The value is copied into a string at once, because the pointer from getenv may not outlive
    // the setenv that follows.
    const char* path = std::getenv("PATH");
    oldPath_ = path != nullptr ? path : "";
    ::setenv("PATH", (dir_.string() + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    fs::remove_all(dir_);
  }
  void Script(const std::string& name, const std::string& body) {
    // The stream is a temporary and closes at the end of this statement. That matters because
    // executing a file still open for writing can fail.
    std::ofstream(dir_ / name) << "#!/bin/sh\n" << body;
    fs::permissions(dir_ / name, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
  }
  fs::path dir_;
  std::string oldPath_;
};

// The stub records its arguments, then answers as the case says.
TEST_F(ShellTest, RunAsAdminGoesThroughPkexecAndTellsItsAnswer) {
  struct Case {
    const char* what;
    const char* answer;  // the stub's last line
    const char* error;   // "" for success
  };
  // The last two cases are the two forms of success. With exec the stub turns into the program, so
  // success is seen while the process still lives; without it the stub stays as the parent and
  // ends with the program's status 0. In both, "$@" begins with env, which sets the variables and
  // then starts prog.
  const Case cases[] = {
      {"refused", "exit 126\n", "refused (exit status 126)"},
      {"not authorized", "exit 127\n", "not authorized"},
      {"other failure", "exit 3\n", "exit status 3"},
      {"consent", "exec \"$@\"\n", ""},
      {"consent, waited for", "\"$@\"\n", ""},
  };
  ::setenv("DISPLAY", ":42", 1);
  ::unsetenv("XAUTHORITY");
  ::setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
  Script("prog", "echo ran > \"" + (dir_ / "ran").string() + "\"\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dir_ / "argv");
    fs::remove(dir_ / "ran");
    // One argument per line shows both the order and the splitting. They are recorded before the
    // answer line, so the refusing cases leave them too.
    Script("pkexec", "printf '%s\\n' \"$@\" > \"" + (dir_ / "argv").string() + "\"\n" + c.answer);
    auto started = RunAsAdmin((dir_ / "prog").string(), {"-launch-elev=true", "-launch-cmd=StartService"});
    ASSERT_TRUE(started.has_value()) << started.error().message();
    EXPECT_GE(started->fd(), 0);
    util::Error err = Answer(*started);
    EXPECT_EQ(started->fd(), -1);  // given back with the answer
    ASSERT_TRUE(started->Check().has_value());
    EXPECT_EQ(started->Check()->message(), err.message());
    // XAUTHORITY was unset above, so it must be missing here and not appear with an empty value.
    EXPECT_EQ(ReadFile(dir_ / "argv"), "env\nDISPLAY=:42\nXDG_RUNTIME_DIR=/run/user/4242\n" + (dir_ / "prog").string() +
                                           "\n-launch-elev=true\n-launch-cmd=StartService\n");
    if (*c.error == '\0') {
      EXPECT_FALSE(err) << err.message();
      // In the exec case the answer can come before prog has written its file, hence the wait.
      EXPECT_TRUE(util::Eventually([&] { return fs::exists(dir_ / "ran"); }, std::chrono::seconds(10)));
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
      EXPECT_FALSE(fs::exists(dir_ / "ran"));
    }
  }
}

TEST_F(ShellTest, RunAsAdminWithoutPkexec) {
  ::setenv("PATH", dir_.c_str(), 1);
  auto started = RunAsAdmin("/bin/true", {});
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message(), "pkexec not found in PATH");
}

// The caller goes on while pkexec asks: the start returns at once.
TEST_F(ShellTest, RunAsAdminReturnsWhilePkexecAsksAndEndsOneThatNeverAnswers) {
  Script("pkexec", "while :; do sleep 0.1; done\n");  // keeps its name, never answers
  const auto before = std::chrono::steady_clock::now();
  auto started = RunAsAdmin("/bin/true", {}, std::chrono::milliseconds(300));
  ASSERT_TRUE(started.has_value()) << started.error().message();
  EXPECT_FALSE(started->Check().has_value());
  pollfd p{started->fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);  // not ended
  util::Error err = Answer(*started);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "pkexec gave no answer in time");
  // A wide margin over the 300 ms limit, yet far below the default of two minutes, so it shows
  // that the given limit ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
}

TEST_F(ShellTest, SpawnRunsTheArgumentVectorWithoutWaiting) {
  // The script writes to out.tmp and renames it at the end, so once out exists its content is
  // complete.
  Script("rec", "printf '%s\\n' \"$@\" > \"" + (dir_ / "out.tmp").string() + "\"\nid -u >> \"" +
                    (dir_ / "out.tmp").string() + "\"\nmv \"" + (dir_ / "out.tmp").string() + "\" \"" +
                    (dir_ / "out").string() + "\"\n");
  // A shell in between would split the first argument at its space, expand $HOME and cut at the
  // semicolon; the file must show both arguments unchanged.
  ASSERT_FALSE(Spawn({"rec", "a b", "$HOME;x"}));
  ASSERT_TRUE(util::Eventually([&] { return fs::exists(dir_ / "out"); }, std::chrono::seconds(10)));
  EXPECT_EQ(ReadFile(dir_ / "out"), "a b\n$HOME;x\n" + std::to_string(::geteuid()) + "\n");

  util::Error missing = Spawn({"no-such-program-here"});
  ASSERT_TRUE(missing);
  EXPECT_NE(missing.message().find("executable file not found"), std::string::npos);

  if (::geteuid() != 0) GTEST_SKIP() << "starting as another user needs root";
  // Without this the wait below would be satisfied at once by the file of the first start.
  fs::remove(dir_ / "out");
  ::chmod(dir_.c_str(), 0777);  // the other user writes its answer there
  ASSERT_FALSE(Spawn({"rec", "x"}, 65534));
  ASSERT_TRUE(util::Eventually([&] { return fs::exists(dir_ / "out"); }, std::chrono::seconds(10)));
  EXPECT_EQ(ReadFile(dir_ / "out"), "x\n65534\n");
}

TEST_F(ShellTest, InvokingUser) {
  struct Case {
    const char* pkexec;
    const char* sudo;
    long want;
  };
  // PKEXEC_UID wins when both hold a number, and an empty one falls through to SUDO_UID, so {"",
  // "7"} gives 7. A negative number counts as none: "-3" gives -1.
  const Case cases[] = {{"1000", "1001", 1000}, {nullptr, "1001", 1001}, {"", "7", 7},
                        {"x", nullptr, -1},     {nullptr, nullptr, -1},  {"-3", nullptr, -1}};
  for (const auto& c : cases) {
    // A null entry removes the variable, which keeps unset and empty apart as separate cases.
    c.pkexec ? ::setenv("PKEXEC_UID", c.pkexec, 1) : ::unsetenv("PKEXEC_UID");
    c.sudo ? ::setenv("SUDO_UID", c.sudo, 1) : ::unsetenv("SUDO_UID");
    EXPECT_EQ(InvokingUser(), c.want) << (c.pkexec ? c.pkexec : "-") << " " << (c.sudo ? c.sudo : "-");
  }
  ::unsetenv("PKEXEC_UID");
  ::unsetenv("SUDO_UID");
}

}  // namespace
}  // namespace kelvane::platform::shell
