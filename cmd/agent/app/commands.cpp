#include <signal.h>

#include <cstdio>
#include <deque>
#include <iostream>
#include <memory>
#include <iterator>
#include <optional>

#include <CLI/CLI.hpp>

#include "cmd/agent/app/kubernetes_components.h"
#include "cmd/agent/app/api_client.h"
#include "cmd/agent/app/app.h"
#include "cmd/agent/app/remote_config.h"
#include "cmd/agent/app/check_command.h"
#include "cmd/agent/app/jmx_command.h"
#include "cmd/agent/app/flare_command.h"
#include "cmd/agent/app/services.h"
#include "cmd/agent/app/start.h"
#include "cmd/agent/app/status_commands.h"
#include "cmd/agent/app/zepstatsd_commands.h"
#include "cmd/agent/common/common.h"
#include "cmd/deepsense/config/config.h"
#include "cmd/agent/common/import.h"
#include "cmd/agent/gui/signin/signin.h"
#include "cmd/agent/integrations/integrations.h"
#include "cmd/secrethelper/secrethelper.h"
#include "pkg/collector/corechecks/hostchecks/hostchecks.h"
#include "pkg/collector/corechecks/snmp/snmp.h"
#include "pkg/persistentcache/persistentcache.h"
#include "pkg/config/derived.h"
#include "pkg/config/keys.h"
#include "pkg/config/setup_logger.h"
#include "cmd/agent/app/container_runtimes.h"
#include "pkg/collector/corechecks/containers/containers.h"
#include "pkg/collector/corechecks/cluster/orchestrator/orchestrator.h"
#include "pkg/collector/corechecks/cluster/ksm/ksm.h"
#include "pkg/collector/corechecks/cluster/kubernetesapiserver/kubernetesapiserver.h"
#include "pkg/diagnose/color.h"
#include "pkg/diagnose/diagnose.h"
#include "pkg/util/cloudproviders/cloudproviders.h"
#include "pkg/secrets/secrets.h"
#include "pkg/util/context.h"
#include "pkg/util/exit_now.h"
#include "pkg/util/hostname/hostname.h"
#include "pkg/util/kubernetes/kubelet/register/register.h"
#include "pkg/util/log/log.h"
#include "pkg/util/memory.h"
#include "pkg/util/strfmt.h"
#include "pkg/zepstatsd/stats_command.h"
#include "platform/service/service.h"
#include "relaypack/metrics/register.h"
#include "relaypack/process/register.h"

namespace kelvane::agent::app {
namespace {

void Print(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// ---- hostname, diagnose, launch-gui, secret -------------------------------------------

util::Error doGetHostname() {
  config::Config& cfg = config::Global();
  if (util::Error err = common::setupConfig(cfg, Globals().confFilePath, "", true, true).error) {
    return util::Errorf("unable to set up global agent configuration: %v", err);
  }
  if (util::Error err = config::SetupLogger(cfg, std::string(config::kCoreLoggerName), "off", "", "", false, true, false)) {
    Print(util::Sprintf("Cannot setup logger, exiting: %v\n", err));
    return err;
  }
  auto data = hostname::GetHostnameData(util::Background());
  if (!data) return util::Errorf("Error getting the hostname: %v", data.error());
  Print(data->Hostname + "\n");
  return {};
}

util::Error doDiagnose() {
  config::Config& cfg = config::Global();
  if (util::Error err = common::SetupConfig(Globals().confFilePath)) {
    return util::Errorf("unable to set up global agent configuration: %v", err);
  }
  if (Globals().noColor) common::DisableColor();
  // The agent's log file, as the service writes it.
  std::string logFile = cfg.GetString("log_file");
  if (logFile.empty()) logFile = common::DefaultLogFile();
  if (cfg.GetBool("disable_file_logging")) logFile.clear();
  if (util::Error err = config::SetupLogger(cfg, std::string(config::kCoreLoggerName), cfg.GetString("log_level"),
                                            logFile, config::GetSyslogURI(cfg), cfg.GetBool("syslog_rfc"),
                                            cfg.GetBool("log_to_console"), cfg.GetBool("log_format_json"))) {
    return util::Errorf("Error while setting up logging, exiting: %v", err);
  }
  kubelet::RegisterKubeletComponents();
  RegisterKubernetesComponents();
  return diagnose::RunAll(diagnose::ConsoleOutput());
}

// The GUI's sign-in address holds a one-use code that lapses within a
// minute, never the auth token; it is printed for the user who ran the
// command.
util::Error launchGui() {
  config::Config& cfg = config::Global();
  if (util::Error err = common::setupConfig(cfg, Globals().confFilePath, "", true, true).error) {
    return util::Errorf("unable to set up global agent configuration: %v", err);
  }
  const std::string gui_port = cfg.GetString("GUI_port");
  if (gui_port == "-1") {
    return util::Error("GUI not enabled: to enable, please set an appropriate port in your kelvane.yaml file");
  }
  if (util::Error err = ::kelvane::api::apiutil::SetAuthToken(cfg)) return err;
  auto base = ::kelvane::api::apiutil::BaseURL(cfg);
  if (!base) return base.error();
  auto csrf = ::kelvane::api::apiutil::DoGet(::kelvane::api::apiutil::GetClient(cfg), *base + "/agent/gui/csrf-token");
  if (!csrf) {
    util::Error err = APIErrorOf(csrf.error());
    Print(util::Sprintf("Could not reach agent: %v \nMake sure the agent is running before attempting to open the GUI.\n",
                        err));
    return err;
  }
  if (csrf->empty()) return util::Error("error opening GUI: the agent's GUI is not running");
  Print("Open the GUI at this address (it signs you in once, within a minute):\n" +
        gui::SigninAddress(gui_port, *csrf) + "\n");
  Print("GUI opened at 127.0.0.1:" + gui_port + "\n");
  return {};
}

util::Error showSecretInfo(const config::Config& cfg) {
  auto base = ::kelvane::api::apiutil::BaseURL(cfg);
  if (!base) return base.error();
  auto body = ::kelvane::api::apiutil::DoGet(::kelvane::api::apiutil::GetClient(cfg), *base + "/agent/secrets");
  if (!body) {
    if (util::Error e = APIErrorOf(body.error()); e.message() != body.error().message()) return e;
    return util::Errorf(
        "Could not reach agent: %v\nMake sure the agent is running before requesting the runtime configuration and "
        "contact support if you continue having issues",
        body.error());
  }
  auto info = secrets::SecretInfo::FromJSON(*body);
  if (!info) return util::Errorf("Could not Unmarshal agent answer: %s", *body);
  info->Print(std::cout);
  std::cout.flush();
  return {};
}

util::Error DoSecret() {
  if (Globals().noColor) common::DisableColor();
  config::Config& cfg = config::Global();
  if (util::Error err = common::setupConfig(cfg, Globals().confFilePath, "", true, true).error) {
    Print(util::Sprintf("unable to set up global agent configuration: %v\n", err));
    return {};
  }
  if (util::Error err = common::SetupCommandLogger(cfg)) return err;
  if (util::Error err = ::kelvane::api::apiutil::SetAuthToken(cfg)) {
    Print(err.message() + "\n");
    return {};
  }
  if (util::Error err = showSecretInfo(cfg)) Print(err.message() + "\n");
  return {};
}

// secret-helper read: the request on standard input, the answer on
// standard output as one JSON text without a line end.
util::Error SecretHelperRead(const std::vector<std::string>& args, bool withPrefixes) {
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::string output;
  if (util::Error err = secrethelper::ReadSecrets(input, output, args.size() == 1 ? args[0] : "", withPrefixes,
                                                  secrethelper::KubeClient)) {
    return err;
  }
  std::cout << output;
  std::cout.flush();
  return {};
}

// ---- config ---------------------------------------------------------------------------------

std::expected<SettingsClient, util::Error> getSettingsClient() {
  if (util::Error err = common::SetupCLIConfig(Globals().confFilePath, Globals().noColor)) {
    return std::unexpected(err);
  }
  return NewSettingsClient(config::Global());
}

util::Error showRuntimeConfiguration() {
  auto c = getSettingsClient();
  if (!c) return c.error();
  auto text = c->FullConfig();
  if (!text) return text.error();
  Print(*text + "\n");
  return {};
}

util::Error listRuntimeConfigurableValue() {
  auto c = getSettingsClient();
  if (!c) return c.error();
  auto list = c->List();
  if (!list) return list.error();
  Print("=== Settings that can be changed at runtime ===\n");
  for (const auto& [name, s] : *list) {
    if (!s.Hidden) Print(util::Sprintf("%-30s %s\n", name, s.Description));
  }
  return {};
}

util::Error setConfigValue(const std::vector<std::string>& args) {
  if (args.size() != 2) return util::Error("exactly two parameters are required: the setting name and its value");
  auto c = getSettingsClient();
  if (!c) return c.error();
  auto hidden = c->Set(args[0], args[1]);
  if (!hidden) return hidden.error();
  if (*hidden) {
    Print(
        "IMPORTANT: you have modified a hidden option, this may incur billing charges or have other unexpected "
        "side-effects.\n");
  }
  Print(util::Sprintf("Configuration setting %s is now set to: %s\n", args[0], args[1]));
  return {};
}

// import OLD NEW [-f]: the previous major version's setup converted.
util::Error doImport(const std::vector<std::string>& args, bool force) {
  if (args.size() != 2) return util::Error("please provide all the required arguments");
  if (!Globals().confFilePath.empty()) std::cerr << "Please note configdir option has no effect\n";
  if (Globals().noColor) common::DisableColor();
  return common::ImportConfig(args[0], args[1], force);
}

util::Error getConfigValue(const std::vector<std::string>& args) {
  if (args.size() != 1) return util::Error("a single setting name must be specified");
  auto c = getSettingsClient();
  if (!c) return c.error();
  auto value = c->Get(args[0]);
  if (!value) return value.error();
  Print(util::Sprintf("%s is set to: %v\n", args[0], *value));
  return {};
}

// ---- The tree --------------------------------------------------------------------------------

// What the selected command returned.
struct Outcome {
  util::Error err;
};

// zepstatsd-stats: the common start, then the statistics of the running
// agent's zepstatsd server.
util::Error ZepstatsdStats(CLI::App* c) {
  if (util::Error err = common::SetupCLIConfig(Globals().confFilePath, Globals().noColor)) return err;
  zepstatsd::StatsCommandOptions opts;
  opts.json = c->count("--json") > 0;
  opts.prettyJSON = c->count("--pretty-json") > 0;
  if (c->count("--file") > 0) opts.file = c->get_option("--file")->as<std::string>();
  return zepstatsd::RunZepstatsdStats(opts, APIStatsFetcher(config::Global()), std::cout, std::cin);
}

// `zepstatsd-capture` and `zepstatsd-replay`: the common start, then the
// commands of zepstatsd_commands.h with the flags' values.
// A flag's value, or `def` when it was not given.
template <class T>
T FlagOr(CLI::App* c, const std::string& name, T def) {
  return c->count(name) > 0 ? c->get_option(name)->as<T>() : def;
}

util::Error ZepstatsdCaptureCommand(CLI::App* c) {
  if (util::Error err = common::SetupCLIConfig(Globals().confFilePath, Globals().noColor)) return err;
  CaptureOptions o;
  const std::string text = FlagOr<std::string>(c, "--duration", "1m0s");
  auto d = util::ParseDuration(text);
  if (!d) return util::Errorf("invalid argument \"%s\" for \"-d, --duration\" flag: %v", text, d.error());
  o.duration = *d;
  o.path = FlagOr<std::string>(c, "--path", "");
  o.compressed = FlagOr(c, "--compressed", true);
  return ZepstatsdCapture(config::Global(), o, std::cout);
}

util::Error ZepstatsdReplayCommand(CLI::App* c) {
  if (util::Error err = common::SetupCLIConfig(Globals().confFilePath, Globals().noColor)) return err;
  ReplayOptions o;
  o.file = FlagOr<std::string>(c, "--file", "");
  o.mmap = FlagOr(c, "--mmap", true);
  o.loops = FlagOr<int64_t>(c, "--loops", 1);
  return ZepstatsdReplay(config::Global(), o, std::cout);
}

class Tree {
 public:
  explicit Tree(const std::string& program) : app_(std::make_unique<CLI::App>()) {
    app_->name(program);
    app_->description(
        "Kelvane Agent at your service.\n\nThe Kelvane Agent faithfully collects events and metrics and brings them\n"
        "to Kelvane on your behalf so that you can do something useful with your\nmonitoring and performance data.");
    app_->require_subcommand(0, 1);
    app_->fallthrough();
    app_->add_option("-c,--cfgpath", Globals().confFilePath, "path to directory containing kelvane.yaml");
    app_->add_flag("-n,--no-color", Globals().noColor, "disable color output");
    app_->add_option("--deepsensecfgpath", Globals().deepsenseConfPath, "path to directory containing deepsense.yaml");
    Build();
  }

  CLI::App& app() { return *app_; }
  Outcome& outcome() { return outcome_; }

 private:
  using RunFn = std::function<util::Error(CLI::App*)>;

  CLI::App* Command(CLI::App* parent, const std::string& name, const std::string& shortdesc, RunFn fn,
                    bool hidden = false) {
    CLI::App* c = parent->add_subcommand(name, shortdesc);
    c->fallthrough();
    if (hidden) c->group("");
    if (fn) {
      c->callback([this, c, fn] {
        // Only the selected leaf runs.
        if (!c->get_subcommands().empty()) return;
        outcome_.err = fn(c);
      });
    }
    return c;
  }

  // Runs `fn` when `c` is the selected leaf.
  void Leaf(CLI::App* c, std::function<util::Error()> fn) {
    c->callback([this, c, fn = std::move(fn)] {
      if (!c->get_subcommands().empty()) return;
      outcome_.err = fn();
    });
  }

  template <class T>
  T& Hold(T init = T{}) {
    auto p = std::make_shared<T>(std::move(init));
    holders_.push_back(p);
    return *p;
  }
  void Str(CLI::App* c, const std::string& names, const std::string& help, std::string def = "") {
    c->add_option(names, Hold<std::string>(std::move(def)), help);
  }
  void Bool(CLI::App* c, const std::string& names, const std::string& help, bool def = false) {
    if (def) {
      c->add_option(names, Hold<bool>(true), help)->expected(0, 1)->default_str("true");
    } else {
      c->add_flag(names, Hold<bool>(false), help);
    }
  }
  void Int(CLI::App* c, const std::string& names, const std::string& help, int64_t def) {
    c->add_option(names, Hold<int64_t>(def), help);
  }
  void Count(CLI::App* c, const std::string& names, const std::string& help) {
    c->add_flag(names, Hold<int64_t>(0), help);
  }
  // The positional arguments of a command.
  std::vector<std::string>& Positional(CLI::App* c) {
    auto& v = Hold<std::vector<std::string>>();
    c->add_option("args", v);
    return v;
  }
  void List(CLI::App* c, const std::string& names, const std::string& help) {
    c->add_option(names, Hold<std::vector<std::string>>(), help)->delimiter(',');
  }

  // The commands in the order help lists them.
  void Build() {
    CLI::App* root = app_.get();
    AddCheck(root);
    AddConfig(root);
    AddConfigcheck(root);
    AddServiceControl(root);
    Command(root, "diagnose", "Execute some connectivity diagnosis on your system",
            [](CLI::App*) { return doDiagnose(); });
    AddZepstatsd(root);
    AddFlare(root);
    Command(root, "health", "Print the current agent health", [](CLI::App*) {
      if (Globals().noColor) common::DisableColor();
      config::Config& cfg = config::Global();
      if (util::Error err = common::setupConfig(cfg, Globals().confFilePath, "", true, true).error) {
        return util::Errorf("unable to set up global agent configuration: %v", err);
      }
      if (util::Error err = common::SetupCommandLogger(cfg)) return err;
      return RequestHealth(cfg);
    });
    Command(root, "hostname", "Print the hostname used by the Agent", [](CLI::App*) { return doGetHostname(); });
    AddImport(root);
    Command(root, "installservice", "Installs the agent within the service control manager",
            [this](CLI::App*) { return installService(program); });
    AddIntegration(root);
    AddJmx(root);
    Command(root, "launch-gui", "starts the Kelvane Agent GUI", [](CLI::App*) { return launchGui(); });
    AddRemoteConfig(root);
    Command(root, "remove-service", "Removes the agent from the service control manager",
            [](CLI::App*) { return removeService(); });
    AddRun(root);
    AddSecret(root);
    AddStart(root);
    AddStatus(root);
    AddStreamLogs(root);
    Command(root, "tagger-list", "Print the tagger content of a running agent", [](CLI::App*) {
      if (util::Error err = common::SetupCLIConfig(Globals().confFilePath, Globals().noColor)) return err;
      return TaggerList(config::Global());
    });
    AddVersion(root);
    AddWorkloadList(root);
  }

  void AddCheck(CLI::App* root) {
    auto& o = Hold<CheckOptions>();
    auto& args = Hold<std::vector<std::string>>();
    auto* check = Command(root, "check", "Run the specified check", nullptr);
    check->callback([this, check, &o, &args] { outcome_.err = RunCheckCommand(o, args, check->help()); });
    check->add_option("args", args);
    check->add_flag("-r,--check-rate", o.checkRate,
                    "check rates by running the check twice with a 1sec-pause between the 2 runs");
    check->add_option("-t,--check-times", o.checkTimes, "number of times to run the check");
    check->add_option("--pause", o.pause, "pause between multiple runs of the check, in milliseconds");
    check->add_option("-l,--log-level", o.logLevel,
                      "set the log level (default 'off') (deprecated, use the env var ZR_LOG_LEVEL instead)");
    check->add_option("-d,--delay", o.delay,
                      "delay between running the check and grabbing the metrics in milliseconds");
    check->add_flag("--json", o.json, "format aggregator and check runner output as json");
    check->add_flag("--table", o.table, "format aggregator and check runner output as an ascii table");
    check->add_option("-b,--breakpoint", o.breakpoint,
                      "set a breakpoint at a particular line number (Python checks only)");
    check->add_flag("-m,--profile-memory", o.profileMemory, "run the memory profiler (Python checks only)");
    check->add_flag("--full-sketches", o.fullSketches, "output sketches with bins information");
    check->add_flag("--flare", o.flare, "save check results to the log dir so it may be reported in a flare");
    check
        ->add_option("--discovery-timeout", o.discoveryTimeout,
                     "max retry duration until Autodiscovery resolves the check template (in seconds)")
        ->check(CLI::NonNegativeNumber);
    check
        ->add_option("--discovery-retry-interval", o.discoveryRetryInterval,
                     "duration between retries until Autodiscovery resolves the check template (in seconds)")
        ->check(CLI::NonNegativeNumber);
    check
        ->add_option("--discovery-min-instances", o.discoveryMinInstances,
                     "minimum number of config instances to be discovered before running the check(s)")
        ->check(CLI::NonNegativeNumber);
    const std::pair<const char*, std::string CheckOptions::*> hidden[] = {
        {"--m-dir", &CheckOptions::mDir},   {"--m-frames", &CheckOptions::mFrames},
        {"--m-gc", &CheckOptions::mGC},     {"--m-combine", &CheckOptions::mCombine},
        {"--m-sort", &CheckOptions::mSort}, {"--m-limit", &CheckOptions::mLimit},
        {"--m-diff", &CheckOptions::mDiff}, {"--m-filters", &CheckOptions::mFilters},
        {"--m-unit", &CheckOptions::mUnit}, {"--m-verbose", &CheckOptions::mVerbose}};
    const char* hiddenHelp[] = {"an existing directory in which to store memory profiling data, ignoring clean-up",
                                "the number of stack frames to consider",
                                "whether or not to run the garbage collector to remove noise",
                                "whether or not to aggregate over all traceback frames",
                                "what to sort by between: lineno | filename | traceback",
                                "the maximum number of sorted results to show",
                                "how to order diff results between: absolute | positive",
                                "comma-separated list of file path glob patterns to filter by",
                                "the binary unit to represent memory usage (kib, mb, etc.). the default is dynamic",
                                "whether or not to include potentially noisy sources"};
    for (size_t i = 0; i < std::size(hidden); i++) {
      check->add_option(hidden[i].first, o.*(hidden[i].second), hiddenHelp[i])->group("");
    }
  }

  // config, and its list-runtime, set and get.
  void AddConfig(CLI::App* root) {
    auto* config = Command(root, "config", "Print the runtime configuration of a running agent",
                           [](CLI::App*) { return showRuntimeConfiguration(); });
    Positional(config);
    Positional(Command(config, "list-runtime", "List settings that can be changed at runtime",
                       [](CLI::App*) { return listRuntimeConfigurableValue(); }));
    auto* set = Command(config, "set", "Set, for the current runtime, the value of a given configuration setting", nullptr);
    auto& set_args = Positional(set);
    set->callback([this, &set_args] { outcome_.err = setConfigValue(set_args); });
    auto* get = Command(config, "get", "Get, for the current runtime, the value of a given configuration setting", nullptr);
    auto& get_args = Positional(get);
    get->callback([this, &get_args] { outcome_.err = getConfigValue(get_args); });
  }

  void AddConfigcheck(CLI::App* root) {
    auto& verbose = Hold<bool>(false);
    auto* configcheck = Command(
        root, "configcheck", "Print all configurations loaded & resolved of a running agent", [&verbose](CLI::App*) {
          if (Globals().noColor) common::DisableColor();
          config::Config& cfg = config::Global();
          if (util::Error err = common::setupConfig(cfg, Globals().confFilePath, "", false, true).error) {
            return util::Errorf("unable to set up global agent configuration: %v", err);
          }
          if (util::Error err = common::SetupCommandLogger(cfg)) return err;
          return ConfigCheck(cfg, verbose);
        });
    configcheck->add_flag("-v,--verbose", verbose, "print additional debug info");
  }

  // start-service, stopservice and restart-service.
  void AddServiceControl(CLI::App* root) {
    Command(root, "start-service", "starts the agent within the service control manager",
            [](CLI::App*) { return StartService(); });
    Command(root, "stopservice", "stops the agent within the service control manager",
            [](CLI::App*) { return stopService(); });
    Command(root, "restart-service", "restarts the agent within the service control manager",
            [](CLI::App*) { return restartService(); });
  }

  // zepstatsd-capture, zepstatsd-replay and zepstatsd-stats.
  void AddZepstatsd(CLI::App* root) {
    auto* capture = Command(root, "zepstatsd-capture", "Start a zepstatsd UDS traffic capture",
                            [](CLI::App* c) { return ZepstatsdCaptureCommand(c); });
    Str(capture, "-d,--duration", "Duration traffic capture should span.", "1m0s");
    Str(capture, "-p,--path", "Directory path to write the capture to.");
    Bool(capture, "-z,--compressed", "Should capture be zstd compressed.", true);
    auto* replay = Command(root, "zepstatsd-replay", "Replay zepstatsd traffic",
                           [](CLI::App* c) { return ZepstatsdReplayCommand(c); });
    Str(replay, "-f,--file", "Input file with TCP traffic to replay.");
    Bool(replay, "-v,--verbose", "Verbose replay.");
    Bool(replay, "-m,--mmap", "Mmap file for replay. Set to false to load the entire file into memory instead", true);
    Int(replay, "-l,--loops", "Number of iterationsi to replay.", 1);
    auto* stats = Command(root, "zepstatsd-stats", "Print basic statistics on the metrics processed by zepstatsd",
                          [](CLI::App* c) { return ZepstatsdStats(c); });
    Bool(stats, "-j,--json", "print out raw json");
    Bool(stats, "-p,--pretty-json", "pretty print JSON");
    Str(stats, "-o,--file", "Output the zepstatsd-stats command to a file");
  }

  void AddFlare(CLI::App* root) {
    auto& o = Hold<FlareOptions>();
    auto& args = Hold<std::vector<std::string>>();
    auto* flare = Command(root, "flare", "Collect a flare and send it to Kelvane",
                          [&o, &args](CLI::App*) { return FlareCommand(o, args); });
    flare->add_option("args", args);
    flare->add_option("-e,--email", o.email, "Your email");
    flare->add_flag("-s,--send", o.send, "Automatically send flare (don't prompt for confirmation)");
    flare->add_flag("-l,--local", o.local,
                    "Force the creation of the flare by the command line instead of the agent process (useful when "
                    "running in a containerized env)");
    flare->add_option("-p,--profile", o.profile,
                      "Add performance profiling data to the flare. It will collect a heap profile and a CPU profile "
                      "for the amount of seconds passed to the flag, with a minimum of 30s");
    flare->add_flag("-M,--profile-mutex", o.profileMutex, "Add mutex profile to the performance data in the flare");
    flare->add_option("--profile-mutex-fraction", o.profileMutexFraction,
                      "Set the fraction of mutex contention events that are reported in the mutex profile");
    flare->add_flag("-B,--profile-blocking", o.profileBlocking,
                    "Add the blocking profile of the agent's threads to the performance data in the flare");
    flare->add_option("--profile-blocking-rate", o.profileBlockingRate,
                      "Set the fraction of the threads' blocking events that are reported in the blocking profile");
  }

  void AddImport(CLI::App* root) {
    auto* import = Command(root, "import", "Import and convert configuration files from previous versions of the Agent",
                           nullptr);
    auto& args = Positional(import);
    auto& force = Hold<bool>(false);
    import->add_flag("-f,--force", force, "overwrite existing files");
    import->callback([this, import, &args, &force] {
      if (!import->get_subcommands().empty()) return;
      outcome_.err = doImport(args, force);
    });
  }

  // integration, and its install, remove, freeze and show.
  void AddIntegration(CLI::App* root) {
    auto& o = Hold<integrations::Options>();
    auto* integration = Command(root, "integration", "Kelvane integration manager", nullptr);
    integration->add_flag("-v,--verbose", o.verbose, "enable verbose logging");
    integration->add_flag("-r,--allow-root", o.allowRoot, "flag to enable root to install packages");
    integration->add_flag("-p,--use-sys-python", o.useSysPython, "use system python instead [dev flag]")->group("");
    integration->add_option("--python", o.python,
                            "the version of Python to act upon (2 or 3). defaults to the python_version setting in "
                            "kelvane.yaml");
    auto withGlobals = [&o] {
      integrations::Options opts = o;
      opts.confFilePath = Globals().confFilePath;
      opts.noColor = Globals().noColor;
      if (opts.noColor) common::DisableColor();
      return opts;
    };
    auto* install = Command(integration, "install",
                            "Install Kelvane integration core/extra packages", nullptr);
    install->footer(
        "You must specify a version of the package to install using the syntax: <package>==<version>, with\n"
        " - <package> of the form kelvane-<integration-name>\n - <version> of the form x.y.z");
    auto& installArgs = Positional(install);
    install->add_flag("-w,--local-wheel", o.localWheel,
                      "install an agent check from a locally available wheel file. For your security, only use this "
                      "to install wheels containing an Agent integration and coming from a known source. The Agent "
                      "cannot perform any verification on local wheels.");
    install->add_flag("-t,--third-party", o.thirdParty, "install a community or vendor-contributed integration");
    Leaf(install, [&installArgs, withGlobals] { return integrations::Install(withGlobals(), installArgs); });
    auto* remove = Command(integration, "remove", "Remove Kelvane integration core/extra packages", nullptr);
    auto& removeArgs = Positional(remove);
    Leaf(remove, [&removeArgs, withGlobals] { return integrations::Remove(withGlobals(), removeArgs); });
    auto* freeze = Command(integration, "freeze",
                           "Print the list of installed packages in the agent's python environment", nullptr);
    Leaf(freeze, [withGlobals] { return integrations::Freeze(withGlobals()); });
    auto* show = Command(integration, "show", "Print out information about [package]", nullptr);
    auto& showArgs = Positional(show);
    show->add_flag("-q,--show-version-only", o.showVersionOnly, "only display version information");
    Leaf(show, [show, &showArgs, withGlobals]() -> util::Error {
      if (showArgs.size() != 1) {
        return util::Errorf("accepts %d arg(s), received %d", 1, static_cast<int>(showArgs.size()));
      }
      return integrations::Show(withGlobals(), showArgs);
    });
  }

  // jmx, with list (and what it lists) and collect.
  void AddJmx(CLI::App* root) {
    auto& o = Hold<JmxOptions>();
    auto run = [&o](const char* word) -> RunFn {
      return [&o, word](CLI::App*) { return RunJmxCommandConsole(o, word); };
    };
    auto* jmx = Command(root, "jmx", "Run troubleshooting commands on Beanpoll integrations", nullptr);
    jmx->add_option("-l,--log-level", o.logLevel,
                    "set the log level (default 'debug') (deprecated, use the env var ZR_LOG_LEVEL instead)");
    jmx->add_option("--discovery-timeout", o.discoveryTimeout,
                    "max retry duration until Autodiscovery resolves the check template (in seconds)");
    jmx->add_option("--discovery-retry-interval", o.discoveryRetryInterval,
                    "duration between retries until Autodiscovery resolves the check template (in seconds)");
    jmx->add_option("--discovery-min-instances", o.discoveryMinInstances,
                    "minimum number of config instances to be discovered before running the check(s)");
    auto* list = Command(jmx, "list", "List attributes matched by Beanpoll.", nullptr);
    auto checksAndFlare = [&o](CLI::App* c) {
      c->add_option("--checks", o.checks, "JMX checks (ex: jmx,tomcat)")->delimiter(',');
      c->add_flag("--flare", o.flare, "save jmx list results to the log dir so it may be reported in a flare");
    };
    checksAndFlare(list);
    struct Sub {
      const char* name;
      const char* help;
      const char* word;
    };
    for (const Sub& sub : std::initializer_list<Sub>{
             {"everything", "List every attributes available that has a type supported by Beanpoll.", "list_everything"},
             {"matching", "List attributes that match at least one of your instances configuration.",
              "list_matching_attributes"},
             {"limited",
              "List attributes that do match one of your instances configuration but that are not being collected "
              "because it would exceed the number of metrics that can be collected.",
              "list_limited_attributes"},
             {"collected", "List attributes that will actually be collected by your current instances configuration.",
              "list_collected_attributes"},
             {"not-matching", "List attributes that don\u2019t match any of your instances configuration.",
              "list_not_matching_attributes"},
             {"with-metrics", "List attributes and metrics data that match at least one of your instances configuration.",
              "list_with_metrics"},
             {"with-rate-metrics",
              "List attributes and metrics data that match at least one of your instances configuration, including "
              "rates and counters.",
              "list_with_rate_metrics"}}) {
      Command(list, sub.name, sub.help, run(sub.word))->allow_extras();
    }
    auto* collect = Command(jmx, "collect",
                            "Start the collection of metrics based on your current configuration and display them in "
                            "the console.",
                            run("collect"));
    collect->allow_extras();
    checksAndFlare(collect);
  }

  // remote-config (hidden), with get and dump-store.
  void AddRemoteConfig(CLI::App* root) {
    auto* rc = Command(root, "remote-config", "Remote configuration management command line", nullptr, /*hidden=*/true);
    auto& product = Hold<std::string>();
    auto* rcget = Command(rc, "get", "retrieve configurations of a product",
                          [&product](CLI::App*) { return RemoteConfigGet(Globals().confFilePath, product); });
    rcget->add_option("--product", product, "product name")->required();
    auto& org = Hold<int64_t>(0);
    auto& dc = Hold<std::string>("kelvane.example.com");
    auto* dump = Command(rc, "dump-store", "dump store", [&org, &dc](CLI::App*) { return RemoteConfigDumpStore(dc, org); });
    dump->add_option("--org", org, "organization id");
    dump->add_option("--datacenter", dc, "site");
  }

  void AddRun(CLI::App* root) {
    auto* run_cmd = Command(root, "run", "Run the Agent", [](CLI::App*) { return run(); });
    run_cmd->footer("Runs the agent in the foreground");
    run_cmd->add_option("-p,--pidfile", Globals().pidfilePath, "path to the pidfile");
  }

  // secret, and secret-helper with read.
  void AddSecret(CLI::App* root) {
    Command(root, "secret", "Print information about decrypted secrets in configuration.",
            [](CLI::App*) { return DoSecret(); });
    auto* helper = Command(root, "secret-helper", "Secret management provider helper", nullptr);
    auto* read = Command(helper, "read", "Read secrets", nullptr);
    auto& folder = Positional(read);
    read->get_option("args")->expected(0, 1);
    auto& prefixes = Hold<bool>(false);
    read->add_flag("--with-provider-prefixes", prefixes, "Use prefixes to select the secrets provider (file, k8s_secret)");
    read->callback([this, &folder, &prefixes] { outcome_.err = SecretHelperRead(folder, prefixes); });
  }

  // The deprecated, hidden spelling of run.
  void AddStart(CLI::App* root) {
    auto* start = Command(
        root, "start", "",
        [](CLI::App*) {
          std::fprintf(stderr, "Command \"start\" is deprecated, Use \"run\" instead to start the Agent\n");
          return run();
        },
        /*hidden=*/true);
    start->add_option("-p,--pidfile", Globals().pidfilePath, "path to the pidfile");
  }

  // status, and its component.
  void AddStatus(CLI::App* root) {
    auto& o = Hold<StatusOptions>();
    auto* status = Command(root, "status", "Print the current status", [&o](CLI::App*) {
      if (util::Error err = common::SetupCLIConfig(Globals().confFilePath, Globals().noColor)) return err;
      // The report's Deepsense section follows deepsense.yaml, as the
      // running agent's does; a missing or bad file only leaves it out.
      (void)deepsense::config::Merge(Globals().deepsenseConfPath, config::Global());
      return RequestStatus(config::Global(), o);
    });
    Positional(status);
    status->add_flag("-j,--json", o.json, "print out raw json");
    status->add_flag("-p,--pretty-json", o.prettyJSON, "pretty print JSON");
    status->add_option("-o,--file", o.file, "Output the status command to a file");
    auto& args = Hold<std::vector<std::string>>();
    auto* component = Command(status, "component", "Print the component status", [&o, &args](CLI::App*) {
      config::Config& cfg = config::Global();
      if (util::Error err = common::setupConfig(cfg, Globals().confFilePath, "", true, true).error) {
        return util::Errorf("unable to set up global agent configuration: %v", err);
      }
      if (Globals().noColor) common::DisableColor();
      return ComponentStatus(cfg, args, o);
    });
    component->add_option("args", args);
    component->add_flag("-p,--pretty-json", o.prettyJSON, "pretty print JSON");
    component->add_option("-o,--file", o.file, "Output the status command to a file");
  }

  void AddStreamLogs(CLI::App* root) {
    auto& name = Hold<std::string>();
    auto& type = Hold<std::string>();
    auto& source = Hold<std::string>();
    auto* stream = Command(root, "stream-logs", "Stream the logs being processed by a running agent",
                           [&name, &type, &source](CLI::App*) {
                             if (util::Error err = common::SetupCLIConfig(Globals().confFilePath, Globals().noColor)) {
                               return err;
                             }
                             return StreamLogs(config::Global(), name, type, source);
                           });
    stream->add_option("--name", name, "Filter by name");
    stream->add_option("--type", type, "Filter by type");
    stream->add_option("--source", source, "Filter by source");
  }

  void AddVersion(CLI::App* root) {
    Command(root, "version", "Print the version info", [](CLI::App*) {
      if (Globals().noColor) common::DisableColor();
      Print(common::VersionLine() + "\n");
      return util::Error{};
    });
  }

  void AddWorkloadList(CLI::App* root) {
    auto& verbose = Hold<bool>(false);
    auto* workload =
        Command(root, "workload-list", "Print the workload content of a running agent", [&verbose](CLI::App*) {
          if (util::Error err = common::SetupCLIConfig(Globals().confFilePath, Globals().noColor)) {
            return err;
          }
          return WorkloadList(config::Global(), verbose);
        });
    workload->add_flag("-v,--verbose", verbose, "print out a full dump of the workload store");
  }

  std::unique_ptr<CLI::App> app_;
  Outcome outcome_;
  std::deque<std::shared_ptr<void>> holders_;

 public:
  std::string program;
};

bool IsRunCommand(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "run" || a == "start") return true;
    if (!a.empty() && a[0] != '-') {
      // The value of -c or --deepsensecfgpath comes before the command.
      const std::string& prev = args[i - 1];
      if (prev == "-c" || prev == "--cfgpath" || prev == "--deepsensecfgpath") continue;
      return false;
    }
  }
  return false;
}

}  // namespace

util::Error ExecuteCommand(const std::vector<std::string>& args) {
  Tree tree(args.empty() ? std::string("agent") : args[0]);
  tree.program = args.empty() ? std::string("agent") : args[0];
  CLI::App& app = tree.app();
  std::vector<std::string> rest(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
  std::reverse(rest.begin(), rest.end());
  try {
    app.parse(rest);
  } catch (const CLI::CallForHelp& e) {
    app.exit(e);
    return {};
  } catch (const CLI::CallForAllHelp& e) {
    app.exit(e);
    return {};
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
    return util::Error(e.what());
  }
  if (app.get_subcommands().empty()) {
    Print(app.help());
    return {};
  }
  if (tree.outcome().err) std::fprintf(stderr, "Error: %s\n", tree.outcome().err.message().c_str());
  return tree.outcome().err;
}

int Main(int argc, char** argv) {
  // The payload schemas, before anything encodes or looks a type up.
  relaypack::metrics::RegisterSchema();
  relaypack::process::RegisterSchema();
  // Before any thread has a heap: the memory of a burst (a flood of statsd
  // packets, a wave of contexts that then expire) goes back to the system
  // once freed, instead of staying with the heap of the thread that held it.
  util::KeepHeapReleasable();
  // The stop signals are taken by a task of `run` and of the service; they
  // are blocked before any thread starts so that none of them gets one.
  std::vector<std::string> args(argv, argv + argc);
  // Started by the service layer ("agent is manual-started", the mark in
  // the environment), or with no arguments by a service manager: the
  // process runs as the service, the start arguments going to Execute.
  const bool as_service = !platform::service::IsInteractive() &&
                          (argc == 1 || !platform::service::ServiceStartMark().empty());
  const bool takes_signals = IsRunCommand(args) || as_service;
  if (takes_signals) {
    platform::service::BlockStopSignals();
  } else {
    ::signal(SIGPIPE, SIG_IGN);
  }
  common::SetupProductFolders();
  RegisterEventMessages();
  collector::corechecks::hostchecks::RegisterHostChecks();
  collector::corechecks::snmp::Register();
  // The persistent cache (SNMP discovery, the SNMP listener) lives under `run_path`.
  persistentcache::SetRunPathSource([] { return config::Global().GetString("run_path"); });
  collector::corechecks::containers::RegisterContainerChecks();
  collector::corechecks::cluster::orchestrator::RegisterOrchestratorCheck();
  collector::corechecks::cluster::ksm::Register();
  collector::corechecks::cluster::kubernetesapiserver::Register();
  RegisterContainerRuntimes();
  cloudproviders::RegisterDiagnoses();

  if (as_service) {
    RunService(std::vector<std::string>(args.begin() + 1, args.end()));
    // The loggers write on their own task: what the service logged last
    // (a failed start, above all) is written out before the process ends.
    EndProcess(0);
  }
  util::Error err = ExecuteCommand(args);
  // After a run, the process ends without its destructors: a check left
  // in the background must not hold the exit.
  if (takes_signals) {
    if (err) {
      log::Flush();
      Print(err.message() + "\n");
    }
    EndProcess(err ? 255 : 0);
  }
  if (err) {
    log::Flush();
    // The secrets backend reads secret-helper's standard output as its
    // answer: the error stays on standard error only.
    if (std::find(args.begin(), args.end(), "secret-helper") == args.end()) Print(err.message() + "\n");
    std::fflush(stdout);
    util::ExitNow(255);
  }
  log::Flush();
  return 0;
}

}  // namespace kelvane::agent::app
