/*
 * Does the work behind the tray program: it parses the launch flags, sets up logging, controls the
 * service, opens the GUI and sends flares. A service command goes through ExecCmdOrElevate, which
 * runs it in this process or has Relaunch start an elevated copy that carries the command on its
 * command line. Relaunch keeps the pending elevation until Check sees its answer, so Check has to
 * be called again while one is open. The GUI and flare paths both load the global configuration
 * and set the authentication token before they call the agent's local API.
 */
#include "cmd/lumora/core.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <map>

#include "pkg/util/ascii.h"
#include "pkg/util/nlohmann/json.h"
#include <re2/re2.h>

#include "cmd/agent/common/common.h"
#include "cmd/agent/gui/signin/signin.h"
#include "cmd/agent/servicectl/servicectl.h"
#include "pkg/api/apiutil/apiutil.h"
#include "pkg/api/security/security.h"
#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/config/setup_logger.h"
#include "pkg/flare/flare.h"
#include "pkg/util/hostname/hostname.h"
#include "pkg/util/log/backend/backend.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/winutil/winutil.h"
#include "pkg/version/version.h"
#include "platform/security/security.h"
#include "platform/shell/shell.h"

namespace kelvane::lumora {
namespace {

namespace fs = std::filesystem;

// The local API's answers bound the UI thread's wait: a hung agent
// cannot freeze the tray.
constexpr std::chrono::seconds kCSRFTimeout{20};
constexpr std::chrono::seconds kFlareTimeout{120};

// ParseFlags tells these apart by name and treats any name it does not know as launch-elev, so a
// flag added here needs its own branch there.
constexpr util::flagset::Flag kFlags[] = {
    {"launch-cmd", false, "Carry out a specific command after launch"},
    {"launch-elev", true, "Launch program as elevated, internal use only"},
    {"launch-gui", true, "Launch browser configuration and exit"},
};

// The configuration of the tray: the default folder's "kelvane.yaml", ENC[]
// values as written (the tray resolves no secrets).
util::Error LoadConfig() {
  config::Config& cfg = config::Global();
  if (util::Error err = agent::common::setupConfig(cfg, "", "", true, true).error) return err;
  return {};
}

// The reason a failed local-API call gives: the "error" member of a JSON
// object body, else the call's own error.
util::Error APIError(const util::Error& err) {
  // Parsing without exceptions: text that is not JSON gives a discarded value, which is no object.
  // {"error":"no token"} becomes "no token", while "connection refused" comes back unchanged.
  auto j = nlohmann::json::parse(err.message(), nullptr, false);
  if (j.is_object()) {
    if (auto it = j.find("error"); it != j.end() && it->is_string()) return util::Error(it->get<std::string>());
  }
  return err;
}

// The link names the running binary whatever the working directory or argv[0]. Empty when it
// cannot be read.
std::string ExePath() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

}  // namespace

// ---- Command line ----------------------------------------------------------------

std::expected<Flags, util::Error> ParseFlags(const std::vector<std::string>& args) {
  // A boolean value that cannot be read counts as false instead of failing the parse. The
  // launch-cmd text is kept as given; IsCommand tells whether it names a command.
  Flags f;
  util::Error err = util::flagset::Parse(kFlags, args, [&](const util::flagset::Flag& flag, std::string_view value) {
    if (flag.name == "launch-cmd") {
      f.launchCmd = value;
    } else {
      (flag.name == "launch-gui" ? f.launchGui : f.launchElev) =
          util::ParseBoolWords(value, util::kTrueFalse).value_or(false);
    }
  });
  if (err) return std::unexpected(std::move(err));
  return f;
}

std::string Usage(std::string_view program) { return util::flagset::Usage(program, kFlags); }

// ---- Start-up -----------------------------------------------------------------------

void ApplyTrayBuild() {
  // Starts from the default services and replaces two, so the others keep their usual behaviour.
  // The tray then always reports no container and no detected features.
  hostname::HostServices s = hostname::DefaultHostServices();
  s.isContainerized = [] { return false; };
  s.isFeaturePresent = [](std::string_view) { return false; };
  hostname::SetHostServices(std::move(s));
}

std::string LogFilePath() {
  return (fs::path(winutil::GetProductFolders(agent::common::kProductName).logs) / "lumora.log").string();
}

util::Error EnableLoggingToFile() {
  nlohmann::json c;
  c["minlevel"] = "debug";
  c["formats"]["common"] = config::buildCommonFormat("LUMORA", false);
  // The innermost braces are key and value pairs, the next pair makes them one object, and the
  // outer one is the list of outputs. With one level fewer, the array would hold five small arrays
  // instead of an object.
  c["outputs"] = nlohmann::json::array(
      {{{"type", "rollingfile"}, {"format", "common"}, {"path", LogFilePath()}, {"maxsize", 1000000}, {"maxrolls", 2}}});
  auto logger = backend::NewLoggerFromConfig(c.dump());
  if (!logger) return logger.error();
  // With a log level already present, logging is running and the new logger replaces the current
  // one; otherwise it is installed for the first time.
  if (log::GetLogLevel().has_value()) {
    if (util::Error err = log::ChangeLogLevel(*logger, "debug")) return err;
  } else {
    log::SetupLogger(*logger, "debug");
  }
  return {};
}

bool IsUserAnAdmin() { return platform::security::IsElevated(); }

// Root started on behalf of a user counts as that user: (0, 1000) gives 1000. With no invoking
// user, (0, -1) stays 0, and a process that is not root keeps its own id, whatever `invoking`
// says.
uid_t GuardUser(uid_t euid, long invoking) {
  if (euid == 0 && invoking >= 0) return static_cast<uid_t>(invoking);
  return euid;
}

// A build version that does not parse shows the label of a default Version.
std::string VersionLabel() {
  auto v = version::New(version::BuildVersion, version::BuildCommit);
  return v ? v->GetNumberAndPre() : version::Version{}.GetNumberAndPre();
}

// ---- Command table and elevation ----------------------------------------------------

const std::vector<std::string>& CommandNames() {
  // RunCommand compares against the same four spellings; a name added here also needs a line
  // there, or it is accepted and does nothing.
  static const std::vector<std::string> names{"StartService", "StopService", "RestartService", "Config"};
  return names;
}

bool IsCommand(std::string_view name) {
  for (const auto& n : CommandNames()) {
    if (n == name) return true;
  }
  return false;
}

namespace {
void RunCommand(std::string_view name) {
  if (name == "StartService") onStart();
  if (name == "StopService") onStop();
  if (name == "RestartService") onRestart();
  if (name == "Config") onConfigure();
}
}  // namespace

// launchElev counts as much as real admin rights. The relaunched copy carries that flag, so it
// runs the command at once and never asks for elevation a second time, even if it finds itself
// without the rights.
void ExecCmdOrElevate(std::string_view name, const Flags& flags, bool admin, Relaunch& relaunch) {
  if (flags.launchElev || admin) {
    RunCommand(name);
    return;
  }
  relaunch.Start(name);
}

// The arguments are in the form ParseFlags reads: for "StopService" the copy gets
// -launch-elev=true and -launch-cmd=StopService.
std::expected<platform::shell::Elevation, util::Error> RelaunchElevated(std::string_view name) {
  return platform::shell::RunAsAdmin(ExePath(), {"-launch-elev=true", "-launch-cmd=" + std::string(name)});
}

// One elevation at a time: a second command during a pending one is dropped with a warning, not
// queued.
void Relaunch::Start(std::string_view name) {
  if (elevation_) {
    log::Warnf("Elevation already in progress, skipping %s", name);
    return;
  }
  auto started = RelaunchElevated(name);
  if (!started) {
    Answered(started.error());
    return;
  }
  // Stored before the check, since Check returns at once when no elevation is held.
  elevation_.emplace(std::move(*started));
  Check();  // pkexec may have answered already
}

void Relaunch::Check() {
  if (!elevation_) return;
  auto answer = elevation_->Check();
  if (!answer) return;
  // Cleared first, so that code run from Answered finds no elevation in progress and Start would
  // accept a new one.
  elevation_.reset();
  Answered(*answer);
}

// An error value means the elevation failed, and the tray stays up. On success the elevated copy
// has taken over, so this process quits if it was given a way to.
void Relaunch::Answered(const util::Error& answer) {
  if (answer) {
    log::Warnf("Failed to launch self as elevated %v", answer);
    return;
  }
  if (quit_) quit_();
}

void onStart() {
  if (util::Error err = agent::servicectl::StartService()) log::Warnf("Failed to start kelvane service %v", err);
}

// Waits on the calling thread: dependents are stopped first, and a service that reports stop
// pending is waited for up to five minutes.
void onStop() {
  if (util::Error err = agent::servicectl::stopService()) log::Warnf("Failed to stop kelvane service %v", err);
}

void onRestart() {
  // The service-control code logs its own warnings.
  if (agent::servicectl::stopService()) return;
  (void)agent::servicectl::StartService();
}

void onConfigure() {
  if (util::Error err = doConfigure()) log::Warnf("Failed to launch gui %v", err);
}

// ---- GUI launch -------------------------------------------------------------------------

util::Error doConfigure() {
  if (util::Error err = LoadConfig()) return util::Errorf("unable to set up global agent configuration: %v", err);
  config::Config& cfg = config::Global();
  // Compared as text, before any request is made: "-1" is the value that turns the GUI off.
  const std::string gui_port = cfg.GetString("GUI_port");
  if (gui_port == "-1") {
    return util::Error("GUI not enabled: to enable, please set an appropriate port in your kelvane.yaml file");
  }
  // The token authenticates the request only; it never leaves this process.
  if (util::Error err = api::apiutil::SetAuthToken(cfg)) return err;
  auto base = api::apiutil::BaseURL(cfg);
  if (!base) return base.error();
  api::apiutil::Client client = api::apiutil::GetClient(cfg);
  client.timeout = kCSRFTimeout;
  // The agent hands out the code that SigninAddress puts into the browser's address, so the agent
  // must be running for the GUI to open.
  auto code = api::apiutil::DoGet(client, *base + "/agent/gui/csrf-token");
  if (!code) {
    return util::Errorf("Could not reach agent: %v \nMake sure the agent is running before attempting to open the GUI",
                        APIError(code.error()));
  }
  // No code: the agent serves no GUI, there is nothing to open.
  if (code->empty()) return util::Error("error opening GUI: the agent's GUI is not running");
  if (util::Error err = OpenURL(agent::gui::SigninAddress(gui_port, *code))) {
    return util::Error("error opening GUI: " + err.message());
  }
  log::Debugf("GUI opened at 127.0.0.1:%s\n", gui_port);
  return {};
}

// For root there are two tries: as the invoking user, then, if there is none or that start fails,
// as the current process with a warning. Other users go straight to the last line.
util::Error OpenURL(const std::string& url) {
  const std::vector<std::string> argv{"xdg-open", url};
  if (::geteuid() == 0) {
    // With full rights: the browser runs as the user who elevated us.
    if (const long uid = platform::shell::InvokingUser(); uid > 0) {
      util::Error err = platform::shell::Spawn(argv, uid);
      if (!err) return {};
      log::Debugf("Starting the browser as user %d: %v", uid, err);
    }
    log::Warn("Failed to launch configuration page as non-elevated, will launch as current process.");
  }
  return platform::shell::Spawn(argv);
}

// ---- Flare --------------------------------------------------------------------------------

std::string NormalizeTicket(std::string_view ticket) {
  // The sign is taken off only for the digit check. "+42" and "007" come back as written, while
  // "", "+", "12a" and "+-5" give "0".
  std::string_view digits = ticket;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return "0";
  int64_t v = 0;
  // from_chars takes a minus sign but no plus sign.
  std::string_view num = ticket[0] == '+' ? ticket.substr(1) : ticket;
  // Parsed only to test the range; the number itself is not used. "9223372036854775808" is one too
  // many for int64_t and gives "0".
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  if (ec != std::errc() || p != num.data() + num.size()) return "0";
  return std::string(ticket);
}

bool EmailMatches(std::string_view email) {
  static const RE2 pattern("^[A-Za-z0-9_.-]+@([A-Za-z0-9_-]+\\.)+[A-Za-z0-9_-]{2,4}$");
  return RE2::FullMatch(re2::StringPiece(email.data(), email.size()), pattern);
}

// Asks the agent for the archive first and builds one locally if that call fails; either way the
// resulting path is uploaded. Errors before the call, such as a missing token, end it without a
// local archive.
FlareOutcome requestFlare(const std::string& ticket, const std::string& email) {
  log::Debug("Asking the agent to build the flare archive.");
  if (util::Error err = LoadConfig()) return {"", util::Errorf("unable to load Kelvane config file: %v", err)};
  config::Config& cfg = config::Global();
  auto base = api::apiutil::BaseURL(cfg);
  if (!base) return {"", base.error()};
  api::apiutil::Client client = api::apiutil::GetClient(cfg);
  client.timeout = kFlareTimeout;
  std::string log_file = cfg.GetString("log_file");
  if (log_file.empty()) log_file = agent::common::DefaultLogFile();
  std::string jmx_log_file = cfg.GetString("jmx_log_file");
  // Placed beside the main log: with "/var/log/a/agent.log" it is "/var/log/a/beanpoll.log". Both
  // paths are used only by the local archive.
  if (jmx_log_file.empty()) jmx_log_file = (fs::path(log_file).parent_path() / "beanpoll.log").string();
  if (util::Error err = api::apiutil::SetAuthToken(cfg)) return {"", err};

  std::string path;
  const std::string url = *base + "/agent/flare";
  auto answer = api::apiutil::DoPost(client, url, "application/json", "");
  if (answer) {
    path = *answer;
  } else {
    util::Error reason;
    // An error status carries the answer's body as the error's text; a
    // transport failure ("POST <url>: ...") has no answer at all.
    const std::string& text = answer.error().message();
    // Relies on `url` being the very string given to DoPost, as the prefix is built from it. An
    // empty error text also counts as no answer.
    const bool had_body = !text.empty() && !text.starts_with("POST " + url + ": ");
    if (had_body) {
      log::Warnf("The agent ran into an error while making the flare: %s\n", answer.error());
      reason = util::Errorf("Error getting flare from running agent: %s", answer.error());
    } else {
      log::Debug("The agent was unable to make the flare.");
      reason = util::Errorf("Error getting flare from running agent: %w", answer.error());
    }
    log::Debug("Initiating flare locally.");
    flare::ArchiveOptions o;
    o.local = true;
    o.distPath = agent::common::GetDistPath();
    o.pythonChecksPath = (fs::path(agent::common::getInstallPath()) / "checks.d").string();
    o.logFiles = {log_file, jmx_log_file};
    // Hands the failed call's reason to the archive builder along with the other options.
    o.agentError = reason;
    auto local = flare::CreateArchive(cfg, o);
    if (!local) {
      log::Errorf("The flare zipfile failed to be created: %s\n", local.error());
      return {"", local.error()};
    }
    path = *local;
  }
  log::Warnf("%s is going to be uploaded to Zephrel\n", path);
  // The ticket and email go out as given; NormalizeTicket and EmailMatches are not applied here.
  flare::UploadResult r = flare::SendFlare(cfg, path, ticket, email);
  log::Debug(r.text);
  // Text and error are returned together, so a failed upload can still bring a message to show.
  return {r.text, r.err};
}

}  // namespace kelvane::lumora
