// The runner of the self-diagnosis tests registered in
// diagnosis::GlobalCatalog(); used by the `diagnose` command (which passes
// ConsoleOutput()) and by the flare (which passes an in-memory buffer).
//
// For each test, in ascending byte order of the names:
//
//   === Running Docker availability diagnosis ===
//   [INFO] ping: connecting to /var/run/docker.sock - 1700000000123456789
//   [INFO] RunAll: diagnosis error for Docker availability: connection refused - 1700000000223456789
//   ===> FAIL
//   <empty line>
//
// Lines that components log while a test runs appear between its
// "=== Running" line and its verdict. The name is blue and the verdict
// green or red when colouring is on; output to anything but the console
// turns colouring off for the rest of the process.
#pragma once

#include <iosfwd>

#include "pkg/diagnose/color.h"
#include "pkg/util/error.h"

namespace kelvane::diagnose {

// Runs every registered test and writes the report to `w`. Failing tests
// are not errors; the only error is a failure to set up the logger that
// copies log lines into `w`, in which case no test runs.
util::Error RunAll(std::ostream& w);

}  // namespace kelvane::diagnose
