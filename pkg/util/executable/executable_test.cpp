#include "pkg/util/executable/executable.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kelvane::executable {
namespace {

class ExecutableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/executable-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = std::filesystem::canonical(tmpl).string();
    const char* p = std::getenv("PATH");
    saved_path = p ? p : "";
  }
  void TearDown() override {
    SetProgramPathForTest("");
    ::setenv("PATH", saved_path.c_str(), 1);
    std::filesystem::remove_all(dir);
  }
  void MakeFile(const std::string& path, mode_t mode) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  std::string dir, saved_path;
};

TEST_F(ExecutableTest, FolderOfTheRunningProgram) {
  auto folder = Folder();
  ASSERT_TRUE(folder.has_value()) << folder.error().message();
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf));
  ASSERT_GT(n, 0);
  EXPECT_EQ(*folder, std::filesystem::path(std::string(buf, n)).parent_path().string());
}

TEST_F(ExecutableTest, LinksResolvedOrTolerated) {
  MakeFile(dir + "/bin/agent", 0755);
  ASSERT_EQ(::symlink((dir + "/bin/agent").c_str(), (dir + "/agent-link").c_str()), 0);
  ASSERT_EQ(::symlink((dir + "/nowhere/agent").c_str(), (dir + "/dangling").c_str()), 0);

  SetProgramPathForTest(dir + "//./agent-link");
  EXPECT_EQ(Folder().value_or("error"), dir + "/bin");
  EXPECT_EQ(FolderAllowSymlinkFailure().value_or("error"), dir + "/bin");

  SetProgramPathForTest(dir + "/dangling");
  EXPECT_FALSE(Folder().has_value());
  EXPECT_EQ(FolderAllowSymlinkFailure().value_or("error"), dir);
}

TEST_F(ExecutableTest, ResolvePathFollowsTheSearchPath) {
  MakeFile(dir + "/a/tool", 0644);  // not executable: skipped
  MakeFile(dir + "/b/tool", 0755);
  MakeFile(dir + "/c/tool", 0755);
  ::setenv("PATH", (dir + "/a:" + dir + "/b:" + dir + "/c").c_str(), 1);

  EXPECT_EQ(ResolvePath("tool").value_or("error"), dir + "/b/tool");
  EXPECT_EQ(ResolvePath(dir + "/c/tool").value_or("error"), dir + "/c/tool");
  EXPECT_EQ(ResolvePath("missing").error().message(), "exec: \"missing\": executable file not found in $PATH");
  EXPECT_EQ(ResolvePath("").error().message(), "exec: \"\": executable file not found in $PATH");
  EXPECT_EQ(ResolvePath(dir + "/a/tool").error().message(), "exec: \"" + dir + "/a/tool\": permission denied");

  // A relative name with a separator is made absolute against the current folder.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  auto rel = ResolvePath("./b/tool");
  std::filesystem::current_path(cwd);
  EXPECT_EQ(rel.value_or("error"), dir + "/b/tool");
}

}  // namespace
}  // namespace kelvane::executable
