#include "pkg/util/filesystem/filesystem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace kelvane::filesystem {
namespace {

class FilesystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/filesystem-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  mode_t Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  std::string dir_;
};

TEST_F(FilesystemTest, UsageOfAVolume) {
  Disk disk;
  auto u = disk.GetUsage(dir_);
  ASSERT_TRUE(u.has_value()) << u.error().message();
  EXPECT_GT(u->Total, 0u);
  EXPECT_LE(u->Available, u->Total);

  auto missing = disk.GetUsage(dir_ + "/missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "statvfs " + dir_ + "/missing: No such file or directory");
  EXPECT_EQ(disk.GetUsage(std::string("a\0b", 3)).error().message(), "invalid argument");
}

TEST_F(FilesystemTest, RestrictLeavesOnlyTheOwner) {
  auto perm = NewPermission();
  ASSERT_TRUE(perm.has_value());
  EXPECT_EQ(perm->current_user(), ::geteuid());

  const std::string folder = dir_ + "/retry";
  const std::string file = dir_ + "/data.bin";
  const std::string tool = dir_ + "/tool.sh";
  ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
  std::ofstream(file) << "x";
  std::ofstream(tool) << "#!/bin/sh\n";
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);

  struct Case {
    std::string path;
    mode_t want;
  };
  for (const auto& c : {Case{folder, 0700}, Case{file, 0600}, Case{tool, 0700}}) {
    EXPECT_FALSE(perm->RestrictAccessToUser(c.path)) << c.path;
    EXPECT_EQ(Mode(c.path), c.want) << c.path;
  }
  // A file the owner could not even read is handled too.
  ASSERT_EQ(::chmod(file.c_str(), 0044), 0);
  EXPECT_FALSE(perm->RestrictAccessToUser(file));
  EXPECT_EQ(Mode(file), 0600u);
}

TEST_F(FilesystemTest, RestrictRefusesLinksAndMissingPaths) {
  auto perm = NewPermission();
  const std::string target = dir_ + "/target";
  const std::string link = dir_ + "/link";
  std::ofstream(target) << "x";
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

  EXPECT_EQ(perm->RestrictAccessToUser(link).message(), "restrict access " + link + ": is a symbolic link");
  EXPECT_EQ(Mode(target), 0644u);  // the link's target is left alone
  EXPECT_EQ(perm->RestrictAccessToUser(dir_ + "/missing").message(),
            "open " + dir_ + "/missing: No such file or directory");
}

}  // namespace
}  // namespace kelvane::filesystem
