#include "pkg/pidfile/pidfile.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace kelvane::pidfile {
namespace {

namespace fs = std::filesystem;

class PidfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelvane-pidfile-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void Write(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
  }

  // The ID of a process that has ended and been reaped.
  static long EndedPid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
  }

  fs::path dir_;
};

TEST_F(PidfileTest, WritesTheIdWithoutLineEndAndCreatesFolders) {
  const fs::path p = dir_ / "a" / "b" / "agent.pid";
  ASSERT_FALSE(WritePID(p.string()));
  EXPECT_EQ(Read(p), std::to_string(::getpid()));
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST_F(PidfileTest, RunningProcessInFileRefusesTheWrite) {
  const fs::path p = dir_ / "agent.pid";
  // Our own ID between blanks and a line end names a running process.
  const std::string content = "  " + std::to_string(::getpid()) + " \n";
  Write(p, content);
  util::Error err = WritePIDFor(p.string(), 4242, "/opt/kelvane/bin/agent");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Pidfile already exists, please check /opt/kelvane/bin/agent isn't running or remove " +
                               p.string());
  EXPECT_EQ(Read(p), content) << "nothing is written";
}

TEST_F(PidfileTest, StaleOrUnusableFilesAreOverwritten) {
  const fs::path p = dir_ / "agent.pid";
  const std::string cases[] = {std::to_string(EndedPid()), "not a number", "", "12abc", "-1", "99999999999999999999"};
  for (const auto& old : cases) {
    Write(p, old);
    ASSERT_FALSE(WritePIDFor(p.string(), 777, "agent")) << old;
    EXPECT_EQ(Read(p), "777") << old;
  }
}

TEST_F(PidfileTest, FolderThatCannotBeCreatedIsAnError) {
  const fs::path blocker = dir_ / "file";
  Write(blocker, "x");
  EXPECT_TRUE(WritePIDFor((blocker / "agent.pid").string(), 1, "agent"));
}

TEST_F(PidfileTest, RemoveTakesOnlyAFileThatHoldsThisProcess) {
  const std::string me = std::to_string(::getpid());
  struct Case {
    std::string content;
    bool removed;
  } cases[] = {
      {me, true},
      {" " + me + "\n", true},
      {std::to_string(::getpid() + 1), false},  // another agent's, written since
      {me + "0", false},
      {"", false},
      {"agent", false},
  };
  const fs::path p = dir_ / "agent.pid";
  for (const auto& c : cases) {
    Write(p, c.content);
    EXPECT_EQ(RemovePID(p.string()), c.removed) << '"' << c.content << '"';
    EXPECT_EQ(fs::exists(p), !c.removed) << '"' << c.content << '"';
    if (fs::exists(p)) {
      EXPECT_EQ(Read(p), c.content) << "left as it was";
    }
  }
  EXPECT_FALSE(RemovePID((dir_ / "missing.pid").string()));
  EXPECT_FALSE(RemovePID(""));
}

TEST(IsProcess, TellsRunningFromEndedAndZombie) {
  EXPECT_TRUE(isProcess(::getpid()));
  EXPECT_FALSE(isProcess(0));
  EXPECT_FALSE(isProcess(-5));
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  // Wait until the child has exited without reaping it.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, zombie, &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(isProcess(zombie)) << "a zombie has ended";
  ::waitpid(zombie, nullptr, 0);
  EXPECT_FALSE(isProcess(zombie));
}

}  // namespace
}  // namespace kelvane::pidfile
