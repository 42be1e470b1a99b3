/*
 * Takes the spanhub process from its flags to its end. Run loads the configuration, answers the
 * version and info requests early, sets up logging, the process, statsd and the tagger, then
 * builds the agent and blocks in it until the context is cancelled. Steps that need undoing
 * register a function in one CleanUps object, which undoes them in reverse when Run returns.
 * Set-up errors that rule out running go through osutil::Exitf, while a missing API key or a
 * disabled agent ends in a normal return after a short wait.
 */
#include "pkg/trace/agent/run.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>
#include <vector>

#include "cmd/manager/autoexit.h"
#include "pkg/config/keys.h"
#include "pkg/config/setup_logger.h"
#include "pkg/pidfile/pidfile.h"
#include "pkg/config/remote/subscribe.h"
#include "pkg/tagger/local/tagger.h"
#include "pkg/tagger/tagger.h"
#include "pkg/trace/agent/agent.h"
#include "pkg/trace/agent/grpc_lazy.h"
#include "pkg/trace/features/features.h"
#include "pkg/trace/sampler/remote_rates.h"
#include "pkg/trace/config/config.h"
#include "pkg/trace/info/info.h"
#include "pkg/trace/metrics/metrics.h"
#include "pkg/trace/metrics/timing/timing.h"
#include "pkg/trace/osutil/osutil.h"
#include "pkg/trace/watchdog/panic.h"
#include "pkg/util/agentutil/agentutil.h"
#include "pkg/util/exit_now.h"
#include "pkg/util/log/log.h"
#include "pkg/util/http/http.h"
#include "pkg/util/pprof/pprof.h"
#include "pkg/util/pprof/uploader.h"
#include "pkg/util/profiling/profiling.h"
#include "pkg/util/strfmt.h"
#include "pkg/workloadmeta/store.h"

namespace kelvane::trace::agent {
namespace {

// Clean-ups run last registered first on every way out of Run.
class CleanUps {
 public:
  // The functions run inside the destructor, so they must not throw: an exception leaving it would
  // terminate the process and skip the rest.
  void Add(std::function<void()> fn) { fns_.push_back(std::move(fn)); }
  ~CleanUps() {
    for (auto it = fns_.rbegin(); it != fns_.rend(); ++it) (*it)();
  }

 private:
  std::vector<std::function<void()>> fns_;
};

// The quiet endings keep the process alive this long before it ends.
constexpr auto kQuietExitWait = std::chrono::seconds(5);

// The allocator's statistics of live memory, as text.
void WriteMemProfile(const std::string& path) {
  // "e" opens the file close-on-exec, so child processes do not inherit it.
  FILE* f = std::fopen(path.c_str(), "we");
  if (!f) {
    // The error text is built once, before any logging call can change errno.
    const std::string err = util::Sprintf("open %s: %s", path, std::strerror(errno));
    (void)log::Errorf("Could not create memory profile: %s", err);
    (void)log::Errorf("Could not write memory profile: %s", err);
    return;
  }
  // glibc writes its report as XML; the options argument has to be 0, and a non-zero result means
  // failure.
  if (::malloc_info(0, f) != 0) {
    (void)log::Errorf("Could not write memory profile: %s", std::string(std::strerror(errno)));
  }
  std::fclose(f);
}

}  // namespace

std::string HideKey(const std::string& key) {
  // Also keeps the unsigned size() - 5 below from wrapping around for short keys.
  if (key.size() <= 5) return key;
  return std::string(key.size() - 5, '*') + key.substr(key.size() - 5);
}

namespace {

// Remote configuration comes through the agent's local API: the
// configuration endpoint's and the remote sampling targets' subscriptions.
void SubscribeThroughAgent(::kelvane::config::Config& store) {
  ::kelvane::config::remote::SetSubscribeFunc([&store](int32_t product, ::kelvane::config::remote::ConfigCallback cb) {
    // The store is captured by reference and used at each later subscription, so it must outlive
    // this function. Run passes the process-wide one.
    return SubscribeRemoteConfig(store, product, std::move(cb));
  });
  trace::sampler::SetSubscribeFunc([&store](int32_t product, trace::sampler::RemoteConfigCallback cb) {
    return SubscribeRemoteConfig(
        store, product, [cb = std::move(cb)](const ::kelvane::config::remote::pbgo::ConfigResponse& c) {
          // The sampler's callback takes a version and raw file contents, not the whole response,
          // so the response is flattened here. Null entries are skipped, which can leave fewer
          // files than TargetFiles has.
          std::vector<std::string> files;
          for (const auto& f : c.TargetFiles) {
            if (f) files.push_back(f->Raw);
          }
          return cb(c.ConfigDelegatedTargetVersion, files);
        });
  });
}

void StartCPUProfile(const std::string& path, CleanUps& cleanups) {
  // Opened only to create the file and to get a precise error if the path cannot be written; the
  // descriptor is closed again and the profiler is given the path.
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0) {
    (void)log::Errorf("%v", util::Errorf("open %s: %s", path, std::strerror(errno)));
    return;
  }
  ::close(fd);
  // The stop is registered only if the profiler really started.
  if (pprof::StartCPUProfiler(path)) {
    log::Infof("CPU profiling started...");
    cleanups.Add([] { pprof::StopCPUProfiler(); });
  }
}

void WritePIDFile(const std::string& path, CleanUps& cleanups) {
  if (auto err = pidfile::WritePID(path)) {
    (void)log::Criticalf("Error writing PID file, exiting: %v", err);
    log::Flush();  // the loggers write on their own task
    util::ExitNow(1);
  }
  log::Infof("PID '%d' written to PID file '%s'", static_cast<int>(::getpid()), path);
  // Registered only after a successful write, so a failed start does not delete a file it did not
  // write. The path is copied because the function runs later, from the destructor.
  cleanups.Add([path] { std::remove(path.c_str()); });
}

// The PID file, core dumps, the auto-exit and the profiler: what the
// process sets up about itself before the agent starts.
void SetUpProcess(const util::Context& ctx, const Flags& flags, ::kelvane::config::Config& store, CleanUps& cleanups) {
  // An exception that nothing handles is logged with its stack and counted
  // before the abort.
  watchdog::InstallPanicHandler();
  if (!flags.cpuprofile.empty()) StartCPUProfile(flags.cpuprofile, cleanups);
  if (!flags.pid.empty()) WritePIDFile(flags.pid, cleanups);
  // Missing core dumps cost only diagnostics, so this failure is a warning; a failed auto-exit
  // set-up below is treated as fatal.
  if (auto err = agentutil::SetupCoreDump(store)) {
    (void)log::Warnf("Can't setup core dumps: %v, core dumps might not be available after a crash", err);
  }
  if (auto err = manager::ConfigureAutoExit(ctx, store)) osutil::Exitf("Unable to configure auto-exit, err: %v", err);
}

void SetUpStatsd(const config::AgentConfig& cfg, ::kelvane::config::Config& store, CleanUps& cleanups) {
  auto addr = metrics::FindAddr(cfg.StatsdHost, cfg.StatsdPort, store.GetString("zepstatsd_socket"),
                                store.GetString("zepstatsd_pipe_name"));
  // Folds two failures into one: no address found, or an address that could not be configured.
  util::Error err = addr ? metrics::Configure(*addr, {"version:" + info::Version()}) : addr.error();
  if (err) osutil::Exitf("cannot configure zepstatsd: %v", err);
  cleanups.Add([] { metrics::Flush(); });
  // Runs before the flush: the last window goes out with it.
  cleanups.Add([] { timing::Stop(); });
  if (metrics::Configured()) metrics::Count("kelvane.spanhub.started", 1, {}, 1);
}

// The tagger: the main agent's entities mirrored (through the gRPC module),
// or our own collectors.
void StartTagger(::kelvane::config::Config& store, CleanUps& cleanups) {
  // Records whether the process-wide tagger::Init has been used up. If NewRemoteTagger fails, it
  // has not, and the local tagger still goes through it. If Init fails on the remote tagger, it
  // has, and the local tagger must be initialised directly.
  bool fellBack = false;
  bool remoteUp = false;
  if (store.GetBool("apm_config.remote_tagger")) {
    auto remote = NewRemoteTagger(store);
    if (!remote) {
      log::Infof("starting remote tagger failed. falling back to local tagger: %s", remote.error());
    } else {
      // tagger::Init is not handed a tagger, so the default has to be in place before it is
      // called.
      tagger::SetDefaultTagger(*remote);
      if (auto err = tagger::Init(store)) {
        log::Infof("starting remote tagger failed. falling back to local tagger: %s", err);
        (void)(*remote)->Stop();
        fellBack = true;
      } else {
        remoteUp = true;
      }
    }
  }
  if (!remoteUp) {
    // Started only when our own collectors are used. The background context is never cancelled, so
    // cancelling Run's context does not reach the store through it.
    workloadmeta::GetGlobalStore().Start(util::Background());
    std::shared_ptr<tagger::Tagger> local = tagger::local::NewTagger(tagger::collectors::DefaultCatalog());
    tagger::SetDefaultTagger(local);
    // The process-wide Init runs once: after the fall-back the local
    // tagger's own.
    if (auto err = fellBack ? local->Init() : tagger::Init(store)) log::Errorf("failed to start the tagger: %s", err);
  }
  // Registered whichever tagger was chosen, and even if the local one failed to start, since that
  // failure is only logged and the agent carries on.
  cleanups.Add([] { tagger::Stop(); });
}

void StartInternalProfiling(const config::AgentConfig& cfg, CleanUps& cleanups) {
  // The caller must have checked that ProfilingSettings is set. A copy is taken because the tags
  // are replaced below and cfg is const.
  profiling::Settings ps = *cfg.ProfilingSettings;
  // Profiles are uploaded with the first endpoint's key, or an empty one if there are no
  // endpoints. The lambda below holds its own copy.
  const std::string key = cfg.Endpoints.empty() ? std::string() : cfg.Endpoints[0].APIKey;
  profiling::SetProfilerClient(pprof::NewUploader([key] { return key; }, http::CreateHTTPTransport()));
  ps.Tags = std::vector<std::string>{"version:" + info::Version()};
  if (auto err = profiling::Start(ps)) log::Debugf("Internal profiling: %v", err);
  log::Infof("Internal profiling enabled: %s.", ps.String());
  cleanups.Add([] { profiling::Stop(); });
}

}  // namespace

void Run(const util::Context& ctx, const Flags& flags) {
  // Must come before the first possible Exitf.
  osutil::SetConsoleOutput(flags.info || flags.version);
  if (flags.version) {
    std::cout << info::VersionString() << std::flush;
    return;
  }
  config::LoadResult loaded = config::Load(flags.config);
  if (loaded.err) {
    // The logger does not exist yet, so the message goes to standard output. The wait ends after
    // five seconds or as soon as the context is cancelled.
    if (util::Is(loaded.err, config::ErrMissingAPIKey())) {
      std::cout << loaded.err.message() << "\n" << std::flush;
      (void)ctx.Done().RecvFor(kQuietExitWait);
      return;
    }
    osutil::Exitf("%v", loaded.err);
  }
  // Refers into loaded, which lives until Run returns.
  const config::AgentConfig& cfg = *loaded.cfg;
  if (auto err = info::InitInfo(cfg)) osutil::Exitf("%v", err);
  if (flags.info) {
    if (auto err = info::Info(std::cout, cfg)) osutil::Exitf("Failed to print info: %s", err);
    return;
  }
  auto& store = ::kelvane::config::Global();
  if (auto err = ::kelvane::config::SetupLogger(store, "TRACE", cfg.LogLevel, cfg.LogFilePath,
                                                ::kelvane::config::GetSyslogURI(store), store.GetBool("syslog_rfc"),
                                                store.GetBool("log_to_console"), store.GetBool("log_format_json"))) {
    osutil::Exitf("Cannot create logger: %v", err);
  }
  CleanUps cleanups;
  // Registered first, so it runs last and also writes out what the other clean-ups log.
  cleanups.Add([] { log::Flush(); });
  // The trace feature switches, read once before any reader runs.
  features::Set(store.GetString("apm_config.features"));
  SubscribeThroughAgent(store);
  // Checked only after the logger is set up, so the notice reaches the log, and before the PID
  // file, statsd or the tagger exist, so only the log flush is left to undo.
  if (!cfg.Enabled) {
    log::Infof(
        "spanhub not enabled. Set the environment variable\nKEL_APM_ENABLED=true or add \"apm_config.enabled: "
        "true\" entry\nto your zephrel.yaml. Exiting...");
    (void)ctx.Done().RecvFor(kQuietExitWait);
    return;
  }
  // This order fixes the order of undoing: the tagger stops first, then timing, then the metrics
  // are flushed, then the PID file is removed and the CPU profile stopped.
  SetUpProcess(ctx, flags, store, cleanups);
  SetUpStatsd(cfg, store, cleanups);
  StartTagger(store, cleanups);

  // Declared after cleanups, so the agent is destroyed before any clean-up runs, while the tagger
  // and statsd are still up.
  auto a = NewAgent(ctx, cfg);
  if (!a) osutil::Exitf("%v", a.error());
  log::Infof("Spanhub running on host %s", cfg.Hostname);
  std::string endpoints;
  // Keys enter the log masked by HideKey. Every entry ends with a comma, the last one included.
  for (const auto& e : cfg.Endpoints) endpoints += util::Sprintf("(host: %s, apiKey: %s),", e.Host, HideKey(e.APIKey));
  log::Infof("[kel] Spanhub sending data to %+v", endpoints);
  // Has to start before the agent's Run, which blocks until shutdown.
  if (cfg.ProfilingSettings) StartInternalProfiling(cfg, cleanups);
  (*a)->Run();
  // Written after the agent has stopped but before it is destroyed, so memory it still holds is
  // counted as live.
  if (!flags.memprofile.empty()) WriteMemProfile(flags.memprofile);
}

}  // namespace kelvane::trace::agent
