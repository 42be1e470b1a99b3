/*
 * Checks the security calls against the real process user and a real temporary file. The file
 * tests change the mode bits or the request and compare the resulting descriptor, following the
 * path from GetNamedSecurityInfo through GetAclInformation to GetAce. The last test feeds the two
 * list calls bad arguments without touching a file.
 */
#include "pkg/util/winutil/security.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace kelvane::winutil {
namespace {

TEST(ElevationTest, NoErrorAndFollowsEffectiveUser) {
  auto e = IsProcessElevated();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(*e, ::geteuid() == 0);
}

// The expected text ends in the effective user number, so user 1000 gives S-1-22-1-1000.
TEST(SidFromUserTest, IsTheProcessUser) {
  auto sid = GetSidFromUser();
  ASSERT_TRUE(sid.has_value()) << sid.error().message();
  EXPECT_EQ(sid->String(), "S-1-22-1-" + std::to_string(::geteuid()));
}

class NamedSecurityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X letters in place.
    char tmpl[] = "/tmp/kelvane-winsec-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    file_ = dir_ + "/secret-cmd";
    int fd = ::open(file_.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_, file_;
};

// What the secrets backend does with a command file: read its access
// list, its size information and each entry.
TEST_F(NamedSecurityTest, AccessListFollowsModeBits) {
  // The file is created by this process, so its owner entry is expected to carry the effective
  // user.
  const uint32_t me = ::geteuid(), grp = ::getegid();
  struct Case {
    mode_t mode;
    std::vector<std::pair<Sid, uint32_t>> want;
  } cases[] = {
      {0700, {{Sid::User(me), FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE}}},
      {0500, {{Sid::User(me), FILE_GENERIC_READ | FILE_GENERIC_EXECUTE}}},
      {0710, {{Sid::User(me), FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE},
              {Sid::Group(grp), FILE_GENERIC_EXECUTE}}},
      {0402, {{Sid::User(me), FILE_GENERIC_READ}, {Sid::Everyone(), FILE_GENERIC_WRITE}}},
      {0000, {}},
  };
  // Classes without any bit get no entry, so positions shift: mode 0402 yields the owner at 0 and
  // Everyone at 1, with no group between them. Mode 0000 yields a list that is present but empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.mode);
    // chmod sets the bits exactly, whereas the mode given to open is reduced by the umask.
    ASSERT_EQ(::chmod(file_.c_str(), c.mode), 0);
    auto sd = GetNamedSecurityInfo(file_, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION);
    ASSERT_TRUE(sd.has_value()) << sd.error().message();
    EXPECT_FALSE(sd->Owner.has_value());
    EXPECT_FALSE(sd->Group.has_value());
    ASSERT_TRUE(sd->Dacl.has_value());

    AclSizeInformation info;
    // An error object tests true when it holds an error, so ASSERT_FALSE here means the call
    // succeeded.
    ASSERT_FALSE(GetAclInformation(&*sd->Dacl, &info, AclSizeInformationClass));
    ASSERT_EQ(info.AceCount, c.want.size());
    // Starts at the 8 bytes of the list itself; adding every entry's size must reproduce
    // AclBytesInUse.
    uint32_t bytes = 8;
    for (uint32_t i = 0; i < info.AceCount; ++i) {
      AccessAllowedAce ace;
      ASSERT_FALSE(GetAce(&*sd->Dacl, i, &ace));
      EXPECT_EQ(ace.AceType, ACCESS_ALLOWED_ACE_TYPE);
      EXPECT_EQ(ace.SidStart, c.want[i].first);
      EXPECT_EQ(ace.AccessMask, c.want[i].second);
      EXPECT_EQ(ace.AceSize, 8 + ace.SidStart.Length());
      bytes += ace.AceSize;
    }
    EXPECT_EQ(info.AclBytesInUse, bytes);
    // Valid positions end at AceCount - 1, so AceCount itself must be refused, also for the empty
    // list, where that is 0.
    AccessAllowedAce past;
    EXPECT_TRUE(GetAce(&*sd->Dacl, info.AceCount, &past));
  }
}

TEST_F(NamedSecurityTest, OwnerAndGroupOnRequest) {
  auto sd = GetNamedSecurityInfo(file_, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION);
  ASSERT_TRUE(sd.has_value());
  EXPECT_EQ(sd->Owner, Sid::User(::geteuid()));
  EXPECT_EQ(sd->Group, Sid::Group(::getegid()));
  EXPECT_FALSE(sd->Dacl.has_value());
}

TEST_F(NamedSecurityTest, Errors) {
  using namespace std::string_literals;
  // The object is a std::string so that it can hold a NUL. The s suffix on the literal keeps the
  // characters after the NUL, which a plain C string would lose.
  struct Case {
    const char* name;
    std::string object;
    int32_t type;
    const char* want;
  } cases[] = {
      {"missing file", dir_ + "/none", SE_FILE_OBJECT, "No such file or directory"},
      {"NUL in the name", file_ + "\0.txt"s, SE_FILE_OBJECT, "NUL character"},
      {"not a file object", file_, 4, "unsupported security object type 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sd = GetNamedSecurityInfo(c.object, c.type, DACL_SECURITY_INFORMATION);
    ASSERT_FALSE(sd.has_value());
    EXPECT_NE(sd.error().message().find(c.want), std::string::npos) << sd.error().message();
  }
}

// Mode 0755 grants something to owner, group and everyone, so there are three entries: position 2
// is Everyone, and 3 is past the end.
TEST(AclCallsTest, BadArgumentsAreErrors) {
  Acl acl = AclFromRights(platform::security::RightsFromMode(1, 2, 0755));
  AclSizeInformation info;
  AccessAllowedAce ace;
  EXPECT_TRUE(GetAclInformation(nullptr, &info, AclSizeInformationClass));
  EXPECT_TRUE(GetAclInformation(&acl, nullptr, AclSizeInformationClass));
  EXPECT_TRUE(GetAclInformation(&acl, &info, AclRevisionInformation));
  EXPECT_TRUE(GetAce(nullptr, 0, &ace));
  EXPECT_TRUE(GetAce(&acl, 0, nullptr));
  // Success is success whatever errno held before the call.
  errno = EACCES;
  EXPECT_FALSE(GetAce(&acl, 2, &ace));
  EXPECT_EQ(ace.SidStart, Sid::Everyone());
  EXPECT_EQ(GetAce(&acl, 3, &ace).message(), "The parameter is incorrect.");
}

}  // namespace
}  // namespace kelvane::winutil
