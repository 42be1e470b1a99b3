// Running a command for the system-information layer: its standard output
// and error in one buffer, bounded by a time-out (3 seconds for Invoke).
//
//   auto out = common::Invoke{}.Command("python", {"-V"});
//   if (!out) ...   // could not start, non-zero exit, or "Command timed out."
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "pkg/util/error.h"

namespace kelvane::sysinfo::common {

inline constexpr std::chrono::seconds kInvokeTimeout{3};

// The error of a command killed at its time-out.
const util::Error& ErrTimeout();

struct CommandResult {
  std::string output;  // standard output and error as written, up to 1 MiB
  util::Error err;     // empty for exit code 0
};

// Runs `name` (found through the search path) with `args`; a command still
// running at `timeout` is killed and gives ErrTimeout() with the output so
// far. Standard input is /dev/null.
CommandResult CombinedOutputTimeout(const std::string& name, const std::vector<std::string>& args,
                                    std::chrono::milliseconds timeout);

struct Invoke {
  CommandResult Command(const std::string& name, const std::vector<std::string>& args) const {
    return CombinedOutputTimeout(name, args, kInvokeTimeout);
  }
};

}  // namespace kelvane::sysinfo::common
