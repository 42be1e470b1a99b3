// What the tray program does behind its icon, without the toolkit: the
// command line, the log file, the command table with the elevation rule,
// the service commands, the GUI launch and the flare request. The icon,
// menu and dialogs (main.cpp, flare_dialog.cpp) call these on the one UI
// thread.
#pragma once

#include <sys/types.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/error.h"
#include "pkg/util/flagset.h"
#include "platform/shell/shell.h"

namespace kelvane::lumora {

// ---- Command line ---------------------------------------------------------------

struct Flags {
  bool launchGui = false;
  bool launchElev = false;
  std::string launchCmd;
};

// Single-dash (or double-dash) flags, "-name=value"; a boolean flag alone
// is true; the string flag also takes the next argument as its value. The
// first argument that is no flag ends the flags. Errors: the parser's
// message ("flag provided but not defined: -x", ...); "-h" and "-help"
// give kHelpRequested.
inline constexpr std::string_view kHelpRequested = util::flagset::kHelpRequested;
[[nodiscard]] std::expected<Flags, util::Error> ParseFlags(const std::vector<std::string>& args);
// "Usage of <program>:" and the three flags with their help texts.
std::string Usage(std::string_view program);

// ---- Start-up ---------------------------------------------------------------------

// The tray's switches over the shared code, set first thing: no container
// or Kubernetes detection (the OS host name is usable, no Docker, kubelet
// or API-server feature). No secrets backend is installed: ENC[] values
// stay as written.
void ApplyTrayBuild();

// "lumora.log" in the product's logs folder: level debug, rolled at
// 1000000 bytes, 2 rolled files kept. Messages logged before go there too.
util::Error EnableLoggingToFile();
std::string LogFilePath();
// Whether the process has full rights.
bool IsUserAnAdmin();
// Whose single-instance guard the tray takes: with full rights (`euid` 0)
// and an invoking user (`invoking`: PKEXEC_UID, else SUDO_UID; -1 when
// none), that user's, so that the user's later tray finds the elevated
// copy running; otherwise its own.
uid_t GuardUser(uid_t euid, long invoking);
// The version entry of the menu: GetNumberAndPre of the build's version,
// "0.0.0" when it does not parse.
std::string VersionLabel();

// ---- Command table and elevation -----------------------------------------------------

// "StartService", "StopService", "RestartService", "Config".
const std::vector<std::string>& CommandNames();
bool IsCommand(std::string_view name);

// The tray's elevated relaunch, at most one at a time. It never waits:
// while pkexec asks for consent the UI loop goes on and watches it, its
// descriptor fd() (readable once pkexec ends) and a timer of
// platform::shell::Elevation::kCheckEvery while pending(), and calls
// Check() on either. On consent `quit` runs (this tray hands over to the
// elevated copy); a refusal or failure is logged as "Failed to launch self
// as elevated %v" and this tray goes on.
class Relaunch {
 public:
  explicit Relaunch(std::function<void()> quit) : quit_(std::move(quit)) {}

  // pkexec with "-launch-elev=true" and "-launch-cmd=<name>". Not while one
  // is pending ("Elevation already in progress, skipping %s" logged).
  void Start(std::string_view name);
  bool pending() const { return elevation_.has_value(); }
  int fd() const { return elevation_ ? elevation_->fd() : -1; }
  void Check();

 private:
  void Answered(const util::Error& answer);
  std::function<void()> quit_;
  std::optional<platform::shell::Elevation> elevation_;
};

// Runs the table's action for `name` here when the program was started
// elevated or has full rights; otherwise relaunches itself elevated with
// it through `relaunch`. A name not in the table does nothing here, and
// is still relaunched elevated (where it does nothing).
void ExecCmdOrElevate(std::string_view name, const Flags& flags, bool admin, Relaunch& relaunch);
// Starts pkexec for `name`.
[[nodiscard]] std::expected<platform::shell::Elevation, util::Error> RelaunchElevated(std::string_view name);

void onStart();
void onStop();
void onRestart();
void onConfigure();

// ---- GUI launch ---------------------------------------------------------------------

util::Error doConfigure();
// Opens `url` in the user's browser (xdg-open, not waited for); from a
// process with full rights as the user who elevated it.
util::Error OpenURL(const std::string& url);

// ---- Flare ----------------------------------------------------------------------------

// The ticket as sent: a decimal integer that fits in 64 signed bits as
// typed, anything else "0".
std::string NormalizeTicket(std::string_view ticket);
// Whether the whole text is an e-mail address as the dialog accepts it.
bool EmailMatches(std::string_view email);

struct FlareOutcome {
  std::string text;
  util::Error err;
};
// Has the running agent build the flare (or builds it here) and uploads it.
// What it tells of the cloud (the host-name providers, the host payload's
// cloud sources, the cloud metadata diagnoses) is the tray's set-up's
// (pkg/setup: the cloud host name and the cloud instance).
FlareOutcome requestFlare(const std::string& ticket, const std::string& email);

}  // namespace kelvane::lumora
