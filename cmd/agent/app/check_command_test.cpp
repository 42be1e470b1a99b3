#include "cmd/agent/app/check_command.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "cmd/agent/app/status_commands.h"

namespace kelvane::agent::app {
namespace {

TEST(CheckCommandTest, TableIsBorderlessWithUpperCaseHeader) {
  EXPECT_EQ(RenderTable({"Metric", "Type", "Value"}, {{"system.uptime", "gauge", "12"}, {"a", "rate", "1.5"}}),
            "METRIC       \tTYPE \tVALUE\n"
            "system.uptime\tgauge\t12\n"
            "a            \trate \t1.5");
  EXPECT_EQ(RenderTable({"Check"}, {}), "CHECK");
}

TEST(CheckCommandTest, CheckFileNameCarriesTheLocalTimeAndZone) {
  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  struct Case {
    const char* tz;
    const char* want;
  };
  // 2023-04-05 12:03:09 UTC.
  const Case cases[] = {{"UTC0", "check_cpu_2023-04-05T12-03-09Z.log"},
                        {"XST-2", "check_cpu_2023-04-05T14-03-09+02-00.log"},
                        {"YST5:30", "check_cpu_2023-04-05T06-33-09-05-30.log"}};
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(CheckFileName("cpu", 1680696189), c.want) << c.tz;
  }
  if (saved.empty()) {
    unsetenv("TZ");
  } else {
    setenv("TZ", saved.c_str(), 1);
  }
  tzset();
}

TEST(CheckCommandTest, CheckFileIsOwnerOnlyAndScrubbed) {
  const std::string folder = ::testing::TempDir() + "/checkfile-" + std::to_string(::getpid());
  std::filesystem::remove_all(folder);
  const std::string msg =
      WriteCheckToFile(folder, "cpu", "api_key: 0123456789abcdef0123456789abcdef\nInstance ID: cpu [OK]\n");
  ASSERT_EQ(msg.rfind("check written to: " + folder + "/check_cpu_", 0), 0u) << msg;
  const std::string path = msg.substr(std::string("check written to: ").size(), msg.size() - 19);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str().find("0123456789abcdef0123456789abcdef"), std::string::npos) << ss.str();
  EXPECT_NE(ss.str().find("Instance ID: cpu [OK]"), std::string::npos);

  // Under a regular file: no user, root included, can make that folder.
  const std::string blocker = folder + "-file";
  std::ofstream(blocker) << "x";
  const std::string bad = WriteCheckToFile(blocker + "/for/sure", "cpu", "x");
  EXPECT_EQ(bad.rfind("Error while writing the check file: ", 0), 0u) << bad;
  std::filesystem::remove_all(folder);
  std::filesystem::remove(blocker);
}

TEST(CheckCommandTest, JMXInstancesAreSplitOff) {
  integration::Config mixed;
  mixed.Name = "tomcat";
  mixed.InitConfig = integration::Data("is_jmx: true\n");
  mixed.Instances = {integration::Data("host: a\n")};
  JMXSplit all = SplitJMXInstances({mixed}, "tomcat");
  EXPECT_TRUE(all.hadJMX);
  EXPECT_TRUE(all.allJMX);

  integration::Config other;
  other.Name = "custom";
  other.Instances = {integration::Data("host: a\n"), integration::Data("host: b\nis_jmx: true\n")};
  JMXSplit some = SplitJMXInstances({other}, "custom");
  EXPECT_TRUE(some.hadJMX);
  EXPECT_FALSE(some.allJMX);
  ASSERT_EQ(some.configs[0].Instances.size(), 1u);
  EXPECT_EQ(some.configs[0].Instances[0].str(), "host: a\n");

  JMXSplit none = SplitJMXInstances({other}, "cpu");
  EXPECT_FALSE(none.hadJMX);
  EXPECT_EQ(none.configs[0].Instances.size(), 2u);

  integration::Config lower;
  lower.Name = "tomcat";
  EXPECT_TRUE(configIncluded(lower, {"TOMCAT"}));
  EXPECT_FALSE(configIncluded(lower, {"jboss"}));
  EXPECT_FALSE(configIncluded(lower, {}));
}

TEST(CheckCommandTest, MemoryProfileFlags) {
  struct Case {
    const char* name;
    void (*set)(CheckOptions&);
    const char* err;  // null: accepted
  };
  const Case cases[] = {
      {"combine with traceback sort", [](CheckOptions& o) { o.mCombine = "1", o.mSort = "traceback"; },
       "--m-combine cannot be sorted (--m-sort) by traceback"},
      {"no combine with traceback sort", [](CheckOptions& o) { o.mCombine = "0", o.mSort = "traceback"; }, nullptr},
      {"sort is exact", [](CheckOptions& o) { o.mSort = "LINENO"; },
       "--m-sort must one of: lineno | filename | traceback"},
      {"frames integer", [](CheckOptions& o) { o.mFrames = "x"; }, "--m-frames must be an integer"},
      {"diff", [](CheckOptions& o) { o.mDiff = "relative"; }, "--m-diff must one of: absolute | positive"},
      {"verbose integer", [](CheckOptions& o) { o.mVerbose = "1.5"; }, "--m-verbose must be an integer"},
      {"all good",
       [](CheckOptions& o) {
         o.mFrames = "10", o.mGC = "1", o.mLimit = "5", o.mDiff = "positive", o.mFilters = "*.py", o.mUnit = "kib",
         o.mVerbose = "0";
       },
       nullptr},
  };
  for (const auto& c : cases) {
    CheckOptions o;
    c.set(o);
    YAML::Node init(YAML::NodeType::Map);
    util::Error err = populateMemoryProfileConfig(o, init);
    if (c.err == nullptr) {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
    } else {
      EXPECT_EQ(err.message(), c.err) << c.name;
    }
  }
  CheckOptions o;
  o.mFrames = "10";
  o.mFilters = "*.py";
  YAML::Node init(YAML::NodeType::Map);
  ASSERT_FALSE(populateMemoryProfileConfig(o, init));
  EXPECT_EQ(init["profile_memory_frames"].as<int>(), 10);
  EXPECT_EQ(init["profile_memory_filters"].as<std::string>(), "*.py");
  EXPECT_FALSE(init["profile_memory_gc"]);
}

TEST(CheckCommandTest, StatusFileThatCannotBeWrittenFails) {
  // Under a regular file: no user, root included, can write there.
  const std::string blocker = ::testing::TempDir() + "/status-blocker-" + std::to_string(::getpid());
  std::ofstream(blocker) << "x";
  util::Error err = WriteOutputFile(blocker + "/status.txt", "text");
  std::filesystem::remove(blocker);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("unable to write the status to " + blocker + "/status.txt"), std::string::npos);
  const std::string ok = ::testing::TempDir() + "/status-" + std::to_string(::getpid()) + ".txt";
  EXPECT_FALSE(WriteOutputFile(ok, "text"));
  std::filesystem::remove(ok);
}

}  // namespace
}  // namespace kelvane::agent::app
