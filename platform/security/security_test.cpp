#include "platform/security/security.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace kelvane::platform::security {
namespace {

TEST(SidTest, TextRoundTrip) {
  for (Sid s : {Sid::User(0), Sid::User(1000), Sid::User(4294967295u), Sid::Group(100), Sid::Everyone()}) {
    auto back = ParseSid(s.String());
    ASSERT_TRUE(back.has_value()) << s.String();
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(Sid::User(1000).String(), "S-1-22-1-1000");
  EXPECT_EQ(Sid::Group(7).String(), "S-1-22-2-7");
  EXPECT_EQ(Sid::Everyone().String(), "S-1-1-0");
}

TEST(SidTest, BadTextIsRefused) {
  for (std::string_view bad : {"", "S-1-5-18", "S-1-22-1-", "S-1-22-1-12x", "S-1-22-2--1", "S-1-22-1-99999999999",
                               "s-1-22-1-5", "S-1-22-1-5 "}) {
    auto r = ParseSid(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_NE(r.error().message().find("invalid security identifier"), std::string::npos);
  }
}

TEST(RightsTest, EntriesFollowModeBits) {
  struct Case {
    uint32_t mode;
    std::vector<Entry> want;
  } cases[] = {
      {0700, {{Sid::User(5), 7}}},
      {0750, {{Sid::User(5), 7}, {Sid::Group(6), 5}}},
      {0604, {{Sid::User(5), 6}, {Sid::Everyone(), 4}}},
      {0002, {{Sid::Everyone(), kRightWrite}}},
      {0, {}},
      {0104755, {{Sid::User(5), 7}, {Sid::Group(6), 5}, {Sid::Everyone(), 5}}},
  };
  for (const auto& c : cases) {
    FileRights r = RightsFromMode(5, 6, c.mode);
    EXPECT_EQ(r.entries, c.want) << std::oct << c.mode;
    EXPECT_EQ(r.owner, Sid::User(5));
    EXPECT_EQ(r.group, Sid::Group(6));
    EXPECT_EQ(r.mode, c.mode & 07777);
  }
}

class FileRightsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelvane-sec-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    file_ = dir_ + "/cmd";
    int fd = ::open(file_.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_EQ(::chmod(file_.c_str(), 0751), 0);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_, file_;
};

TEST_F(FileRightsTest, ByPathAndByDescriptorAgree) {
  auto by_path = GetFileRights(file_);
  ASSERT_TRUE(by_path.has_value()) << by_path.error().message();
  EXPECT_EQ(by_path->owner, CurrentUser());
  EXPECT_EQ(by_path->mode, 0751u);
  EXPECT_EQ(by_path->group, Sid::Group(static_cast<uint32_t>(::getegid())));
  int fd = ::open(file_.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto by_fd = GetFileRightsOfFd(fd);
  ::close(fd);
  ASSERT_TRUE(by_fd.has_value());
  EXPECT_EQ(by_fd->entries, by_path->entries);
}

TEST_F(FileRightsTest, Errors) {
  auto missing = GetFileRights(dir_ + "/none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message().find("No such file or directory"), std::string::npos);

  using namespace std::string_literals;
  auto nul = GetFileRights(file_ + "\0x"s);
  ASSERT_FALSE(nul.has_value());
  EXPECT_NE(nul.error().message().find("NUL character"), std::string::npos);

  EXPECT_FALSE(GetFileRightsOfFd(-1).has_value());
}

TEST(ElevationTest, FollowsEffectiveUser) {
  EXPECT_EQ(IsElevated(), ::geteuid() == 0);
  EXPECT_EQ(CurrentUser(), Sid::User(static_cast<uint32_t>(::geteuid())));
}

}  // namespace
}  // namespace kelvane::platform::security
