/*
 * Keeps the running tailers in step with the active sources and the files on disk. One thread in
 * run receives sources, scan ticks and test calls, so the tailer, worker and source collections
 * need no lock; Stop touches them only after joining that thread. An added source goes straight
 * through launchTailers, files that appear later are found by scan, and both use startNewTailer,
 * which picks the start position and hands the tailer to the worker of its pipeline channel.
 */
#include "pkg/logs/input/file/scanner.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>

#include "pkg/config/config.h"
#include "pkg/logs/config/regex.h"
#include "pkg/util/clock.h"
#include "pkg/util/log/log.h"
#include "pkg/util/select.h"
#include "pkg/util/thread.h"

namespace kelvane::logs::input::file {
namespace {

std::string LowerTrim(std::string s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  s = b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

ScannerOptions ScannerOptionsFromConfig(const ::kelvane::config::Config& cfg) {
  ScannerOptions o;
  o.openFilesLimit = static_cast<int>(cfg.GetInt("logs_config.open_files_limit"));
  o.tailerSleepDuration = std::chrono::seconds(1);
  o.validatePodContainerID = cfg.GetBool("logs_config.validate_pod_container_id");
  // Going through a double keeps fractions, so 0.5 means 500 ms; a zero or negative period falls
  // back to ten seconds.
  o.scanPeriod = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(cfg.GetFloat64("logs_config.file_scan_period")));
  if (o.scanPeriod <= std::chrono::nanoseconds::zero()) o.scanPeriod = std::chrono::seconds(10);
  o.decoderSettings = decoder::SettingsFromConfig(cfg);
  o.usePodmanLogs = cfg.GetBool("logs_config.use_podman_logs");
  return o;
}

// The objects taken by reference must outlive the scanner. fileProvider_ is built from options_,
// not from the moved-from parameter, which relies on options_ being declared before it.
Scanner::Scanner(config::LogSources& sources, pipeline::Provider& pipelineProvider, const auditor::Registry& registry,
                 ScannerOptions options)
    : addedSources_(sources.GetAddedForType(std::string(config::kFileType))),
      removedSources_(sources.GetRemovedForType(std::string(config::kFileType))),
      pipelineProvider_(pipelineProvider),
      registry_(registry),
      options_(std::move(options)),
      fileProvider_(options_.openFilesLimit, options_.globalWarnings, options_.untrustedRoots) {}

Scanner::~Scanner() { Stop(); }

void Scanner::Start() {
  if (thread_.joinable()) return;
  thread_ = util::StartThread("logs-scan", [this] { run(); });
}

void Scanner::Stop() {
  if (thread_.joinable()) {
    (void)stop_.Send(util::Signal{});
    thread_.join();
  }
  // Every tailer is asked to stop before any is waited for, so they wind down together. Workers
  // stop last because they do the polling for the tailers. A repeated call finds empty collections
  // and does nothing.
  for (auto& [key, t] : tailers_) t->RequestStop();
  for (auto& t : stopping_) t->RequestStop();
  for (auto& [key, t] : tailers_) t->WaitStopped();
  for (auto& t : stopping_) t->WaitStopped();
  tailers_.clear();
  stopping_.clear();
  for (auto& [chan, w] : workers_) w->Stop();
  workers_.clear();
}

void Scanner::run() {
  util::Ticker ticker = util::RealClock().NewTicker(options_.scanPeriod);
  bool done = false;
  while (!done) {
    util::Select()
        .Recv(stop_, [&] { done = true; })
        .Recv(ticker.C(), [&] { scan(); })
        .Recv(calls_,
              [&](std::optional<Call> call) {
                if (!call) return;
                call->fn();
                call->done->Close();
              })
        .Recv(removedSources_,
              [&](std::optional<std::shared_ptr<config::LogSource>> src) {
                if (!src) return;
                auto it = std::find(activeSources_.begin(), activeSources_.end(), *src);
                // The source's tailers run on until the next scan, which stops those whose keys no
                // remaining source yields.
                if (it != activeSources_.end()) activeSources_.erase(it);
              })
        .Recv(addedSources_,
              [&](std::optional<std::shared_ptr<config::LogSource>> src) {
                if (!src) return;
                // Added before launching, so that a source whose files are missing now is tried
                // again at later scans.
                activeSources_.push_back(*src);
                launchTailers(*src);
              })
        .Wait();
  }
  ticker.Stop();
}

// Must not be called on the scanner's own thread, which would then wait for itself. The shared
// pointer keeps the channel alive for whichever side finishes last.
void Scanner::runOnScanner(std::function<void()> fn) {
  auto done = std::make_shared<util::Chan<util::Signal>>(0);
  if (!calls_.Send(Call{std::move(fn), done})) return;
  (void)done->Recv();
}

void Scanner::ScanForTest() {
  runOnScanner([this] { scan(); });
}

std::vector<std::string> Scanner::TailerKeysForTest() {
  std::vector<std::string> keys;
  runOnScanner([&] {
    for (auto& [k, t] : tailers_) keys.push_back(k);
  });
  return keys;
}

void Scanner::launchTailers(const std::shared_ptr<config::LogSource>& source) {
  auto files = fileProvider_.CollectFiles(source);
  if (!files) {
    source->Status.Error(files.error());
    log::Warnf("Could not collect files: %v", files.error());
    return;
  }
  for (const auto& f : *files) {
    if (static_cast<int>(tailers_.size()) >= options_.openFilesLimit) return;
    if (tailers_.contains(f.GetScanKey())) continue;
    config::TailingMode mode = config::TailingModeFromString(source->Config->TailingMode).first;
    // A source with an identifier asks for the beginning whatever its configured mode, though
    // Position still prefers a stored offset.
    if (!source->Config->Identifier.empty()) mode = config::TailingMode::Beginning;
    (void)startNewTailer(f, mode);
  }
}

void Scanner::scan() {
  // Tailers asked to stop at an earlier scan that have ended are let go.
  std::erase_if(stopping_, [](const std::shared_ptr<Tailer>& t) { return t->ShouldStop(); });

  std::vector<File> files = fileProvider_.FilesToTail(activeSources_);
  std::set<std::string> seen;
  // Tailers about to be dropped count until the last loop erases them. With limit 2, tailers A and
  // B and files B and C, C is not started now; A is dropped, and C starts at the next scan.
  int count = static_cast<int>(tailers_.size());
  for (const auto& f : files) {
    std::string key = f.GetScanKey();
    auto it = tailers_.find(key);
    if (it != tailers_.end()) {
      if (it->second->ShouldStop()) continue;  // ended on its own: replaced at the next scan
      seen.insert(key);
      continue;
    }
    if (count < options_.openFilesLimit) {
      // Beginning keeps the lines written before this scan noticed the file. After a failed start
      // the key stays out of tailers_, so the next scan tries again.
      if (startNewTailer(f, config::TailingMode::Beginning)) {
        seen.insert(key);
        ++count;
      }
    }
  }
  for (auto it = tailers_.begin(); it != tailers_.end();) {
    if (seen.contains(it->first)) {
      ++it;
      continue;
    }
    // The scan does not wait for the tailer to end; stopping_ holds it so that Stop still can.
    it->second->RequestStop();
    stopping_.push_back(it->second);
    it = tailers_.erase(it);
  }
}

TailerWorker& Scanner::workerFor(message::MessageChan* chan) {
  auto& w = workers_[chan];
  if (!w) {
    w = std::make_unique<TailerWorker>(chan);
    w->Start();
  }
  return *w;
}

bool Scanner::startNewTailer(const File& file, config::TailingMode mode) {
  if (!file.Source) {
    log::Debug("startNewTailer called with a nil file");
    return false;
  }
  auto type = file.Source->GetSourceType();
  if (options_.validatePodContainerID &&
      (type == config::SourceType::Kubernetes || type == config::SourceType::Docker) && shouldIgnoreFile(file)) {
    return false;
  }
  message::MessageChan* chan = pipelineProvider_.NextPipelineChan();
  if (chan == nullptr) return false;
  TailerOptions topts;
  topts.decoderSettings = options_.decoderSettings;
  topts.usePodmanLogs = options_.usePodmanLogs;
  if (options_.tagProvider) topts.tagProvider = options_.tagProvider(file);
  auto tailer = std::make_shared<Tailer>(chan, file, options_.tailerSleepDuration, std::move(topts));

  std::string id = file.Identifier();
  config::TailingMode m = TailingModeAfterChange(registry_, id, mode);
  auto recovered = Position(registry_, id, m);
  if (!recovered) log::Warnf("Could not recover offset for file with path %v: %v", file.Path, recovered.error());
  const StartPosition pos = recovered.value_or(FallbackPosition(m));
  log::Infof("Starting a new tailer for: %s (offset: %d, whence: %d) for tailer key %s", file.Path, pos.offset,
             pos.whence, file.GetScanKey());
  if (auto startErr = tailer->Start(pos.offset, pos.whence)) {
    log::Warn(startErr);
    return false;
  }
  // Only a tailer that started is registered. Add comes first because the next line moves the
  // pointer away.
  workerFor(chan).Add(tailer);
  tailers_[file.GetScanKey()] = std::move(tailer);
  return true;
}

// Finds the link under containerLogsDir that resolves to this file and compares the container ID
// in its name with the source's identifier. Returns true only on a mismatch: with no link, no
// directory, no 64-digit hex ID in the name or an empty identifier, the file is tailed.
bool Scanner::shouldIgnoreFile(const File& file) const {
  if (!file.Source || !file.Source->Config) return false;
  static const auto containerIDRe = config::Regex::Compile("^[a-fA-F0-9]{64}$");
  namespace fs = std::filesystem;
  std::string linkName;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(options_.containerLogsDir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    if (!it->is_symlink(e2) || it->is_directory(e2)) continue;
    auto target = fs::canonical(it->path(), e2);
    if (e2) {
      log::Debug("Error while resolving symlink of", it->path().string(), ":", e2.message());
      continue;
    }
    if (target.string() == file.Path) {
      linkName = it->path().filename().string();
      break;
    }
  }
  std::string candidate;
  if (auto dash = linkName.rfind('-'); dash != std::string::npos) {
    std::string last = linkName.substr(dash + 1);
    auto dot = linkName.rfind('.');
    std::string ext = dot == std::string::npos ? std::string() : linkName.substr(dot);
    // For web-ID.log, last is ID.log and ext is .log, which leaves ID. In a.b-c the last dot
    // precedes the dash, so ext .b-c is longer than last c, and the size test keeps the
    // subtraction from wrapping.
    if (last.size() >= ext.size() && last.compare(last.size() - ext.size(), ext.size(), ext) == 0) {
      candidate = last.substr(0, last.size() - ext.size());
    }
  }
  const std::string& id = file.Source->Config->Identifier;
  if (!candidate.empty() && containerIDRe && (*containerIDRe)->Match(candidate) && !id.empty()) {
    if (LowerTrim(candidate) != LowerTrim(id)) {
      log::Debugf(
          "We were about to tail a file attached to the wrong container (%s != %s), probably due to short-lived "
          "containers.",
          candidate, id);
      return true;
    }
  }
  return false;
}

}  // namespace kelvane::logs::input::file
