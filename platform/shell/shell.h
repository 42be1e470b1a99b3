// Our stand-in for the shell's "runas" verb: a program started with full
// rights through pkexec, and a program started with a user's own rights
// from a process that has full ones.
//
//   if (auto err = shell::RunAsAdmin(exe, {"-launch-elev=true", "-launch-cmd=StartService"}))
//     log::Warnf("Failed to launch self as elevated %v", err);
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "pkg/util/error.h"

namespace kelvane::platform::shell {

// Starts `exe` with `args` with full rights: `pkexec` from PATH with the
// argument vector {"env", "DISPLAY=<...>", "XAUTHORITY=<...>", exe, args...}
// (each variable only when set; pkexec clears the environment), no shell.
// Returns once pkexec has gone on to the program (success; the program
// then runs on its own) or has ended (0: the program ran, success; 126:
// refused; 127: not authorized or failed; any other status an error). No pkexec in PATH, or no answer
// within `limit` (pkexec is then ended), is an error as well.
util::Error RunAsAdmin(const std::string& exe, const std::vector<std::string>& args,
                       std::chrono::milliseconds limit = std::chrono::minutes(2));

// The user a process with full rights acts for: PKEXEC_UID, else SUDO_UID;
// -1 when neither holds a number.
long InvokingUser();

// Starts `argv` (argv[0] looked up in PATH) without waiting for it and
// without leaving a child to reap. With `as_uid` >= 0 the program takes
// that user's groups, group and user before it is executed (a failure to
// do so fails the start, nothing runs). The error tells why it could not
// start.
util::Error Spawn(const std::vector<std::string>& argv, long as_uid = -1);

// The full path of `name` in PATH ("" when absent); a name with a "/" is
// returned as it is when executable.
std::string LookPath(const std::string& name);

}  // namespace kelvane::platform::shell
