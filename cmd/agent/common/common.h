// What the commands of `agent` and its start share: the product folders,
// the configuration load of a command, the command logger, the install and
// distribution folders, the yes/no prompt, coloured console text, the two
// process-wide stop queues and the misconfiguration report.
#pragma once

#include <expected>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "pkg/config/config.h"
#include "pkg/config/load.h"
#include "pkg/util/chan.h"
#include "pkg/util/error.h"

namespace kelvane::agent::common {

inline constexpr std::string_view kServiceName = "KelvaneAgent";
inline constexpr std::string_view kProductName = "Kelvane Agent";

// ---- Product folders -----------------------------------------------------------

// The folder searched for "kelvane.yaml" after -c ("/etc/kelvane" unless
// the installer recorded another), and the default agent log file.
const std::string& DefaultConfigFolder();
const std::string& DefaultLogFile();
// Sets both from the product's data folder; when that cannot be found,
// reports event 0x8000000F and keeps the defaults. Called once at start.
void SetupProductFolders();

// ---- Configuration of a command ---------------------------------------------------

// Loads "kelvane.yaml" into `cfg`: from `conf_file_path` first (a folder,
// or the file itself when it ends in ".yaml"), then DefaultConfigFolder.
// The error is "unable to load Kelvane config file: %w" when the file is
// required, when a path was given, or when the load failed otherwise than
// by not finding the file.
config::LoadResult setupConfig(config::Config& cfg, std::string_view conf_file_path, std::string_view config_name,
                               bool without_secrets, bool fail_on_missing_file);
// The same on the process-wide configuration, secrets resolved, a missing
// file an error.
util::Error SetupConfig(std::string_view conf_file_path);

// The console logger "CORE" of the commands: level from ZR_LOG_LEVEL when
// set (also when empty), else "off". On failure prints "Cannot setup
// logger, exiting: %v\n" on standard output and returns the error.
util::Error SetupCommandLogger(config::Config& cfg);
util::Error SetupCommandLoggerAt(config::Config& cfg, const char* zr_log_level);

// The configuration and console logger of the commands that talk to the
// running agent (`config`, `secret`, ...): colour switch, setupConfig
// without secrets and with the file required ("unable to set up global
// agent configuration: %v"), then the command logger.
util::Error SetupCLIConfig(std::string_view conf_file_path, bool no_color);

// ---- Install and distribution folders --------------------------------------------------

// The parent of the executable's folder, unless the registry key
// "SOFTWARE\Kelvane\Kelvane Agent" holds a non-empty "InstallPath".
std::string getInstallPath();
// getInstallPath joined with "bin/agent/dist"; cached after the first
// non-empty answer.
std::string GetDistPath();
void ResetDistPathForTest();

// ---- Prompt -------------------------------------------------------------------------

[[nodiscard]] std::expected<std::string, util::Error> askForInput(std::istream& in, std::ostream& out,
                                                                  std::string_view before, std::string_view after);
// True only for the answers "y" and "Y" (surrounding blanks ignored).
bool AskForConfirmation(std::istream& in, std::ostream& out, std::string_view question);
bool AskForConfirmation(std::string_view question);

// ---- Colours -----------------------------------------------------------------------

// Colouring follows the process-wide switch (off for NO_COLOR, TERM=dumb,
// a standard output that is no terminal, or --no-color).
void DisableColor();
std::string Red(std::string_view s);
std::string Green(std::string_view s);
std::string Yellow(std::string_view s);
std::string Blue(std::string_view s);
std::string Cyan(std::string_view s);

// The line of the `version` command, without line end.
std::string VersionLine();

// ---- Stop queues ----------------------------------------------------------------------

// Orderly stop requests (the local API's stop route).
util::Chan<bool>& StopQueue();
// Stop requests after an internal failure (a missing host collector).
util::Chan<bool>& ErrorStopQueue();

// ---- Misconfiguration report --------------------------------------------------------------

namespace misconfig {
void Register(std::string name, std::function<util::Error()> check);
// Logs "misconfig: %s: %v" at warning level for every failing check.
void ToLog();
}  // namespace misconfig

}  // namespace kelvane::agent::common
