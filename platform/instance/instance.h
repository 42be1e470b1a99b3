// A user's single-instance guard: an exclusive lock (flock) on
// "<name>.lock" in the user's runtime folder ($XDG_RUNTIME_DIR, else
// /tmp/kelvane-<uid>, made 0700). Only a folder and a file that the user
// owns, that are no links and that neither group nor others may write
// count: a guard another user could hold is ignored (Unguarded, with the
// reason), never taken for a running instance. The lock goes with the
// process, however it ends.
//
// A process with full rights that acts for a user (the tray's elevated
// copy) takes that user's guard instead (TakeFor): the user's runtime
// folder and file, checked to be that user's, made and opened with that
// user's file-system rights, so that the user's own later copy finds it.
//
//   auto g = instance::Guard::Take("lumora", std::chrono::seconds(2));
//   if (g.state() == instance::Guard::State::Busy) return 0;   // another copy runs
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "pkg/util/error.h"

namespace kelvane::platform::instance {

// The user's runtime folder, checked (and made when it is ours to make).
[[nodiscard]] std::expected<std::string, util::Error> RuntimeDir();
// The same for `user`: $XDG_RUNTIME_DIR, else /tmp/kelvane-<user> (made as
// that user), checked to be that user's.
[[nodiscard]] std::expected<std::string, util::Error> RuntimeDirOf(uid_t user);

class Guard {
 public:
  enum class State { Held, Busy, Unguarded };

  // Takes the guard; when another process holds it, tries again until
  // `grace` has passed.
  static Guard Take(std::string_view name, std::chrono::milliseconds grace);
  // The guard of `user` (Take when that is ourselves): with full rights, the
  // folder and file are made and opened with that user's file-system rights.
  static Guard TakeFor(uid_t user, std::string_view name, std::chrono::milliseconds grace);
  // The same in a given folder (tests).
  static Guard TakeIn(const std::string& dir, std::string_view name, std::chrono::milliseconds grace);
  static Guard TakeIn(const std::string& dir, std::string_view name, std::chrono::milliseconds grace, uid_t user);

  Guard(Guard&& o) noexcept;
  Guard& operator=(Guard&& o) = delete;
  Guard(const Guard&) = delete;
  ~Guard();

  State state() const { return state_; }
  // Unguarded: why.
  const util::Error& reason() const { return reason_; }
  const std::string& path() const { return path_; }

 private:
  Guard() = default;
  State state_ = State::Unguarded;
  util::Error reason_;
  std::string path_;
  int fd_ = -1;
};

}  // namespace kelvane::platform::instance
