#include "pkg/util/file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kelvane::util {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelvane-file-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& content, mode_t mode = 0644) {
    std::string p = (dir_ / name).string();
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    ::chmod(p.c_str(), mode);
    return p;
  }
  static std::string Read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  size_t Entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {})); }

  fs::path dir_;
};

TEST_F(FileTest, CopyReplacesTheDestinationWithContentAndMode) {
  std::string big(200 * 1024, 'x');
  big[12345] = '\0';
  const std::string src = Write("src", big, 0640);
  const std::string dst = Write("dst", "old content", 0600);
  ASSERT_FALSE(CopyFile(src, dst));
  EXPECT_EQ(Read(dst), big);
  struct stat st {};
  ASSERT_EQ(::stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(Entries(), 2u);  // no temporary file left behind
}

TEST_F(FileTest, FailedCopyKeepsTheDestinationAndLeavesNoTemporary) {
  const std::string dst = Write("dst", "old content");
  fs::create_directory(dir_ / "srcdir");
  // A folder opens but cannot be read: the copy fails midway.
  EXPECT_TRUE(CopyFile((dir_ / "srcdir").string(), dst));
  EXPECT_EQ(Read(dst), "old content");
  EXPECT_TRUE(CopyFile((dir_ / "missing").string(), dst));
  EXPECT_EQ(Read(dst), "old content");
  EXPECT_EQ(Entries(), 2u);
}

TEST_F(FileTest, CopyFileAllCreatesParents) {
  const std::string src = Write("src", "abc");
  const std::string dst = (dir_ / "a" / "b" / "c" / "dst").string();
  ASSERT_FALSE(CopyFileAll(src, dst));
  EXPECT_EQ(Read(dst), "abc");
  EXPECT_FALSE(EnsureParentDirsExist(dst));  // existing folders are fine
  // A file in the way of a folder is an error.
  EXPECT_TRUE(EnsureParentDirsExist((dir_ / "src" / "x" / "y").string()));
}

TEST_F(FileTest, SizeAndModificationTime) {
  const std::string p = Write("f", "12345");
  EXPECT_EQ(GetFileSize(p).value(), 5);
  timespec times[2] = {{1'600'000'000, 5}, {1'600'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  EXPECT_EQ(GetFileModTime(p).value().time_since_epoch(), std::chrono::nanoseconds(1'600'000'000'123'456'789));
  EXPECT_FALSE(GetFileSize((dir_ / "none").string()).has_value());
  EXPECT_FALSE(GetFileModTime((dir_ / "none").string()).has_value());
}

}  // namespace
}  // namespace kelvane::util

namespace kelvane::util {
namespace {

TEST_F(FileTest, WriteFileReplacingNeitherWidensNorFollows) {
  // A world-readable file in place keeps none of its bits.
  const std::string p = Write("kelvane.yaml", "api_key: old");
  ASSERT_EQ(::chmod(p.c_str(), 0666), 0);
  ASSERT_FALSE(WriteFileReplacing(p, "api_key: ENC[k]\n", 0640));
  EXPECT_EQ(Read(p), "api_key: ENC[k]\n");
  struct stat st {};
  ASSERT_EQ(::lstat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // A link in place is replaced; its target is left alone.
  const std::string target = Write("elsewhere", "untouched");
  const std::string link = (dir_ / "spanhub.conf").string();
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ASSERT_FALSE(WriteFileReplacing(link, "[trace.sampler]\n", 0640));
  EXPECT_EQ(Read(target), "untouched");
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // A missing folder is an error and leaves nothing behind.
  EXPECT_TRUE(WriteFileReplacing((dir_ / "none" / "f").string(), "x", 0640));
  EXPECT_EQ(Entries(), 3u);
}

}  // namespace
}  // namespace kelvane::util
