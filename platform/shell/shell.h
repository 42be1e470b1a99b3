// Our stand-in for the shell's "runas" verb: a program started with full
// rights through pkexec, and a program started with a user's own rights
// from a process that has full ones.
//
//   if (auto err = shell::RunAsAdmin(exe, {"-launch-elev=true", "-launch-cmd=StartService"}))
//     log::Warnf("Failed to launch self as elevated %v", err);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "pkg/util/error.h"

namespace kelvane::platform::shell {

// A start with full rights in progress: pkexec asks for consent while the
// caller's loop goes on. The caller watches fd() (readable once pkexec has
// ended) and calls Check() then, and every kCheckEvery besides: pkexec
// going on to the program is seen only by looking. Destroying it leaves a
// pkexec that still asks to go on by itself.
class Elevation {
 public:
  static constexpr std::chrono::milliseconds kCheckEvery{50};

  Elevation(Elevation&& o) noexcept;
  Elevation& operator=(Elevation&&) = delete;
  Elevation(const Elevation&) = delete;
  ~Elevation();

  // pkexec's process descriptor (pidfd); -1 when the kernel gives none,
  // Check() alone then tells.
  int fd() const { return pidfd_; }
  // Without waiting: nothing while pkexec still asks; else its answer, an
  // empty error for success: pkexec has gone on to the program (which then
  // runs on its own) or has ended with 0 (the program ran). Errors: 126
  // (refused), 127 (not authorized, or the program could not be run), any
  // other status, no answer within the limit (pkexec is then ended). Once
  // answered, it answers the same.
  std::optional<util::Error> Check();

 private:
  friend std::expected<Elevation, util::Error> RunAsAdmin(const std::string&, const std::vector<std::string>&,
                                                          std::chrono::milliseconds);
  Elevation() = default;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::string ownName_;  // what the started pkexec shows until it goes on
  std::chrono::steady_clock::time_point deadline_;
  std::optional<util::Error> answer_;
};

// Starts `exe` with `args` with full rights: `pkexec` from PATH with the
// argument vector {"env", "DISPLAY=<...>", "XAUTHORITY=<...>",
// "XDG_RUNTIME_DIR=<...>", exe, args...} (each variable only when set;
// pkexec clears the environment), no shell, and returns at once with the
// elevation in progress; `limit` bounds the wait for its answer. No pkexec
// in PATH, or one that cannot be started, is an error at once.
[[nodiscard]] std::expected<Elevation, util::Error> RunAsAdmin(const std::string& exe,
                                                               const std::vector<std::string>& args,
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
