// The process entry of `agent` and its command tree.
//
//   int main(int argc, char** argv) { return kelvane::agent::app::Main(argc, argv); }
//
// With no argument and no interactive session (started by a service
// manager) the process runs as the service "KelvaneAgent"; otherwise the
// command tree runs. A command's error is printed by the parser as
// "Error: <text>" on standard error, then again on standard output, and
// the process ends with status 255.
#pragma once

#include <string>
#include <vector>

#include "pkg/util/error.h"

namespace kelvane::agent::app {

int Main(int argc, char** argv);

// Runs the command tree on the arguments (the first is the program path)
// and returns the command's error.
util::Error ExecuteCommand(const std::vector<std::string>& args);

}  // namespace kelvane::agent::app
