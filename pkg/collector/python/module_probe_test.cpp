/*
 * Checks the module probe against real files in a temporary folder. The fixture lays out one check
 * folder and one package root, Touch adds entries, and Search describes the layout to
 * CheckModuleMayExist. The tests cover matching names, cases where the probe must leave the
 * decision to the runtime, and the reading of ".pth" files.
 */
#include "pkg/collector/python/module_probe.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace kelvane::collector::python {
namespace {

namespace fs = std::filesystem;

class ModuleProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folders.
    root_ = fs::temp_directory_path() / ("kelvane-probe-" + std::to_string(::getpid()));
    // Clears what an earlier run or an earlier table case left, so SetUp can be called again at
    // will.
    fs::remove_all(root_);
    fs::create_directories(root_ / "checks");
    fs::create_directories(root_ / "lib" / "kelvane_checks");
  }
  void TearDown() override { fs::remove_all(root_); }
  // Makes the parent folders too, so "checks/cpu/__init__.py" also creates the folder "cpu" that
  // the probe looks for.
  void Touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "";
  }
  CheckModuleSearch Search() const {
    // The "absent" folder is not created, so each search also covers a missing folder, which must
    // count as holding nothing.
    return {.checkFolders = {(root_ / "checks").string(), (root_ / "absent").string()},
            .packageRoots = {(root_ / "lib").string()}};
  }
  fs::path root_;
};

TEST_F(ModuleProbeTest, WhatTheImportCouldLoadCountsAndNothingElse) {
  struct Case {
    fs::path entry;  // relative to the test folder; empty: nothing made
    std::string name;
    bool mayExist;
  };
  const Case cases[] = {
      {"", "cpu", false},
      {"checks/cpu.py", "cpu", true},
      {"checks/cpu.pyc", "cpu", true},
      {"checks/cpu.cpython-311-x86_64-linux-gnu.so", "cpu", true},
      {"checks/cpu/__init__.py", "cpu", true},  // a package
      {"checks/cpu/x.txt", "cpu", true},        // a namespace folder
      {"lib/kelvane_checks/cpu.py", "cpu", true},
      {"lib/kelvane_checks/cpu/__init__.py", "cpu", true},
      // Names that only begin like the check's do not count.
      {"checks/cpu_old.py", "cpu", false},
      {"checks/cpux.py", "cpu", false},
      {"lib/cpu.py", "cpu", false},  // a package root holds packaged checks only
      // The runtime decides on names it would refuse.
      {"", "os.path", true},
      {"", "../x", true},
      {"", "", true},
      {"", "1st", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry.string() + " / " + c.name);
    // Rebuilds the folder for each case; otherwise the "cpu.py" of one case would make the later
    // false cases fail.
    SetUp();
    if (!c.entry.empty()) Touch(root_ / c.entry);
    EXPECT_EQ(CheckModuleMayExist(c.name, Search()), c.mayExist);
  }
}

TEST_F(ModuleProbeTest, UnknownFoldersLetTheRuntimeDecide) {
  CheckModuleSearch s = Search();
  // Sets the baseline: nothing is found here, so the true results below come from the one thing
  // changed each time.
  EXPECT_FALSE(CheckModuleMayExist("cpu", s));
  s.complete = false;
  EXPECT_TRUE(CheckModuleMayExist("cpu", s));
  // An archive on the path may hold anything.
  s = Search();
  // An ordinary empty file is enough, since the probe does not open a path that is not a folder.
  Touch(root_ / "checks.zip");
  s.checkFolders.push_back((root_ / "checks.zip").string());
  EXPECT_TRUE(CheckModuleMayExist("cpu", s));
}

TEST_F(ModuleProbeTest, PthFilesAddTheirPlainPathLines) {
  fs::create_directories(root_ / "site");
  // Covers each kind of line: a comment, an absolute path, a relative one with trailing spaces, a
  // blank line and an import. Only the two paths may come back, in file order.
  std::ofstream(root_ / "site" / "a.pth") << "# a comment\n/opt/extra\nrelative/dir  \n\nimport os; os.getcwd()\n";
  // Has a valid path but the wrong file extension, so its line must not be returned.
  std::ofstream(root_ / "site" / "notes.txt") << "/not/a/pth\n";
  auto folders = PthFolders((root_ / "site").string());
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0], "/opt/extra");
  EXPECT_EQ(folders[1], (root_ / "site" / "relative/dir").string());
  EXPECT_TRUE(PthFolders((root_ / "absent").string()).empty());
}

}  // namespace
}  // namespace kelvane::collector::python
