// The Docker log launcher: it pairs the "docker" log sources (conf.d,
// container labels through autodiscovery, the collect-all source) with the
// container services of type "docker", and collects each paired
// container's logs either from its json-file log under the engine's data
// folder (a file source for the file scanner) or from the engine's logs
// stream (a Tailer on the launcher's StreamReader). File mode applies only
// to containers whose log driver is "json-file", whose ID is 64 lower-case
// hexadecimal digits and whose stream position is not recorded (unless
// forced); every other container is read from the stream. A stream that
// fails is started again after 1, 2, 4, 8, 16 and 32 s.
//
//   auto l = docker::NewLauncher(opts);       // null without a Docker client
//   l->Start();
//   ...
//   l->Stop();                                 // stream tailers deliver their last lines
//
// The stop never waits on the engine: the loop's queries are cancelled and
// a stream being opened is given up.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/logs/auditor/auditor.h"
#include "pkg/logs/config/sources.h"
#include "pkg/logs/input/docker/container.h"
#include "pkg/logs/input/docker/tailer.h"
#include "pkg/logs/input/service_name.h"
#include "pkg/logs/pipeline/pipeline.h"
#include "pkg/logs/restart/restart.h"
#include "pkg/logs/service/services.h"
#include "pkg/util/chan.h"
#include "pkg/util/context.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"
#include "pkg/util/timer_service.h"

namespace kelvane::docker {
class DockerUtil;
}

namespace kelvane::logs::input::docker {

struct LauncherOptions {
  const ::kelvane::config::Config* cfg = nullptr;
  util::Duration readTimeout = std::chrono::seconds(30);
  std::shared_ptr<config::LogSources> sources;
  std::shared_ptr<service::Services> services;
  pipeline::Provider* pipelineProvider = nullptr;
  const auditor::Registry* registry = nullptr;
  bool tailFromFile = true;
  bool forceTailingFromFile = false;
  // The engine's "<DockerRootDir>/containers"; empty: stream mode only.
  std::string containersDir;
};

// The delays between the start attempts of a failed stream tailer.
inline constexpr int kRestartAttempts = 6;

class Launcher final : public restart::Restartable {
 public:
  Launcher(::kelvane::docker::DockerUtil* du, LauncherOptions opts);
  ~Launcher() override;

  void Start() override;
  void Stop() override;

  // "<containersDir>/<id>/<id>-json.log".
  std::string getPath(const std::string& id) const;
  // Tests: containers followed from the stream, and file sources made.
  size_t StreamTailers();
  size_t FileSources();

 private:
  struct SourceInfoPair {
    std::shared_ptr<config::LogSource> source;
    std::shared_ptr<config::MappedInfo> info;
  };
  struct Restart {
    std::shared_ptr<config::LogSource> source;
    int attempt = 0;
    util::TimerTask timer;
    // Where a stream without a recorded position starts (0: now).
    int64_t creationTime = 0;
  };

  // A source or a service as the loop takes it from its queues.
  struct Incoming {
    enum class Kind { AddedService, RemovedService, AddedSource, RemovedSource };
    Kind kind;
    std::shared_ptr<service::Service> service;
    std::shared_ptr<config::LogSource> source;
  };

  void run();
  void intake();
  void handle(const Incoming& in);
  void addService(const std::shared_ptr<service::Service>& svc);
  void addSource(const std::shared_ptr<config::LogSource>& src);
  void removeSource(const std::shared_ptr<config::LogSource>& src);
  void startTailer(const Container& c, const std::shared_ptr<config::LogSource>& source);
  bool shouldTailFromFile(const Container& c) const;
  void scheduleFileSource(const Container& c, const std::shared_ptr<config::LogSource>& source);
  void unscheduleFileSource(const std::string& id);
  void startSocketTailer(const Container& c, const std::shared_ptr<config::LogSource>& source);
  std::shared_ptr<config::LogSource> overrideSource(const Container& c,
                                                    const std::shared_ptr<config::LogSource>& source);
  void stopTailer(const std::string& id);
  void restartTailer(const std::string& id);
  void attemptRestart(const std::string& id);
  void scheduleRestart(const std::string& id, Restart& r);
  std::string serviceName(const Container& c) const;
  std::string shortImageName(const Container& c) const;
  void onTailerError(const std::string& id);
  void rememberStop(const Tailer& t);
  std::shared_ptr<Tailer> newTailer(const std::string& id, const std::shared_ptr<config::LogSource>& src);
  message::MessageChan* pipelineFor(const std::string& id);
  Since startFor(const std::string& id, Since fromRegistry);

  ::kelvane::docker::DockerUtil* du_;
  LauncherOptions opts_;
  const ServiceNameFunc serviceNameFunc_ = ServiceNameFromTags;
  // Services present before this launcher subscribed, handled at its start
  // (declared before the queues: their subscription fills it).
  std::vector<std::shared_ptr<service::Service>> present_;
  StreamReader reader_;
  config::SourceChan& addedSources_;
  config::SourceChan& removedSources_;
  service::ServiceChan& addedServices_;
  service::ServiceChan& removedServices_;
  util::Chan<util::Signal> stop_{0};
  // Wakes the loop: a tailer failed or a restart attempt is due.
  util::Chan<util::Signal> wake_{1};
  util::Mutex mu_;
  std::deque<std::string> errored_ GUARDED_BY(mu_);
  std::deque<std::string> dueRestarts_ GUARDED_BY(mu_);
  // Taken from the queues by the intake thread, in their order, for the
  // loop: whoever hands a source or a service over (autodiscovery's
  // scheduling) never waits while the loop waits on the engine.
  std::deque<Incoming> incoming_ GUARDED_BY(mu_);
  // Given by the loop each time it takes what is queued.
  util::Chan<util::Signal> drained_{1};
  size_t streamTailers_ GUARDED_BY(mu_) = 0;
  size_t fileSources_ GUARDED_BY(mu_) = 0;
  // The loop's own.
  std::vector<std::shared_ptr<config::LogSource>> activeSources_;
  std::map<std::string, Container> pendingContainers_;
  std::map<std::string, std::shared_ptr<Tailer>> tailers_;
  std::map<std::string, SourceInfoPair> fileSourcesByContainer_;
  std::map<std::string, Restart> restarts_;
  // Where the last stream tailer of a container stopped: a tailer started
  // again for it (the container restarted) goes on from there, even when
  // the pipeline has not yet delivered, and so recorded, its last lines.
  std::map<std::string, Since> stoppedAt_;
  // The pipeline of each container: its tailers started again keep it, so
  // its lines cannot overtake each other in two pipelines.
  std::map<std::string, message::MessageChan*> pipelines_;
  std::shared_ptr<config::LogSource> collectAllSource_;
  std::shared_ptr<config::MappedInfo> collectAllInfo_ = std::make_shared<config::MappedInfo>("Container Info");
  // Cancelled by Stop: the engine queries of the loop (an inspect, an
  // image name) end with it rather than at their own time-out.
  util::Context ctx_;
  util::CancelFunc cancel_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::thread intake_;
  bool started_ = false;
};

// The launcher over the process-wide Docker client and the engine's data
// folder (its system information's DockerRootDir); null when the client
// is not available.
std::unique_ptr<Launcher> NewLauncher(LauncherOptions opts);

// 64 lower-case hexadecimal digits: the only container IDs that go into a path.
bool IsFullContainerID(std::string_view id);

}  // namespace kelvane::logs::input::docker
