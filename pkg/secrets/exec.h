// Running the secret command: the executable is opened once, its rights
// are checked on the open file and that same file is executed, so nothing
// can be swapped in between the check and the run.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/duration.h"
#include "pkg/util/error.h"

namespace kelvane::secrets {

// An output sink with a ceiling: a chunk is accepted only while the
// buffered length plus the chunk stays at or below max.
class limitBuffer {
 public:
  explicit limitBuffer(int64_t max) : max_(max) {}
  // "command output was too long: exceeded %d bytes" when the chunk would
  // pass the ceiling; the chunk is then dropped whole.
  util::Error Write(std::string_view chunk);
  const std::string& buf() const { return buf_; }
  int64_t max() const { return max_; }

 private:
  int64_t max_;
  std::string buf_;
};

// An executable opened for running (O_PATH, close-on-exec), with the
// status read from the descriptor.
class OpenedExecutable {
 public:
  OpenedExecutable() = default;
  OpenedExecutable(int fd, std::string path, struct stat st) : fd_(fd), path_(std::move(path)), st_(st) {}
  OpenedExecutable(OpenedExecutable&& o) noexcept;
  OpenedExecutable& operator=(OpenedExecutable&& o) noexcept;
  OpenedExecutable(const OpenedExecutable&) = delete;
  OpenedExecutable& operator=(const OpenedExecutable&) = delete;
  ~OpenedExecutable();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  const struct stat& status() const { return st_; }

 private:
  int fd_ = -1;
  std::string path_;
  struct stat st_ {};
};

// The path that runs for `command`: unchanged when it has a folder part,
// else the first executable regular file of that name on PATH.
[[nodiscard]] std::expected<std::string, util::Error> LookPath(const std::string& command);

// Opens the resolved executable. A missing file gives
// "secretBackendCommand %s does not exist".
[[nodiscard]] std::expected<OpenedExecutable, util::Error> OpenExecutable(const std::string& path);

// The rights check on an opened file, over its access list: a regular
// file whose entries name only root ("LOCAL_SYSTEM"), the group root
// ("Administrators") and the agent's own user, who must have one; with
// `allow_group_exec`, the file's group may also read and execute it.
util::Error checkRights(const OpenedExecutable& exe, bool allow_group_exec);

struct RunResult {
  std::string stdoutText;
  std::string stderrText;
  // None on success (exit status 0); else the run's error: "exit status 3",
  // "signal: killed", the output-limit error, a start failure.
  util::Error error;
  bool timedOut = false;
  std::optional<int> exitCode;  // when the process ended with one
  util::Duration elapsed{};
};

// Runs the opened executable with argv[0] = `argv0` and `args`, in the
// current folder and environment, in a process group of its own. `input`
// is the whole standard input. Standard output and standard error are
// each collected up to `output_max` bytes; passing the limit, or the
// time-out, kills the whole process group.
RunResult RunExecutable(const OpenedExecutable& exe, const std::string& argv0, const std::vector<std::string>& args,
                        std::string_view input, util::Duration timeout, int64_t output_max);

}  // namespace kelvane::secrets
