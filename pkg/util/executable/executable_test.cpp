/*
 * Checks the folder and command lookups against real files, links and a changed PATH. Each test
 * gets its own temporary folder from SetUp, and TearDown undoes the process-wide changes, the
 * program path override and PATH, before deleting that folder.
 */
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
    // Folder returns resolved paths, so the expected prefix must be resolved too, or the
    // comparisons fail where /tmp is itself a link.
    dir_ = std::filesystem::canonical(tmpl).string();
    const char* p = std::getenv("PATH");
    savedPath_ = p ? p : "";
  }
  void TearDown() override {
    SetProgramPathForTest("");
    ::setenv("PATH", savedPath_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  void MakeFile(const std::string& path, mode_t mode) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    // A new stream-created file has no execute bits and is subject to the umask; chmod sets the
    // exact mode the test asks for.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  std::string dir_, savedPath_;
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
  MakeFile(dir_ + "/bin/agent", 0755);
  ASSERT_EQ(::symlink((dir_ + "/bin/agent").c_str(), (dir_ + "/agent-link").c_str()), 0);
  // symlink does not need its target to exist, which gives a link that canonical cannot resolve.
  ASSERT_EQ(::symlink((dir_ + "/nowhere/agent").c_str(), (dir_ + "/dangling").c_str()), 0);

  SetProgramPathForTest(dir_ + "//./agent-link");
  EXPECT_EQ(Folder().value_or("error"), dir_ + "/bin");
  EXPECT_EQ(FolderAllowSymlinkFailure().value_or("error"), dir_ + "/bin");

  SetProgramPathForTest(dir_ + "/dangling");
  EXPECT_FALSE(Folder().has_value());
  // The result is the folder holding the link itself, not the "nowhere" folder it points to.
  EXPECT_EQ(FolderAllowSymlinkFailure().value_or("error"), dir_);
}

TEST_F(ExecutableTest, ResolvePathFollowsTheSearchPath) {
  MakeFile(dir_ + "/a/tool", 0644);  // not executable: skipped
  MakeFile(dir_ + "/b/tool", 0755);
  // A second usable match, later on PATH, shows that the earlier folder wins.
  MakeFile(dir_ + "/c/tool", 0755);
  ::setenv("PATH", (dir_ + "/a:" + dir_ + "/b:" + dir_ + "/c").c_str(), 1);

  EXPECT_EQ(ResolvePath("tool").value_or("error"), dir_ + "/b/tool");
  EXPECT_EQ(ResolvePath(dir_ + "/c/tool").value_or("error"), dir_ + "/c/tool");
  EXPECT_EQ(ResolvePath("missing").error().message(), "exec: \"missing\": executable file not found in $PATH");
  EXPECT_EQ(ResolvePath("").error().message(), "exec: \"\": executable file not found in $PATH");
  // The same file that the PATH search skips silently gives its reason when named with a
  // separator.
  EXPECT_EQ(ResolvePath(dir_ + "/a/tool").error().message(), "exec: \"" + dir_ + "/a/tool\": permission denied");

  // A relative name with a separator is made absolute against the current folder.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  auto rel = ResolvePath("./b/tool");
  // Restored before the check because the current folder belongs to the whole process, and
  // TearDown deletes dir_.
  std::filesystem::current_path(cwd);
  EXPECT_EQ(rel.value_or("error"), dir_ + "/b/tool");
}

}  // namespace
}  // namespace kelvane::executable
