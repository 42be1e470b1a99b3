#include "pkg/persistentcache/persistentcache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kelvane::persistentcache {
namespace {

namespace fs = std::filesystem;

class PersistentCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kelvane-pcache-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    run_ = root_ / "run";
    fs::create_directory(run_);
    SetRunPathSource([this] { return run_.string(); });
  }
  void TearDown() override {
    SetRunPathSource([] { return std::string("/nonexistent/kelvane-test-run"); });
    fs::remove_all(root_);
  }

  static std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static unsigned Mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }

  fs::path root_, run_;
};

TEST_F(PersistentCacheTest, KeysToFiles) {
  struct Case {
    const char* key;
    const char* file;  // relative to the run folder
  };
  const Case cases[] = {
      {"snmp:10.0.0.0/24", "snmp/1000024"},
      {"plainkey", "plainkey"},
      {"a:b:c", "a/bc"},                 // only the first ":" separates
      {"../../etc:pass.wd", "etc/passwd"},  // dots and slashes are dropped
      {"x/../y", "xy"},
      {"with space:é_ok-1", "withspace/_ok-1"},
      {":name", "name"},  // empty prefix: straight in the run folder
  };
  for (const auto& c : cases) {
    const std::string value = std::string("value of ") + c.key;
    ASSERT_FALSE(Write(c.key, value)) << c.key;
    EXPECT_EQ(Slurp(run_ / c.file), value) << c.key;
    EXPECT_EQ(Mode(run_ / c.file), 0600u) << c.key;
    auto got = Read(c.key);
    ASSERT_TRUE(got.has_value()) << c.key << ": " << got.error().message();
    EXPECT_EQ(*got, value) << c.key;
  }
  EXPECT_EQ(Mode(run_ / "snmp"), 0700u);
  // Nothing escaped the run folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
}

TEST_F(PersistentCacheTest, OverwriteAndRawBytes) {
  ASSERT_FALSE(Write("k:v", "a rather long first value"));
  ASSERT_FALSE(Write("k:v", std::string_view("x\0y\n", 4)));
  EXPECT_EQ(Read("k:v").value(), std::string("x\0y\n", 4));
  ASSERT_FALSE(Write("k:v", ""));
  EXPECT_EQ(Read("k:v").value(), "");
  EXPECT_TRUE(fs::exists(run_ / "k" / "v"));
}

TEST_F(PersistentCacheTest, NeverWrittenReadsEmpty) {
  for (const char* key : {"missing", "prefix:missing"}) {
    auto got = Read(key);
    ASSERT_TRUE(got.has_value()) << key << ": " << got.error().message();
    EXPECT_EQ(*got, "") << key;
  }
}

TEST_F(PersistentCacheTest, EmptySanitisedKeyNamesTheRunFolder) {
  for (const char* key : {"", "..", "/./", "prefix:", "prefix:..."}) {
    util::Error err = Write(key, "v");
    ASSERT_TRUE(err) << key;
    EXPECT_NE(err.message().find("Is a directory"), std::string::npos) << err.message();
  }
  EXPECT_TRUE(fs::is_directory(run_));
}

TEST_F(PersistentCacheTest, MissingParentsAreCreatedOwnerOnly) {
  run_ = root_ / "deep" / "er" / "run";
  ASSERT_FALSE(Write("p:n", "v"));
  EXPECT_EQ(Slurp(run_ / "p" / "n"), "v");
  for (const fs::path& dir : {root_ / "deep", root_ / "deep" / "er", run_, run_ / "p"}) {
    EXPECT_EQ(Mode(dir), 0700u) << dir;
  }
  // A key without prefix does not create the run folder.
  run_ = root_ / "absent";
  util::Error err = Write("n", "v");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("No such file or directory"), std::string::npos) << err.message();
}

TEST_F(PersistentCacheTest, PrefixBlockedByAFile) {
  ASSERT_FALSE(Write("blocker", "file"));
  util::Error err = Write("blocker:n", "v");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "mkdir " + (run_ / "blocker").string() + ": Not a directory");
  EXPECT_FALSE(Read("blocker:n").has_value());
  EXPECT_EQ(Read("blocker").value(), "file");
}

TEST_F(PersistentCacheTest, WritesLeaveNoTemporaryFilesBehind) {
  ASSERT_FALSE(Write("k:v", "first"));
  ASSERT_FALSE(Write("k:v", "second"));
  fs::create_directories(run_ / "k" / "dir");
  ASSERT_TRUE(Write("k:dir", "x"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(run_ / "k")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dir", "v"}));
  EXPECT_EQ(Slurp(run_ / "k" / "v"), "second");
  EXPECT_EQ(Mode(run_ / "k" / "v"), 0600u);
}

}  // namespace
}  // namespace kelvane::persistentcache
