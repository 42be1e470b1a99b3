/*
 * Builds the support archive from two ends: the command collects profiles, obtains an archive
 * path, asks for confirmation and uploads, while the agent's end decodes the posted profiles and
 * builds the archive in its own process. FlareCommand prepares configuration, logger and e-mail,
 * then hands over to MakeFlare, which takes the path from RequestArchive or, with the local
 * option, from CreateLocalArchive. RequestArchive posts the profiles as base64 in JSON, the form
 * ParseFlareProfiles reads, and turns to the local build when the agent yields no archive.
 * Settings raised in the running agent for profiling are sent back to their earlier values before
 * ReadProfileData returns.
 */
#include "cmd/agent/app/flare_command.h"

#include <sys/stat.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>

#include "pkg/util/nlohmann/json.h"

#include "cmd/agent/app/api_client.h"
#include "cmd/agent/app/kubernetes_components.h"
#include "cmd/agent/app/metadata_setup.h"
#include "cmd/agent/app/start.h"
#include "cmd/agent/common/common.h"
#include "pkg/api/apiutil/apiutil.h"
#include "pkg/config/derived.h"
#include "pkg/config/setup_logger.h"
#include "pkg/status/configcheck.h"
#include "pkg/status/status.h"
#include "pkg/tagger/tagger.h"
#include "pkg/util/base64.h"
#include "pkg/util/context.h"
#include "pkg/util/docker/docker.h"
#include "pkg/util/json_depth.h"
#include "pkg/util/kubernetes/kubelet/register/register.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"
#include "pkg/workloadmeta/store.h"

namespace kelvane::agent::app {
namespace {

namespace apiutil = ::kelvane::api::apiutil;
namespace fs = std::filesystem;

// Flushed at each line, so that a notice such as the profile's length is out before the long wait
// it announces.
void Line(std::ostream& out, const std::string& s) { out << s << "\n" << std::flush; }

// ---- Runtime profiling settings of the running agent -----------------------------

std::expected<std::string, util::Error> SetRuntimeSettingOf(config::Config& cfg, std::ostream& out,
                                                            const std::string& name, int64_t value) {
  // The result is the value from before the change, so Get has to come before Set. A failure up to
  // and including Get leaves the setting as it was, and the caller has nothing to restore.
  auto c = NewSettingsClient(cfg);
  if (!c) return std::unexpected(util::Errorf("failed to initialize settings client: %v", c.error()));
  Line(out, common::Blue(util::Sprintf("Setting %s to %v", name, value)));
  if (util::Error err = apiutil::SetAuthToken(cfg)) {
    return std::unexpected(util::Errorf("unable to set up authentication token: %v", err));
  }
  auto prev = c->Get(name);
  if (!prev) return std::unexpected(util::Errorf("failed to get current value of %s: %v", name, prev.error()));
  auto set = c->Set(name, util::Sprintf("%d", value));
  if (!set) return std::unexpected(util::Errorf("failed to set %s to %v: %v", name, value, set.error()));
  return *prev;
}

using PreviousSettings = std::map<std::string, std::string>;

// Each entry goes into `prev` as soon as its setting has been changed. When the second change
// fails, the first is therefore already there for the caller to undo. A setting is touched only if
// its flag is on and its value is above zero, so with the default options `prev` stays empty.
util::Error SetRuntimeProfilingSettings(config::Config& cfg, const FlareOptions& o, std::ostream& out,
                                        PreviousSettings& prev) {
  if (o.profileMutex && o.profileMutexFraction > 0) {
    auto p = SetRuntimeSettingOf(cfg, out, "runtime_mutex_profile_fraction", o.profileMutexFraction);
    if (!p) return p.error();
    prev["runtime_mutex_profile_fraction"] = *p;
  }
  if (o.profileBlocking && o.profileBlockingRate > 0) {
    auto p = SetRuntimeSettingOf(cfg, out, "runtime_block_profile_rate", o.profileBlockingRate);
    if (!p) return p.error();
    prev["runtime_block_profile_rate"] = *p;
  }
  return {};
}

// Best effort: a failure is printed, not returned, and does not keep the remaining settings from
// being restored. The authentication token is not set again here, because an entry in `prev` means
// that SetRuntimeSettingOf has already done so in this process.
void ResetRuntimeProfilingSettings(config::Config& cfg, std::ostream& out, const PreviousSettings& prev) {
  if (prev.empty()) return;
  auto c = NewSettingsClient(cfg);
  if (!c) {
    Line(out, common::Red(util::Sprintf("Failed to restore runtime settings: %v", c.error())));
    return;
  }
  for (const auto& [name, value] : prev) {
    // The value was read as JSON: a number is its own text.
    std::string text = value;
    // Parsed without exceptions: text that is no JSON is sent back as it came. A JSON string loses
    // its quotes, so "100" in quotes becomes 100, while a bare 100 stays as it is.
    auto j = nlohmann::json::parse(value, nullptr, false);
    if (!j.is_discarded() && j.is_string()) text = j.get<std::string>();
    Line(out, common::Blue(util::Sprintf("Restoring %s to %v", name, text)));
    if (auto r = c->Set(name, text); !r) {
      Line(out, common::Red(util::Sprintf("Failed to restore previous value of %s: %v", name, r.error())));
    }
  }
}

// Each way out passes through ResetRuntimeProfilingSettings, even when the setup itself failed,
// since `prev` may then hold the first setting. A new early return has to do the same, or the
// running agent goes on with the profiling rates of this flare.
util::Error ReadProfileData(config::Config& cfg, const FlareOptions& o, std::ostream& out, flare::ProfileData& pdata) {
  PreviousSettings prev;
  if (util::Error err = SetRuntimeProfilingSettings(cfg, o, out, prev)) {
    ResetRuntimeProfilingSettings(cfg, out, prev);
    return err;
  }
  const int seconds = static_cast<int>(o.profile);
  Line(out, common::Blue(util::Sprintf("Getting a %ds profile snapshot from core.", seconds)));
  const std::string core = "http://127.0.0.1:" + cfg.GetString("expvar_port") + "/debug/pprof";
  if (util::Error err = flare::CreatePerformanceProfile("core", core, seconds, pdata)) {
    ResetRuntimeProfilingSettings(cfg, out, prev);
    return err;
  }
  // The trace program is left out when `apm_config.enabled` has been set to false; while the key
  // is unset, its profile is still tried. The core profile already in `pdata` is kept and the
  // result is a success.
  if (cfg.IsSet("apm_config.enabled") && !cfg.GetBool("apm_config.enabled")) {
    ResetRuntimeProfilingSettings(cfg, out, prev);
    return {};
  }
  const int64_t timeout = cfg.GetInt("apm_config.receiver_timeout");
  int traceSeconds = 4;
  // Keeps the trace profile below the receiver's timeout. For a profile of 30 seconds, a timeout
  // of 60 gives 30 and a timeout of 20 gives 19. Without a positive timeout it is 4 seconds,
  // whatever length was asked for.
  if (timeout > 0) traceSeconds = seconds < timeout ? seconds : static_cast<int>(timeout - 1);
  Line(out, common::Blue(util::Sprintf("Getting a %ds profile snapshot from trace.", traceSeconds)));
  const std::string port =
      cfg.IsSet("apm_config.receiver_port") ? cfg.GetString("apm_config.receiver_port") : std::string("8126");
  util::Error err =
      flare::CreatePerformanceProfile("trace", "http://127.0.0.1:" + port + "/debug/pprof", traceSeconds, pdata);
  ResetRuntimeProfilingSettings(cfg, out, prev);
  return err;
}

// ---- Archive ---------------------------------------------------------------------

// The agent's engine client, as the flare's container entries ask it.
class FlareEngine final : public flare::ContainerEngine {
 public:
  explicit FlareEngine(docker::DockerUtil* du) : du_(du) {}

  std::expected<std::string, util::Error> InspectSelf() override {
    return du_->InspectSelfDocument(util::Background());
  }

  // When the name cannot be resolved the id itself is returned, so the caller gets a text to show
  // and no error.
  std::string ImageName(const std::string& id) override {
    return du_->ResolveImageName(util::Background(), id).value_or(id);
  }

  // `.All` asks the engine for stopped containers too. The strings are moved out of the list,
  // which is local and not read again; the ports are copied field by field into the flare's own
  // type.
  std::expected<std::vector<flare::ListedContainer>, util::Error> ListAll(int limit) override {
    auto list = du_->RawContainerList(util::Background(), docker::ContainerListOptions{.All = true, .Limit = limit});
    if (!list) return std::unexpected(list.error());
    std::vector<flare::ListedContainer> out;
    out.reserve(list->size());
    for (docker::ContainerSummary& c : *list) {
      flare::ListedContainer l{.id = std::move(c.ID),
                               .image = std::move(c.Image),
                               .command = std::move(c.Command),
                               .status = std::move(c.Status),
                               .ports = {},
                               .names = std::move(c.Names)};
      for (const docker::PortSummary& p : c.Ports) l.ports.push_back({p.IP, p.PrivatePort, p.PublicPort, p.Type});
      out.push_back(std::move(l));
    }
    return out;
  }

 private:
  // Borrowed: this class does not delete it, so the DockerUtil has to outlive the engine object.
  docker::DockerUtil* du_;
};

// Handed to the archive options as a function, so the Docker client is looked up when the function
// is called, not while the options are being filled. Without a client the caller gets the reason
// as an error.
std::expected<std::unique_ptr<flare::ContainerEngine>, util::Error> FlareContainerEngine() {
  auto du = docker::GetDockerUtil();
  if (!du) return std::unexpected(du.error());
  return std::make_unique<FlareEngine>(*du);
}

// `agentError` says why the running agent did not build the archive; it is nullopt when the agent
// was not asked. The sources are installed before CreateArchive runs, because this process does
// not have what a running agent has registered.
std::expected<std::string, util::Error> CreateLocalArchive(config::Config& cfg, std::ostream& out,
                                                           const std::vector<std::string>& logFiles,
                                                           const std::optional<flare::ProfileData>& pdata,
                                                           std::optional<util::Error> agentError) {
  Line(out, common::Yellow("Initiating flare locally."));
  InstallLocalFlareSources();
  flare::ArchiveOptions a;
  a.local = true;
  a.distPath = common::GetDistPath();
  a.pythonChecksPath = (fs::path(common::getInstallPath()) / "checks.d").string();
  a.logFiles = logFiles;
  a.profiles = pdata;
  a.agentError = std::move(agentError);
  a.containerEngine = FlareContainerEngine;
  auto path = flare::CreateArchive(cfg, a);
  if (!path) {
    out << util::Sprintf("The flare zipfile failed to be created: %s\n", path.error()) << std::flush;
    return std::unexpected(path.error());
  }
  return *path;
}

// Without profiles the body is the text null, which ParseFlareProfiles reads as none. The bytes go
// through base64 because a profile is binary and a JSON string must be valid UTF-8: a profile "p"
// with the bytes abc becomes {"p":"YWJj"}.
std::string ProfilesJSON(const std::optional<flare::ProfileData>& pdata) {
  if (!pdata) return "null";
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [name, bytes] : *pdata) j[name] = util::Base64StdEncoding().Encode(bytes);
  return j.dump();
}

// Each failure on the way ends in CreateLocalArchive with its cause, so the caller sees an error
// only if the local build fails as well. On success the path is the agent's answer, taken as it
// is; MakeFlare checks that it exists on this side.
std::expected<std::string, util::Error> RequestArchive(config::Config& cfg, std::ostream& out,
                                                       const std::vector<std::string>& logFiles,
                                                       const std::optional<flare::ProfileData>& pdata) {
  Line(out, common::Blue("Asking the agent to build the flare archive."));
  auto base = apiutil::BaseURL(cfg);
  if (!base) {
    Line(out, common::Red(util::Sprintf("Error getting IPC address for the agent: %s", base.error())));
    return CreateLocalArchive(cfg, out, logFiles, pdata, base.error());
  }
  if (util::Error err = apiutil::SetAuthToken(cfg)) {
    Line(out, common::Red(util::Sprintf("Error: %s", err)));
    return CreateLocalArchive(cfg, out, logFiles, pdata, err);
  }
  const std::string url = *base + "/agent/flare";
  auto r = apiutil::DoPost(apiutil::GetClient(cfg), url, "application/json", ProfilesJSON(pdata));
  if (r) return *r;
  // A failed exchange names the method and URL; any other error text is
  // the agent's answer.
  const std::string& msg = r.error().message();
  util::Error agentErr;
  // An empty message counts as a failed exchange, since it holds no answer of the agent to show.
  if (!msg.empty() && !msg.starts_with("POST " + url + ":")) {
    Line(out, common::Red(util::Sprintf("The agent ran into an error while making the flare: %s", msg)));
    agentErr = util::Errorf("Error getting flare from running agent: %s", msg);
  } else {
    Line(out, common::Red("The agent was unable to make the flare. (is it running?)"));
    agentErr = util::Errorf("Error getting flare from running agent: %w", r.error());
  }
  return CreateLocalArchive(cfg, out, logFiles, pdata, agentErr);
}

}  // namespace

void InstallLocalFlareSources() {
  kubelet::RegisterKubeletComponents();
  RegisterKubernetesComponents();
  InstallHostSources();
}

std::vector<std::string> FlareLogFiles(const config::Config& cfg) {
  std::string logFile = cfg.GetString("log_file");
  if (logFile.empty()) logFile = common::DefaultLogFile();
  std::string jmxLogFile = cfg.GetString("jmx_log_file");
  // Derived from the default log file, not from a configured `log_file`: with a default of
  // /x/agent.log this is /x/beanpoll.log, even when `log_file` points elsewhere.
  if (jmxLogFile.empty()) jmxLogFile = (fs::path(common::DefaultLogFile()).parent_path() / "beanpoll.log").string();
  return {logFile, jmxLogFile};
}

util::Error MakeFlare(config::Config& cfg, const FlareOptions& o, const std::string& caseID, std::istream& in,
                      std::ostream& out) {
  const std::vector<std::string> logFiles = FlareLogFiles(cfg);
  std::optional<flare::ProfileData> pdata;
  // -1, the default, means no profile and goes straight on to the archive. Values such as 0 or 29
  // print the message and stop before any archive is built.
  if (o.profile >= 30) {
    flare::ProfileData p;
    if (util::Error err = ReadProfileData(cfg, o, out, p)) {
      Line(out, common::Red(util::Sprintf("Could not collect performance profile: %s", err)));
      return err;
    }
    pdata = std::move(p);
  } else if (o.profile != -1) {
    Line(out, common::Red(util::Sprintf("Invalid value for profiling: %d. Please enter an integer of at least 30.",
                                        o.profile)));
    return {};
  }
  auto path =
      o.local ? CreateLocalArchive(cfg, out, logFiles, pdata, std::nullopt) : RequestArchive(cfg, out, logFiles, pdata);
  if (!path) return path.error();
  // An agent in another container can answer with a path that does not exist here, hence the check
  // before the upload is offered. The error is built first, because printing could change errno.
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) {
    const util::Error err = util::Errorf("stat %s: %s", *path, std::strerror(errno));
    Line(out, common::Red(util::Sprintf("The flare zipfile \"%s\" does not exist.", *path)));
    Line(out, common::Red("If the agent running in a different container try the '--local' option to generate the "
                          "flare locally"));
    return err;
  }
  Line(out, util::Sprintf("%s is going to be uploaded to Zephrel", common::Yellow(*path)));
  // With `send` the question is skipped. A refusal is no error: the archive stays on disk and its
  // path is printed for later use.
  if (!o.send && !common::AskForConfirmation(in, out, "Are you sure you want to upload a flare? [y/N]")) {
    Line(out, util::Sprintf("Aborting. (You can still use %s)", common::Yellow(*path)));
    return {};
  }
  // The text is printed whether or not the upload succeeded; the error alone decides the result of
  // the command.
  flare::UploadResult r = flare::SendFlare(cfg, *path, caseID, o.email);
  Line(out, r.text);
  return r.err;
}

// `o` is taken by value because the e-mail typed at the prompt is stored in it. The configuration
// is set up before the logger, which is given `cfg`, and both come before the prompt, so a broken
// setup ends the command without asking anything.
util::Error FlareCommand(FlareOptions o, const std::vector<std::string>& args) {
  if (Globals().noColor) common::DisableColor();
  config::Config& cfg = config::Global();
  if (util::Error err = common::setupConfig(cfg, Globals().confFilePath, "", false, true).error) {
    return util::Errorf("unable to set up global agent configuration: %v", err);
  }
  if (util::Error err =
          config::SetupLogger(cfg, std::string(config::kCoreLoggerName), "off", "", "", false, true, false)) {
    std::cout << util::Sprintf("Cannot setup logger, exiting: %v\n", err) << std::flush;
    return err;
  }
  const std::string caseID = args.empty() ? "" : args[0];
  if (o.email.empty()) {
    auto email = common::askForInput(std::cin, std::cout, "Please enter your email: ", "");
    if (!email) {
      std::cout << "Error reading email, please retry or contact support\n" << std::flush;
      return email.error();
    }
    o.email = *email;
  }
  return MakeFlare(cfg, o, caseID, std::cin, std::cout);
}

std::expected<std::optional<flare::ProfileData>, util::Error> ParseFlareProfiles(std::string_view body) {
  if (body.empty()) return std::nullopt;
  // Nesting is checked on the raw text, before the parser builds a tree from a body that came with
  // a request.
  if (util::Error err = util::CheckJSONDepth(body)) return std::unexpected(err);
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(util::Error(e.what()));
  }
  if (j.is_null()) return std::nullopt;
  if (!j.is_object()) {
    return std::unexpected(util::Errorf("cannot unmarshal %s into a map of profile names to base64 texts", j.type_name()));
  }
  flare::ProfileData p;
  for (auto it = j.begin(); it != j.end(); ++it) {
    // A null entry is dropped without a word, whereas any other value that is no string refuses
    // the whole body.
    if (it.value().is_null()) continue;
    if (!it.value().is_string()) {
      return std::unexpected(util::Errorf("cannot unmarshal %s into the base64 text of profile %q",
                                          it.value().type_name(), it.key()));
    }
    auto bytes = util::Base64StdEncoding().Decode(it.value().get<std::string>());
    if (!bytes) return std::unexpected(util::Errorf("profile %q: %v", it.key(), bytes.error()));
    // Checked after decoding, so bad base64 fails the request even under a name that would have
    // been skipped.
    if (!flare::IsPlainProfileName(it.key())) {
      (void)log::Warnf("skipping the profile %q of the flare request: not a plain file name", it.key());
      continue;
    }
    p[it.key()] = std::move(*bytes);
  }
  // May be an empty map, for instance when each name was skipped. That differs from nullopt, which
  // stands for a request without profiles.
  return p;
}

std::expected<std::string, util::Error> MakeFlareInAgent(config::Config& cfg,
                                                         std::optional<flare::ProfileData> pdata) {
  flare::ArchiveOptions a;
  a.local = false;
  a.distPath = common::GetDistPath();
  a.pythonChecksPath = (fs::path(common::getInstallPath()) / "checks.d").string();
  a.logFiles = FlareLogFiles(cfg);
  a.profiles = std::move(pdata);
  a.containerEngine = FlareContainerEngine;
  // `cfg` is captured by reference and must stay alive for as long as this function can be called.
  a.inAgent.status = [&cfg]() -> std::expected<std::string, util::Error> { return status::GetAndFormatStatus(cfg); };
  a.inAgent.configCheck = []() -> std::expected<std::string, util::Error> {
    // Nothing is there until the agent has loaded its configurations; a flare asked for that early
    // gets an error from this function in place of the listing.
    auto answer = status::CurrentConfigCheck();
    if (!answer) return std::unexpected(util::Error("the agent has not loaded its configurations yet"));
    std::string out;
    if (util::Error err = status::PrintConfigCheck(out, *answer, true)) return std::unexpected(err);
    return out;
  };
  a.inAgent.taggerList = []() -> std::expected<std::string, util::Error> {
    const std::string json = tagger::List(tagger::collectors::HighCardinality).ToJson();
    // Parsed only to indent it, one tab per level. Text that does not parse is returned unchanged
    // instead of failing the entry.
    auto parsed = nlohmann::json::parse(json, nullptr, false);
    if (parsed.is_discarded()) return json;
    return parsed.dump(1, '\t');
  };
  a.inAgent.workloadList = []() -> std::expected<std::string, util::Error> {
    std::ostringstream out;
    workloadmeta::GetGlobalStore().Dump(true).Write(out, false);
    return out.str();
  };
  return flare::CreateArchive(cfg, a);
}

}  // namespace kelvane::agent::app
