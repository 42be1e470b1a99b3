/*
 * Exercises the guard on real folders and files under /tmp. The fixture gives each of its tests a
 * private folder, and the table-driven tests rebuild that folder for every case, spoil one thing
 * in it and compare the state and part of the reason. Whatever needs chown or another user's
 * rights runs only as root and is skipped otherwise. One test forks a child that drops to the
 * other user, to show that the lock is seen across processes.
 */
#include "platform/instance/instance.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace kelvane::platform::instance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelvane-guard-XXXXXX";
    // mkdtemp writes the chosen name into tmpl, which is why it is an array and not a literal's
    // pointer. The folder is made with mode 0700 and so passes the folder check.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(GuardTest, SecondTakerIsBusyAfterTheGraceAndTheFirstReleaseFreesIt) {
  auto first = Guard::TakeIn(dir_, "lumora", 0ms);
  ASSERT_EQ(first.state(), Guard::State::Held) << first.reason().message();
  struct stat st{};
  ASSERT_EQ(::stat(first.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto before = std::chrono::steady_clock::now();
  // One process is enough here: flock belongs to the open file description, and each TakeIn opens
  // the file anew, so the two guards compete like strangers.
  auto second = Guard::TakeIn(dir_, "lumora", 200ms);
  EXPECT_EQ(second.state(), Guard::State::Busy);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 200ms);

  { Guard gone = std::move(first); }
  // No grace: the lock has to be free as soon as the moved-to guard above is destroyed, which also
  // shows that the move carried the descriptor along.
  auto third = Guard::TakeIn(dir_, "lumora", 0ms);
  EXPECT_EQ(third.state(), Guard::State::Held);
}

// What makes a guard unusable: ignored with the reason, never Busy.
TEST_F(GuardTest, GuardsOthersCouldHoldAreIgnored) {
  struct Case {
    const char* what;
    std::function<void(const std::string& dir)> arrange;
    // A piece of the expected message. "open" stands for the failing system call, whose error text
    // is left out of the comparison.
    const char* reason;
  };
  const std::vector<Case> cases{
      {"world-writable folder", [](const std::string& d) { ::chmod(d.c_str(), 0777); }, "may be written by others"},
      {"group-writable folder", [](const std::string& d) { ::chmod(d.c_str(), 0770); }, "may be written by others"},
      {"lock file is a link",
       [](const std::string& d) {
         // The target exists, so the open fails because of the link and not because of a dangling
         // name.
         std::ofstream(d + "/target");
         fs::create_symlink(d + "/target", d + "/lumora.lock");
       },
       "open"},
      {"lock file writable by others",
       [](const std::string& d) {
         // Created first and then changed with chmod, because the umask would take write bits away
         // at creation.
         std::ofstream(d + "/lumora.lock");
         ::chmod((d + "/lumora.lock").c_str(), 0666);
       },
       "may be written by others"},
      {"lock file is a folder", [](const std::string& d) { fs::create_directory(d + "/lumora.lock"); }, "open"},
      {"another user's lock file",
       [](const std::string& d) {
         std::ofstream(d + "/lumora.lock");
         if (::geteuid() == 0) (void)::chown((d + "/lumora.lock").c_str(), 65534, 65534);
       },
       "belongs to user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A plain continue, since GTEST_SKIP would leave the whole test and drop the other cases.
    if (std::string(c.what) == "another user's lock file" && ::geteuid() != 0) continue;  // needs chown
    // Each case changes modes or leaves a lock file behind, so the folder is made afresh. The
    // chmod is needed because create_directory follows the umask.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    ::chmod(dir_.c_str(), 0700);
    c.arrange(dir_);
    auto g = Guard::TakeIn(dir_, "lumora", 100ms);
    EXPECT_EQ(g.state(), Guard::State::Unguarded);
    EXPECT_NE(g.reason().message().find(c.reason), std::string::npos) << g.reason().message();
  }
}

TEST_F(GuardTest, FolderThatIsALinkIsIgnored) {
  // The link lies beside dir_, not inside it, so TearDown does not reach it and the test removes
  // it itself.
  const std::string link = dir_ + "-link";
  fs::create_symlink(dir_, link);
  auto g = Guard::TakeIn(link, "lumora", 0ms);
  EXPECT_EQ(g.state(), Guard::State::Unguarded);
  EXPECT_NE(g.reason().message().find("is a link"), std::string::npos) << g.reason().message();
  fs::remove(link);
}

// With full rights, acting for user 65534 (the tray's elevated copy): that
// user's folder and file, or no guard at all.
TEST_F(GuardTest, TheGuardOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting for another user needs root";
  constexpr uid_t kUser = 65534;
  struct Case {
    const char* what;
    std::function<void(const std::string& dir)> arrange;
    const char* reason;  // "" when held
  };
  const std::vector<Case> cases{
      {"the user's folder", [](const std::string&) {}, ""},
      {"the user's folder with the user's lock file",
       [](const std::string& d) {
         std::ofstream(d + "/lumora.lock");
         (void)::chown((d + "/lumora.lock").c_str(), kUser, kUser);
         ::chmod((d + "/lumora.lock").c_str(), 0600);
       },
       ""},
      {"root's folder", [](const std::string& d) { (void)::chown(d.c_str(), 0, 0); }, "belongs to user 0, not to user 65534"},
      {"group-writable folder", [](const std::string& d) { ::chmod(d.c_str(), 0770); }, "may be written by others"},
      // Opened with the user's rights: root's file is out of reach.
      {"root's lock file",
       [](const std::string& d) {
         // Opened with root's own rights this would succeed and fail later with "belongs to user";
         // the expected text proves that the open ran as the user.
         std::ofstream(d + "/lumora.lock");
         ::chmod((d + "/lumora.lock").c_str(), 0600);
       },
       "Permission denied"},
      {"root's lock file the user may read",
       [](const std::string& d) {
         // Mode 0644 lets the user read, but the guard opens for reading and writing, so it is
         // refused all the same.
         std::ofstream(d + "/lumora.lock");
         ::chmod((d + "/lumora.lock").c_str(), 0644);
       },
       "Permission denied"},
      {"lock file is a link",
       [](const std::string& d) { fs::create_symlink("/etc/hostname", d + "/lumora.lock"); }, "open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    ::chmod(dir_.c_str(), 0700);
    // Done before arrange, so that a case can hand the folder back to root.
    ASSERT_EQ(::chown(dir_.c_str(), kUser, kUser), 0);
    c.arrange(dir_);
    auto g = Guard::TakeIn(dir_, "lumora", 0ms, kUser);
    if (*c.reason != '\0') {
      EXPECT_EQ(g.state(), Guard::State::Unguarded);
      EXPECT_NE(g.reason().message().find(c.reason), std::string::npos) << g.reason().message();
      continue;
    }
    ASSERT_EQ(g.state(), Guard::State::Held) << g.reason().message();
    struct stat st{};
    ASSERT_EQ(::lstat(g.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The user's own later copy finds it held.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The group goes first: after setuid the process may no longer change it. The child leaves
      // through _exit, so the fixture's TearDown does not delete the folder under the parent.
      if (::setgid(kUser) != 0 || ::setuid(kUser) != 0) ::_exit(3);
      auto mine = Guard::TakeIn(dir_, "lumora", 0ms);
      ::_exit(mine.state() == Guard::State::Busy ? 0 : mine.state() == Guard::State::Held ? 1 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Exit code 0 means Busy, 1 Held, 2 Unguarded and 3 that the child could not change user.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // Our own file-system rights are back.
  EXPECT_EQ(Guard::TakeIn(dir_, "other", 0ms).state(), Guard::State::Unguarded);  // the folder is 65534's
  // A new folder belongs to root again, so the owner of the lock file made in it shows which
  // file-system user is in force.
  fs::remove_all(dir_);
  fs::create_directory(dir_);
  ::chmod(dir_.c_str(), 0700);
  auto own = Guard::TakeIn(dir_, "lumora", 0ms);
  ASSERT_EQ(own.state(), Guard::State::Held) << own.reason().message();
  struct stat st{};
  ASSERT_EQ(::lstat(own.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

// Without $XDG_RUNTIME_DIR the user's folder is /tmp/kelvane-<uid>, made as
// that user.
TEST(RuntimeDirTest, AnotherUsersFolderIsMadeAsThatUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting for another user needs root";
  constexpr uid_t kUser = 2;  // "bin": a user with no folder of ours
  const std::string dir = "/tmp/kelvane-" + std::to_string(kUser);
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  // Copied, because the pointer from getenv may not outlive unsetenv; afterwards xdg serves only
  // as a null test.
  const std::string saved = xdg != nullptr ? xdg : "";
  ::unsetenv("XDG_RUNTIME_DIR");
  const bool existed = fs::exists(dir);
  auto got = RuntimeDirOf(kUser);
  // Put back before the first assertion, since a failing ASSERT returns from the test at once.
  if (xdg != nullptr) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, dir);
  struct stat st{};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Only a folder this test made is removed.
  if (!existed) fs::remove(dir);
}

}  // namespace
}  // namespace kelvane::platform::instance
