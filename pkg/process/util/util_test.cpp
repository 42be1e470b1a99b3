/*
 * Exercises the helpers on temporary files and environment variables, then the container functions
 * on lists built by hand. File names carry the process ID, which keeps parallel runs apart, and
 * the variables are unset after use because the environment belongs to the whole test process.
 * Nothing here calls SetContainerSources, so the last test meets the source that GetContainers
 * creates itself.
 */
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
    // The unnamed stream is destroyed at the end of the statement, which flushes the text before
    // ReadLines opens the file.
    std::ofstream(path) << "a\r\nb\n\nc";
  }
  auto lines = ReadLines(path.string());
  ASSERT_TRUE(lines);
  // The blank line stays as an empty entry, and the last line counts although no line feed follows
  // it.
  EXPECT_EQ(*lines, (std::vector<std::string>{"a", "b", "", "c"}));
  std::filesystem::remove(path);
  EXPECT_FALSE(ReadLines(path.string()));
}

TEST(StringInSliceTest, ExactMatch) {
  const std::vector<std::string> list{"process", "rtprocess"};
  EXPECT_TRUE(StringInSlice("process", list));
  EXPECT_FALSE(StringInSlice("Process", list));
  // A prefix of an entry is not a match.
  EXPECT_FALSE(StringInSlice("proc", list));
}

TEST(GetEnvTest, EmptyFallsBack) {
  ::setenv("PROCESS_UTIL_TEST", "", 1);
  // The variable exists here but is empty, which counts as unset.
  EXPECT_EQ(GetEnv("PROCESS_UTIL_TEST", "x"), "x");
  ::setenv("PROCESS_UTIL_TEST", "v", 1);
  EXPECT_EQ(GetEnv("PROCESS_UTIL_TEST", "x"), "v");
  ::unsetenv("PROCESS_UTIL_TEST");
}

TEST(GetEnvTest, PathParts) {
  ::setenv("PROCESS_UTIL_TEST", "/host//proc/", 1);
  EXPECT_EQ(GetEnv("PROCESS_UTIL_TEST", "/proc", {"docker.sock"}), "/host/proc/docker.sock");
  // With several parts nothing is cleaned: the value's trailing slash and the added one both stay,
  // hence the double slash before 1.
  EXPECT_EQ(GetEnv("PROCESS_UTIL_TEST", "/proc", {"1", "cgroup"}), "/host//proc//1/cgroup");
  ::unsetenv("PROCESS_UTIL_TEST");
  // The variable is unset, so the fallback gives /var/run/../run/docker.sock, where ".." cancels
  // the first "run".
  EXPECT_EQ(GetEnv("PROCESS_UTIL_TEST", "/var/run", {"../run/docker.sock"}), "/var/run/docker.sock");
}

// The socket comes from DOCKER_SOCKET_PATH; DOCKER_HOST plays no part.
TEST(GetDockerSocketPathTest, FromItsVariable) {
  // An ordinary empty file will do, since the lookup only checks that the path exists.
  const auto sock = std::filesystem::temp_directory_path() / ("sockpath-" + std::to_string(::getpid()));
  { std::ofstream(sock) << ""; }
  ::setenv("DOCKER_SOCKET_PATH", sock.c_str(), 1);
  ::setenv("DOCKER_HOST", "unix:///nonexistent/docker.sock", 1);
  EXPECT_EQ(GetDockerSocketPath().value_or(""), sock.string());
  ::setenv("DOCKER_SOCKET_PATH", "/nonexistent/docker.sock", 1);
  ::unsetenv("DOCKER_HOST");
  auto missing = GetDockerSocketPath();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "docker not available");
  ::unsetenv("DOCKER_SOCKET_PATH");
  std::filesystem::remove(sock);
}

TEST(ContainersTest, RateInputsAndDedupe) {
  // The two interfaces send `sent` and twice `sent` bytes, so the sum is three times the argument:
  // 5 gives 15 and 10 gives 30.
  auto make = [](std::string id, uint64_t sent) {
    auto c = std::make_shared<containers::Container>();
    c->ID = std::move(id);
    c->CPU = std::make_shared<containers::ContainerCPUStats>();
    for (uint64_t b : {sent, sent * 2}) {
      auto i = std::make_shared<containers::InterfaceNetStats>();
      i->BytesSent = b;
      c->Network.Interfaces.push_back(i);
    }
    return c;
  };
  const containers::collectors::ContainerList list{make("x", 1), make("y", 5), make("x", 10)};
  auto rates = ExtractContainerRateMetric(list);
  ASSERT_EQ(rates.size(), 2u);
  EXPECT_EQ(rates.at("x").NetworkSum.BytesSent, 30u) << "the later x";
  EXPECT_EQ(rates.at("y").NetworkSum.BytesSent, 15u);
  // This compares pointers: the CPU figures are shared with the third container, not copied.
  EXPECT_EQ(rates.at("x").CPU, list[2]->CPU);
  EXPECT_TRUE(rates.at("y").Network.Interfaces.empty());
  auto unique = dedupeContainers(list);
  ASSERT_EQ(unique.size(), 2u);
  for (const auto& c : unique) {
    if (c->ID == "x") {
      // Also a pointer comparison, needed because both x containers have the same ID.
      EXPECT_EQ(c, list[2]);
    }
  }
}

}  // namespace
}  // namespace kelvane::process::util

namespace kelvane::process::util {
namespace {

TEST(GetContainers, NoCollectorInTheCatalog) {
  // This program's catalog holds no source that works on this host.
  auto list = GetContainers();
  ASSERT_FALSE(list.has_value());
  // The detector's error comes through GetContainers unchanged.
  EXPECT_EQ(list.error().message(), "permanent failure in detector: No collector available");
}

}  // namespace
}  // namespace kelvane::process::util
