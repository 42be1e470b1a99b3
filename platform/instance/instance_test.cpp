#include "platform/instance/instance.h"

#include <sys/stat.h>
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
  auto second = Guard::TakeIn(dir_, "lumora", 200ms);
  EXPECT_EQ(second.state(), Guard::State::Busy);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 200ms);

  { Guard gone = std::move(first); }
  auto third = Guard::TakeIn(dir_, "lumora", 0ms);
  EXPECT_EQ(third.state(), Guard::State::Held);
}

// What makes a guard unusable: ignored with the reason, never Busy.
TEST_F(GuardTest, GuardsOthersCouldHoldAreIgnored) {
  struct Case {
    const char* what;
    std::function<void(const std::string& dir)> arrange;
    const char* reason;
  };
  const std::vector<Case> cases{
      {"world-writable folder", [](const std::string& d) { ::chmod(d.c_str(), 0777); }, "may be written by others"},
      {"group-writable folder", [](const std::string& d) { ::chmod(d.c_str(), 0770); }, "may be written by others"},
      {"lock file is a link",
       [](const std::string& d) {
         std::ofstream(d + "/target");
         fs::create_symlink(d + "/target", d + "/lumora.lock");
       },
       "open"},
      {"lock file writable by others",
       [](const std::string& d) {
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
    if (std::string(c.what) == "another user's lock file" && ::geteuid() != 0) continue;  // needs chown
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
  const std::string link = dir_ + "-link";
  fs::create_symlink(dir_, link);
  auto g = Guard::TakeIn(link, "lumora", 0ms);
  EXPECT_EQ(g.state(), Guard::State::Unguarded);
  EXPECT_NE(g.reason().message().find("is a link"), std::string::npos) << g.reason().message();
  fs::remove(link);
}

}  // namespace
}  // namespace kelvane::platform::instance
