// The journald log input. Journal sources are not read on this platform:
// the launcher is kept so that the logs agent builds and stops the same
// set of inputs everywhere, and its Start and Stop return at once.
//
//   journald::Launcher launcher;
//   launcher.Start();
//   launcher.Stop();
#pragma once

namespace kelvane::logs::input::journald {

class Launcher {
 public:
  void Start() {}
  void Stop() {}
};

}  // namespace kelvane::logs::input::journald
