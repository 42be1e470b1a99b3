// Tests only: the checkout the running test program was built from, for the
// scripts and peers it holds (tools/test_receiver.py, test/sntp_responder.py),
// and its build folder, for what the build put there (bin/).
//
//   const std::string script = testutil::SourceDir() + "/tools/test_receiver.py";
//   runbridge::SetLibraryFolderForTest(testutil::BuildDir() + "/bin");
//
// Found at run time through the build folder's CMakeCache.txt, next to or
// above the program, rather than compiled in: a path compiled into a unit
// differs between clones and keeps ccache from sharing its result.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace kelvane::testutil {

namespace source_dir_detail {

struct Folders {
  std::string source = ".";
  std::string build = ".";
};

// The first folder holding CMakeCache.txt at or above the program, and the
// checkout it names.
inline const Folders& Find() {
  static const Folders found = [] {
    constexpr std::string_view kKey = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    Folders f;
    std::error_code ec;
    auto at = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
    for (; !at.empty() && at != at.root_path(); at = at.parent_path()) {
      std::ifstream in(at / "CMakeCache.txt");
      if (!in) continue;
      f.build = at.string();
      for (std::string line; std::getline(in, line);) {
        if (line.starts_with(kKey)) f.source = line.substr(kKey.size());
      }
      break;
    }
    return f;
  }();
  return found;
}

}  // namespace source_dir_detail

// "." when no build folder is found above the program.
inline std::string SourceDir() { return source_dir_detail::Find().source; }
inline std::string BuildDir() { return source_dir_detail::Find().build; }

}  // namespace kelvane::testutil
