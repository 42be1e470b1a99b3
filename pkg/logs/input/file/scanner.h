// The launcher of the file input: it receives the file sources as they are
// added and removed, keeps one tailer per file within the open-files limit
// and, every scan period, starts tailers for new files and stops those
// whose files are gone or whose sources were removed.
//
//   file::ScannerOptions opts = file::ScannerOptionsFromConfig(cfg);
//   opts.globalWarnings = &warnings;                    // may stay null
//   file::Scanner scanner(sources, *pipelineProvider, registry, opts);
//   scanner.Start();
//   ...
//   scanner.Stop();     // every tailer hands its last lines to the pipeline
//
// Threads: the scanner's own, plus one worker per pipeline that polls all
// tailers feeding that pipeline; never one per file.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/logs/auditor/auditor.h"
#include "pkg/logs/config/sources.h"
#include "pkg/logs/input/file/provider.h"
#include "pkg/logs/input/file/tailer.h"
#include "pkg/logs/pipeline/pipeline.h"
#include "pkg/util/chan.h"

namespace kelvane::config {
class Config;
}

namespace kelvane::logs::input::file {

struct ScannerOptions {
  int openFilesLimit = 100;
  std::chrono::nanoseconds tailerSleepDuration = std::chrono::seconds(1);
  bool validatePodContainerID = false;
  std::chrono::nanoseconds scanPeriod = std::chrono::seconds(10);
  decoder::Settings decoderSettings;
  bool usePodmanLogs = false;
  // The logs agent's global warnings; may be null.
  config::Messages* globalWarnings = nullptr;
  // The tag provider of each new tailer; null gives tailers no extra tags.
  std::function<std::unique_ptr<tag::Provider>(const File&)> tagProvider;
  std::vector<std::string> untrustedRoots = DefaultUntrustedRoots();
  // Where the container-ID check looks for the links of container logs.
  std::string containerLogsDir = "/var/log/containers";
};

// `logs_config.open_files_limit`, `logs_config.validate_pod_container_id`,
// `logs_config.file_scan_period`, `logs_config.use_podman_logs`, the
// decoder settings and a one-second tailer sleep.
ScannerOptions ScannerOptionsFromConfig(const ::kelvane::config::Config& cfg);

class Scanner {
 public:
  Scanner(config::LogSources& sources, pipeline::Provider& pipelineProvider, const auditor::Registry& registry,
          ScannerOptions options);
  ~Scanner();
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  void Start();
  void Stop();

  // For tests: the scan keys of the running tailers, read on the
  // scanner's thread.
  std::vector<std::string> TailerKeysForTest();
  // Runs one scan now on the scanner's thread and waits for it.
  void ScanForTest();

 private:
  void run();
  void scan();
  void launchTailers(const std::shared_ptr<config::LogSource>& source);
  bool startNewTailer(const File& file, config::TailingMode mode);
  bool shouldIgnoreFile(const File& file) const;
  TailerWorker& workerFor(message::MessageChan* chan);

  config::SourceChan& addedSources_;
  config::SourceChan& removedSources_;
  pipeline::Provider& pipelineProvider_;
  const auditor::Registry& registry_;
  ScannerOptions options_;
  Provider fileProvider_;
  std::vector<std::shared_ptr<config::LogSource>> activeSources_;
  std::map<std::string, std::shared_ptr<Tailer>> tailers_;
  std::map<message::MessageChan*, std::unique_ptr<TailerWorker>> workers_;
  std::vector<std::shared_ptr<Tailer>> stopping_;
  util::Chan<util::Signal> stop_{0};
  // Work for the scanner's thread (tests), with the channel closed when done.
  struct Call {
    std::function<void()> fn;
    std::shared_ptr<util::Chan<util::Signal>> done;
  };
  void runOnScanner(std::function<void()> fn);
  util::Chan<Call> calls_{0};
  std::thread thread_;
};

}  // namespace kelvane::logs::input::file
