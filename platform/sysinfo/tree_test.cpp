/*
 * Builds real trees in the temporary folder and checks that ReadInTree and ListInTree resolve
 * links inside them. A test lays out its files, links and folders first, runs a table of paths
 * against the expected text, names or failure, and then checks single calls whose error text
 * matters. Both tests remove their tree at the start as well as at the end, since a failed ASSERT
 * leaves a test early.
 */
#include "platform/sysinfo/tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace kelvane::platform::sysinfo {
namespace {

namespace fs = std::filesystem;

// Links are resolved as if the tree were the root folder: nothing outside
// it is ever read, whatever a link names.
TEST(ReadInTree, LinksStayInsideTheTree) {
  const fs::path t = fs::temp_directory_path() / ("tree-test-" + std::to_string(::getpid()));
  fs::remove_all(t);
  fs::create_directories(t / "usr/lib");
  fs::create_directories(t / "etc");
  std::ofstream(t / "usr/lib/os-release") << "ID=inside\n";
  // Over the 1024 bytes the cases allow, so reading it must fail rather than return a part.
  std::ofstream(t / "etc/big") << std::string(2000, 'x');
  fs::create_symlink("../usr/lib/os-release", t / "etc/relative");
  fs::create_symlink("/usr/lib/os-release", t / "etc/absolute");
  fs::create_symlink("usr/lib", t / "lib");                                // a merged /usr
  fs::create_symlink("../../../../../../../../etc/passwd", t / "etc/up");  // the agent's own, were it followed
  fs::create_symlink("/etc/passwd", t / "etc/abs-out");
  fs::create_symlink("loop-b", t / "etc/loop-a");
  fs::create_symlink("loop-a", t / "etc/loop-b");
  // Takes three links: chain starts again from the top, lib enters usr and usr/lib, the two ".."
  // lead back to the top, and etc/relative ends at the file.
  fs::create_symlink("/lib/../../etc/relative", t / "etc/chain");
  // Nothing writes to it, so an open that waited for a writer would hang the test.
  ASSERT_EQ(::mkfifo((t / "etc/fifo").c_str(), 0600), 0);
  const struct {
    const char* path;
    std::string want;  // empty: an error
  } cases[] = {
      {"usr/lib/os-release", "ID=inside\n"},
      {"etc/relative", "ID=inside\n"},
      {"etc/absolute", "ID=inside\n"},
      {"lib/os-release", "ID=inside\n"},
      {"/etc/chain", "ID=inside\n"},
      {"../../etc/relative", "ID=inside\n"},
      {"etc/up", ""},
      {"etc/abs-out", ""},
      {"etc/loop-a", ""},
      {"etc/fifo", ""},
      {"etc", ""},
      {"etc/relative/x", ""},
      {"etc/big", ""},
      {"etc/nothing", ""},
  };
  // The count includes the descriptor that the iteration itself opens; it is in both counts, so
  // they still compare equal.
  auto openFiles = [] { return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()); };
  const auto filesBefore = openFiles();
  for (const auto& c : cases) {
    auto got = ReadInTree(t.string(), c.path, 1024);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.path << ": " << got.value_or("");
    } else {
      // The fallback is built even when got holds a value, so error() is asked for only when it
      // does not.
      EXPECT_EQ(got.value_or("<" + (got ? "" : got.error().message()) + ">"), c.want) << c.path;
    }
  }
  EXPECT_EQ(openFiles(), filesBefore);  // every folder of every walk closed
  EXPECT_NE(ReadInTree(t.string(), "etc/loop-a", 1024).error().message().find("more than 40 links"), std::string::npos);
  // The missing path named lies in the tree, which shows that the surplus ".." stopped at its top.
  EXPECT_NE(ReadInTree(t.string(), "etc/up", 1024).error().message().find((t / "etc/passwd").string()),
            std::string::npos);
  EXPECT_EQ(ReadInTree((t / "usr").string() + "/", "lib/os-release", 1024).value_or(""), "ID=inside\n");
  fs::remove_all(t);
}

// A folder is listed where its links lead inside the tree; a folder
// whose link leaves the tree is not the agent's own.
TEST(ListInTree, FoldersReachedInsideTheTree) {
  const fs::path t = fs::temp_directory_path() / ("list-test-" + std::to_string(::getpid()));
  fs::remove_all(t);
  fs::create_directories(t / "etc/conf.d");
  fs::create_directories(t / "run/chrony");
  // Written before a.conf, so the expected order does not simply follow creation.
  std::ofstream(t / "etc/conf.d/b.conf") << "b";
  std::ofstream(t / "etc/conf.d/a.conf") << "a";
  fs::create_symlink("/run/chrony", t / "etc/sources.d");
  fs::create_symlink("/etc", t / "etc/out");  // this machine's /etc, were it followed
  fs::create_symlink("../../../../../../..", t / "etc/up");
  const struct {
    const char* path;
    std::vector<std::string> want;
    bool ok;
  } cases[] = {
      {"etc/conf.d", {"a.conf", "b.conf"}, true},
      {"/etc/conf.d/", {"a.conf", "b.conf"}, true},
      {"etc/sources.d", {}, true},
      {"etc/out", {"conf.d", "out", "sources.d", "up"}, true},
      {"etc/up", {"etc", "run"}, true},
      {"etc/conf.d/a.conf", {}, false},
      {"etc/nothing", {}, false},
  };
  for (const auto& c : cases) {
    auto got = ListInTree(t.string(), c.path, 16);
    ASSERT_EQ(got.has_value(), c.ok) << c.path << ": " << (got ? "" : got.error().message());
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.path;
    }
  }
  // etc holds four entries here, so the third one goes over the limit.
  auto capped = ListInTree(t.string(), "etc", 2);
  ASSERT_FALSE(capped);
  EXPECT_NE(capped.error().message().find("more than 2 entries"), std::string::npos) << capped.error().message();
  fs::remove_all(t);
}

}  // namespace
}  // namespace kelvane::platform::sysinfo
