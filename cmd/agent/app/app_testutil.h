// Helpers shared by the agent command tests.
//
//   ASSERT_TRUE(PollUntil([&] { return fs::exists(pid_file); }));
//   EXPECT_THAT(ReadFile(log_file), HasSubstr("Starting"));
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "pkg/util/eventually.h"

namespace kelvane::agent::app {

// Polls `f` until it holds, for up to 20 seconds.
template <class F>
bool PollUntil(F f) {
  return util::Eventually(std::move(f), std::chrono::seconds(20));
}

// The whole file, or "" when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace kelvane::agent::app
