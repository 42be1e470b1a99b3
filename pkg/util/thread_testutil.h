// Test helpers: the names of this process's threads, as the kernel shows
// them (/proc/self/task/*/comm).
//
//   EXPECT_TRUE(util::Eventually([] { return util::ThreadNames().count("log-writer") == 1; }));
//   EXPECT_EQ(util::CurrentThreadName(), "timers");
//
// A thread names itself as it starts: wait for a name with util::Eventually.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace kelvane::util {

// One entry per thread of the process (threads that end while the folder is
// read may be missed).
inline std::multiset<std::string> ThreadNames() {
  std::multiset<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(e.path() / "comm");
    std::string name;
    if (std::getline(in, name)) out.insert(name);
  }
  return out;
}

// The name of the calling thread.
inline std::string CurrentThreadName() {
  std::ifstream in("/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace kelvane::util
