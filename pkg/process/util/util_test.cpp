#include "pkg/process/util/util.h"
#include "pkg/process/util/containers.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace kelvane::process::util {
namespace {

TEST(ReadLinesTest, LinesWithoutEndsAndMissingFile) {
  const auto path = std::filesystem::temp_directory_path() / ("readlines-" + std::to_string(::getpid()));
  {
    std::ofstream(path) << "a\r\nb\n\nc";
  }
  auto lines = ReadLines(path.string());
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, (std::vector<std::string>{"a", "b", "", "c"}));
  std::filesystem::remove(path);
  EXPECT_FALSE(ReadLines(path.string()));
}

TEST(StringInSliceTest, ExactMatch) {
  const std::vector<std::string> list{"process", "rtprocess"};
  EXPECT_TRUE(StringInSlice("process", list));
  EXPECT_FALSE(StringInSlice("Process", list));
  EXPECT_FALSE(StringInSlice("proc", list));
}

TEST(GetEnvTest, EmptyFallsBack) {
  ::setenv("PROCESS_UTIL_TEST", "", 1);
  EXPECT_EQ(GetEnv("PROCESS_UTIL_TEST", "x"), "x");
  ::setenv("PROCESS_UTIL_TEST", "v", 1);
  EXPECT_EQ(GetEnv("PROCESS_UTIL_TEST", "x"), "v");
  ::unsetenv("PROCESS_UTIL_TEST");
}

TEST(GetDockerSocketPathTest, MissingSocketIsAnError) {
  ::setenv("DOCKER_HOST", "unix:///nonexistent/docker.sock", 1);
  EXPECT_FALSE(GetDockerSocketPath());
  ::unsetenv("DOCKER_HOST");
}

}  // namespace
}  // namespace kelvane::process::util

namespace kelvane::process::util {
namespace {

TEST(GetContainers, NoCollectorInTheCatalog) {
  // This program's catalog holds no source that works on this host.
  auto list = GetContainers();
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().message(), "permanent failure in detector: No collector available");
}

}  // namespace
}  // namespace kelvane::process::util
