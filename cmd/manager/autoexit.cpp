#include "cmd/manager/autoexit.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <mutex>

#include <re2/re2.h>

#include "pkg/sysinfo/process/process.h"
#include "pkg/util/log/log.h"
#include "pkg/util/select.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"

namespace kelvane::manager {
namespace {

struct Global {
  std::mutex mu;
  std::unique_ptr<AutoExitWatcher> watcher;
};
Global& G() {
  static Global g;
  return g;
}

}  // namespace

std::expected<Processes, util::Error> AllProcesses(const std::string& proc_root) {
  auto procs = sysinfo::process::AllProcesses(proc_root);
  if (!procs) return std::unexpected(procs.error());
  Processes out;
  for (const auto& [pid, p] : *procs) {
    std::string name;
    for (size_t i = 0; i < p.Cmdline.size(); i++) name += (i ? " " : "") + p.Cmdline[i];
    out.emplace(pid, Process{pid, std::move(name)});
  }
  return out;
}

noProcessExit::noProcessExit(std::vector<std::shared_ptr<re2::RE2>> excluded, Lister lister)
    : excludedProcesses_(std::move(excluded)), lister_(std::move(lister)) {
  if (!lister_) lister_ = [] { return AllProcesses(); };
}

bool noProcessExit::check() {
  auto procs = lister_();
  if (!procs) {
    log::Debugf("Unable to get processes list to trigger autoexit, err: %w", procs.error());
    return false;
  }
  for (const auto& [pid, p] : *procs) {
    bool excluded = false;
    for (const auto& re : excludedProcesses_) {
      if (re2::RE2::FullMatch(p.name, *re)) {
        excluded = true;
        break;
      }
    }
    if (!excluded) {
      log::Debugf("Processes preventing autoexit: p: %d - %s", pid, p.name);
      return false;
    }
  }
  return true;
}

std::expected<std::unique_ptr<ExitDetector>, util::Error> DefaultNoProcessExit(const std::vector<std::string>& extra,
                                                                                noProcessExit::Lister lister) {
  std::vector<std::shared_ptr<re2::RE2>> compiled;
  std::vector<std::string> patterns = DefaultExcludedProcesses();
  patterns.insert(patterns.end(), extra.begin(), extra.end());
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  for (const auto& p : patterns) {
    // Anchored: the pattern must match the whole process name.
    auto re = std::make_shared<re2::RE2>("(?:" + p + ")", opts);
    if (!re->ok()) return std::unexpected(util::Errorf("error parsing regexp: %s: `%s`", re->error(), p));
    compiled.push_back(std::move(re));
  }
  return std::make_unique<noProcessExit>(std::move(compiled), std::move(lister));
}

std::expected<std::unique_ptr<ExitDetector>, util::Error> DefaultNoProcessExit(const config::Config& cfg) {
  return DefaultNoProcessExit(cfg.GetStringSlice("auto_exit.noprocess.excluded_processes"));
}

AutoExitWatcher::AutoExitWatcher(const util::Context& ctx, std::unique_ptr<ExitDetector> detector,
                                 util::Duration validation_period, Options options)
    : detector_(std::move(detector)),
      validation_(validation_period),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : util::RealClock()) {
  if (!options_.raiseInterrupt) {
    options_.raiseInterrupt = []() -> util::Error {
      if (::kill(::getpid(), SIGINT) != 0) return util::Error(std::strerror(errno));
      return {};
    };
  }
  if (!options_.exitProcess) options_.exitProcess = [](int code) { ::_exit(code); };
  // The ticker exists before the constructor returns, so a test's fake
  // clock sees it at once.
  util::Ticker ticker = clock_.NewTicker(kAutoExitCheckPeriod);
  const util::Time start = clock_.Now();
  auto t = std::make_shared<util::Ticker>(std::move(ticker));
  thread_ = util::StartThread("auto-exit", [this, ctx, start, t] { Loop(ctx, std::move(*t), start); });
}

AutoExitWatcher::~AutoExitWatcher() { Join(); }

void AutoExitWatcher::Join() {
  if (thread_.joinable()) thread_.join();
}

void AutoExitWatcher::Loop(util::Context ctx, util::Ticker ticker, util::Time start) {
  util::Time last_ok = start;
  bool done = false;
  bool trigger = false;
  while (!done) {
    util::Select()
        .Recv(ctx.Done(), [&] { done = true; })
        .Recv(ticker.C(), [&](std::optional<util::Time> tick) {
          const util::Time now = tick.value_or(clock_.Now());
          if (!detector_->check()) {
            last_ok = now;
          } else if (last_ok + validation_ < now) {
            trigger = true;
            done = true;
          }
        })
        .Wait();
  }
  ticker.Stop();
  if (!trigger) return;
  log::Info("Conditions met for automatic exit: triggering stop sequence");
  if (util::Error err = options_.raiseInterrupt()) {
    log::Errorf("Unable to send termination signal - will use os.exit, err: %v", err);
    log::Flush();
    options_.exitProcess(1);
  }
}

util::Error ConfigureAutoExit(const util::Context& ctx, const config::Config& cfg) {
  if (!cfg.GetBool("auto_exit.noprocess.enabled")) return {};
  auto detector = DefaultNoProcessExit(cfg);
  if (!detector) return detector.error();
  struct stat st{};
  const std::string self = "/proc/" + std::to_string(::getpid());
  if (::stat(self.c_str(), &st) != 0) {
    return util::Errorf("cannot find own process, err: %w", util::Error(std::strerror(errno)));
  }
  log::Info("Starting auto-exit watcher");
  const util::Duration validation = std::chrono::seconds(cfg.GetInt("auto_exit.validation_period"));
  auto watcher = std::make_unique<AutoExitWatcher>(ctx, std::move(*detector), validation, AutoExitWatcher::Options{});
  std::unique_ptr<AutoExitWatcher> old;
  {
    std::lock_guard lock(G().mu);
    old = std::move(G().watcher);
    G().watcher = std::move(watcher);
  }
  return {};
}

void WaitAutoExit() {
  std::unique_ptr<AutoExitWatcher> w;
  {
    std::lock_guard lock(G().mu);
    w = std::move(G().watcher);
  }
  if (w) w->Join();
}

}  // namespace kelvane::manager
