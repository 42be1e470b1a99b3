// Tests only: the checkout the running test program was built from, for the
// scripts and peers it holds (tools/test_receiver.py, test/sntp_responder.py).
//
//   const std::string script = testutil::SourceDir() + "/tools/test_receiver.py";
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

// "." when no build folder is found above the program.
inline std::string SourceDir() {
  static const std::string dir = [] {
    constexpr std::string_view kKey = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    std::error_code ec;
    auto at = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
    for (; !at.empty() && at != at.root_path(); at = at.parent_path()) {
      std::ifstream in(at / "CMakeCache.txt");
      for (std::string line; std::getline(in, line);) {
        if (line.starts_with(kKey)) return line.substr(kKey.size());
      }
    }
    return std::string(".");
  }();
  return dir;
}

}  // namespace kelvane::testutil
