/*
 * Follows Docker containers' logs, either by publishing a file source for a container's JSON log
 * or by opening a stream from the engine. Sources and services arrive on the intake thread, which
 * queues them under mu_ and wakes the loop thread; stream errors and restart timers reach the loop
 * through the same wake-up. While it runs, the loop thread alone touches the maps of tailers, file
 * sources, pending containers and restarts, so they need no lock; mu_ guards the queues and the
 * two counters. A container with no source waits in pendingContainers_ until addSource brings one.
 */
#include "pkg/logs/input/docker/launcher.h"

#include <dirent.h>

#include <cerrno>
#include <cstring>

#include "pkg/tagger/tagger.h"
#include "pkg/util/containers/containers.h"
#include "pkg/util/docker/docker.h"
#include "pkg/util/log/log.h"
#include "pkg/util/select.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"

namespace kelvane::logs::input::docker {

namespace {

constexpr std::string_view kCollectAllName = "container_collect_all";

// Goes by the name alone, so it also holds for the child sources overrideSource makes, which carry
// the same name; stopTailer relies on that.
bool IsCollectAll(const config::LogSource& s) { return s.Name == kCollectAllName; }

// The bounds of the attempts at the engine's data folder: a busy engine
// answers /info in seconds, and a missed answer turns file mode off for
// good. An engine that answers at once costs one short request; one that
// never answers holds the launcher's creation 5 s at most, so that a stop
// asked meanwhile still ends well inside its 10 s.
constexpr util::Duration kDataFolderAttempts[] = {std::chrono::seconds(2), std::chrono::seconds(3)};

constexpr std::string_view kContainerInfo = "Container Info";

// Sources and services taken for the loop and not handled yet.
constexpr size_t kMaxIncoming = 4096;

// The loop's engine queries; a stop cancels them sooner.
constexpr util::Duration kEngineQueryTimeout = std::chrono::seconds(5);

// The "Container Info" lines of a source the status page shows: one per
// container it reads, kept by the source itself.
std::shared_ptr<config::MappedInfo> ShownContainerInfo(config::LogSource& s) {
  if (auto info = std::dynamic_pointer_cast<config::MappedInfo>(s.GetInfo(std::string(kContainerInfo)))) return info;
  auto info = std::make_shared<config::MappedInfo>(std::string(kContainerInfo));
  s.RegisterInfo(info);
  return info;
}

// Opens the folder to prove it can be listed; the log files below it are not tried. An empty Error
// means success.
util::Error checkReadAccess(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return util::Errorf("open %s: %s", dir, std::string(std::strerror(errno)));
  ::closedir(d);
  return {};
}

}  // namespace

// getPath pastes the ID into a path, so both the length and the lowercase hex digits are checked:
// a '/' or a '.' cannot get through.
bool IsFullContainerID(std::string_view id) {
  if (id.size() != 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Returns null without a Docker client. File mode is kept only if the engine tells its data folder
// and the containers folder below it opens; otherwise the options are turned to socket mode before
// the launcher is built from them.
std::unique_ptr<Launcher> NewLauncher(LauncherOptions opts) {
  auto du = ::kelvane::docker::GetDockerUtil();
  if (!du) {
    (void)log::Error("DockerUtil not available, failed to create launcher", du.error());
    return nullptr;
  }
  if (opts.tailFromFile) {
    auto info = ::kelvane::docker::EngineInfo(*(*du)->engine(), util::Background(), kDataFolderAttempts);
    util::Error err;
    if (!info) {
      err = info.error();
    } else if (info->DockerRootDir.empty()) {
      err = util::Error("the engine does not tell its data folder");
    } else {
      opts.containersDir = info->DockerRootDir + "/containers";
      err = checkReadAccess(opts.containersDir);
    }
    if (err) {
      (void)log::Errorf(
          "Could not access container log files: %v; falling back on tailing from container runtime socket", err);
      opts.tailFromFile = false;
      opts.containersDir.clear();
    }
  }
  return std::make_unique<Launcher>(*du, std::move(opts));
}

Launcher::Launcher(::kelvane::docker::DockerUtil* du, LauncherOptions opts)
    : du_(du),
      opts_(std::move(opts)),
      reader_(du->engine(), opts_.readTimeout, [this](const std::string& id) { onTailerError(id); }),
      addedSources_(opts_.sources->GetAddedForType("docker")),
      removedSources_(opts_.sources->GetRemovedForType("docker")),
      addedServices_(opts_.services->GetAddedServicesForType("docker", &present_)),
      removedServices_(opts_.services->GetRemovedServicesForType("docker")) {
  std::tie(ctx_, cancel_) = util::WithCancel(util::Background());
  // Sources listed before this launcher listened (conf.d is read while the
  // container launcher still looks for an available engine).
  for (const auto& s : opts_.sources->GetSources()) {
    // The subscriptions above are made before this listing, so a source added in between is not
    // missed; one that shows up in both is dropped by addSource.
    if (s->Config && s->Config->Type == config::kDockerType) activeSources_.push_back(s);
  }
}

// The threads hold a pointer to this object, so they are ended before its members go.
Launcher::~Launcher() { Stop(); }

std::string Launcher::getPath(const std::string& id) const {
  return opts_.containersDir + "/" + id + "/" + id + "-json.log";
}

// The loop copies tailers_.size() under mu_ whenever it adds or removes a tailer, so that another
// thread can ask for the count without touching the map.
size_t Launcher::StreamTailers() {
  util::MutexLock lock(mu_);
  return streamTailers_;
}

size_t Launcher::FileSources() {
  util::MutexLock lock(mu_);
  return fileSources_;
}

// Stop does not clear started_, so a launcher runs once. The reader goes first because run() may
// open streams as soon as its thread begins.
void Launcher::Start() {
  if (started_) return;
  started_ = true;
  log::Info("Starting Docker launcher");
  reader_.Start();
  thread_ = util::StartThread("logs-dock-lnch", [this] { run(); });
  intake_ = util::StartThread("logs-dock-take", [this] { intake(); });
}

void Launcher::Stop() {
  if (!thread_.joinable()) return;
  log::Info("Stopping Docker launcher");
  // The loop may be waiting on the engine (an inspect, the answer to a
  // stream it opens): its queries are cancelled and the reader stops
  // first, which answers an open in flight, so that the loop sees the
  // stop at once whatever the engine does. The reader's last pass
  // delivers every stream's last lines.
  stopping_.store(true);
  cancel_();
  reader_.Stop();
  stop_.Close();
  intake_.join();
  thread_.join();
  // Nobody takes sources and services any more: a sender gives up at once
  // (what was taken and not handled is dropped with the launcher).
  addedServices_.Close();
  removedServices_.Close();
  addedSources_.Close();
  removedSources_.Close();
  // Both threads have ended, so the loop's maps can be used from here. The timers are stopped
  // because their callbacks queue on this launcher.
  for (auto& [id, r] : restarts_) r.timer.Stop();
  restarts_.clear();
  for (auto& [id, t] : tailers_) reader_.Close(t);
  tailers_.clear();
  reader_.Stop();
}

void Launcher::onTailerError(const std::string& id) {
  // On the reader's thread: never waits for the loop.
  {
    util::MutexLock lock(mu_);
    errored_.push_back(id);
  }
  (void)wake_.TrySend(util::Signal{});
}

// Moves the four channels into one queue, so that senders are not held up while the loop waits on
// the engine. The order of arrival here is the order in which handle() sees the entries.
void Launcher::intake() {
  bool done = false;
  auto take = [&](Incoming in) {
    size_t queued = 0;
    {
      util::MutexLock lock(mu_);
      incoming_.push_back(std::move(in));
      // The entry goes in before any wait: number 4096 is queued, and only then does the intake
      // pause until the loop has taken the queue or the stop comes.
      queued = incoming_.size();
    }
    (void)wake_.TrySend(util::Signal{});
    // Bounded: past that many, the senders wait for the loop again.
    if (queued >= kMaxIncoming) util::Select().Recv(drained_).Recv(stop_, [&] { done = true; }).Wait();
  };
  while (!done) {
    util::Select()
        .Recv(stop_, [&] { done = true; })
        .Recv(removedServices_,
              [&](std::optional<std::shared_ptr<service::Service>> s) {
                if (s && *s) take(Incoming{Incoming::Kind::RemovedService, *s, nullptr});
              })
        .Recv(removedSources_,
              [&](std::optional<std::shared_ptr<config::LogSource>> s) {
                if (s && *s) take(Incoming{Incoming::Kind::RemovedSource, nullptr, *s});
              })
        .Recv(addedSources_,
              [&](std::optional<std::shared_ptr<config::LogSource>> s) {
                if (s && *s) take(Incoming{Incoming::Kind::AddedSource, nullptr, *s});
              })
        .Recv(addedServices_,
              [&](std::optional<std::shared_ptr<service::Service>> s) {
                if (s && *s) take(Incoming{Incoming::Kind::AddedService, *s, nullptr});
              })
        .Wait();
  }
}

void Launcher::handle(const Incoming& in) {
  switch (in.kind) {
    case Incoming::Kind::RemovedService:
      stopTailer(in.service->Identifier);
      pendingContainers_.erase(in.service->Identifier);
      break;
    case Incoming::Kind::RemovedSource:
      removeSource(in.source);
      break;
    case Incoming::Kind::AddedSource:
      addSource(in.source);
      break;
    case Incoming::Kind::AddedService:
      addService(in.service);
      break;
  }
}

void Launcher::run() {
  // Containers already there at creation go first, matched against the sources the constructor
  // listed; what arrives meanwhile waits in incoming_.
  for (const auto& svc : present_) addService(svc);
  present_.clear();
  bool done = false;
  while (!done) {
    util::Select()
        .Recv(stop_, [&] { done = true; })
        .Recv(wake_,
              [&] {
                std::deque<std::string> errored, due;
                std::deque<Incoming> incoming;
                {
                  // The queues are swapped out in one go and worked on without the lock: the
                  // handlers take mu_ themselves for the counters, and an open can take a while,
                  // during which the reader's thread and the timers still need to queue.
                  util::MutexLock lock(mu_);
                  errored.swap(errored_);
                  due.swap(dueRestarts_);
                  incoming.swap(incoming_);
                }
                (void)drained_.TrySend(util::Signal{});
                for (const auto& id : errored) restartTailer(id);
                for (const auto& id : due) attemptRestart(id);
                for (const auto& in : incoming) {
                  if (stopping_.load()) break;
                  handle(in);
                }
              })
        .Wait();
  }
}

void Launcher::addSource(const std::shared_ptr<config::LogSource>& src) {
  if (std::find(activeSources_.begin(), activeSources_.end(), src) != activeSources_.end()) return;
  activeSources_.push_back(src);
  for (auto it = pendingContainers_.begin(); it != pendingContainers_.end();) {
    if (it->second.IsMatch(*src)) {
      // No scoring here: the container waits because no source known so far matched it, so the new
      // one takes it. The entry is erased only after the start, which still reads from it.
      startTailer(it->second, src);
      it = pendingContainers_.erase(it);
    } else {
      ++it;
    }
  }
}

// Only containers handled later are affected: tailers already reading for this source go on until
// their service is removed.
void Launcher::removeSource(const std::shared_ptr<config::LogSource>& src) {
  auto it = std::find(activeSources_.begin(), activeSources_.end(), src);
  if (it != activeSources_.end()) activeSources_.erase(it);
}

void Launcher::addService(const std::shared_ptr<service::Service>& svc) {
  if (stopping_.load()) return;
  // A container in one of these maps is already read or due to be, and a second reader would send
  // its lines twice. One that is only pending passes, and its fresh inspect replaces the stored
  // one if there is still no source.
  if (tailers_.contains(svc->Identifier) || fileSourcesByContainer_.contains(svc->Identifier) ||
      restarts_.contains(svc->Identifier)) {
    log::Warnf("Can't tail twice the same container: %v", ShortContainerID(svc->Identifier));
    return;
  }
  auto [ctx, cancel] = util::WithTimeout(ctx_, kEngineQueryTimeout);
  auto inspect = du_->Inspect(ctx, svc->Identifier, false);
  cancel();
  if (!inspect) {
    log::Warnf("Could not find container with id: %v", inspect.error());
    return;
  }
  Container c(std::move(*inspect), svc);
  if (auto source = c.FindSource(activeSources_)) {
    startTailer(c, source);
  } else {
    pendingContainers_.insert_or_assign(svc->Identifier, std::move(c));
  }
}

void Launcher::startTailer(const Container& c, const std::shared_ptr<config::LogSource>& source) {
  if (shouldTailFromFile(c)) {
    scheduleFileSource(c, source);
  } else {
    startSocketTailer(c, source);
  }
}

bool Launcher::shouldTailFromFile(const Container& c) const {
  if (!opts_.tailFromFile) return false;
  const auto& j = c.JSON();
  if (j.Host.LogType != "json-file") {
    log::Debugf("Container %v logs with the %q driver: read from the engine", ShortContainerID(j.ID), j.Host.LogType);
    return false;
  }
  if (!IsFullContainerID(j.ID)) {
    log::Warnf("Container ID %q is not a full engine ID: its logs are read from the engine, not from a file", j.ID);
    return false;
  }
  if (opts_.forceTailingFromFile) return true;
  // Unless file mode is forced, a container with an offset recorded under its "docker:" key stays
  // on the socket, where that offset counts; one without a record is read from its file.
  return opts_.registry->GetOffset("docker:" + j.ID).empty();
}

std::string Launcher::serviceName(const Container& c) const {
  const std::string& id = c.JSON().ID;
  return serviceNameFunc_(c.JSON().Name, id.empty() ? std::string() : "container_id://" + id);
}

std::string Launcher::shortImageName(const Container& c) const {
  // Asked of the engine under the same bound as the inspect. Both failures below give an empty
  // name, and the container is tailed all the same.
  auto [ctx, cancel] = util::WithTimeout(ctx_, kEngineQueryTimeout);
  auto name = du_->ResolveImageNameFromContainer(ctx, c.JSON());
  cancel();
  if (!name) {
    log::Warnf("Could not get short image name for container %v: %v", ShortContainerID(c.JSON().ID), name.error());
    return {};
  }
  auto parts = containers::SplitImageName(*name);
  if (!parts) {
    log::Warnf("Could not get short image name for container %v: %v", ShortContainerID(c.JSON().ID), parts.error());
    return {};
  }
  return parts->shortName;
}

void Launcher::scheduleFileSource(const Container& c, const std::shared_ptr<config::LogSource>& source) {
  const std::string& id = c.JSON().ID;
  if (fileSourcesByContainer_.contains(id) || tailers_.contains(id)) {
    log::Warnf("Can't tail twice the same container: %v", ShortContainerID(id));
    return;
  }
  std::shared_ptr<config::MappedInfo> info;
  if (IsCollectAll(*source)) {
    if (!collectAllSource_) {
      collectAllSource_ = source;
      source->RegisterInfo(collectAllInfo_);
    }
    info = collectAllInfo_;
  } else {
    info = std::make_shared<config::MappedInfo>("Container Info");
    source->RegisterInfo(info);
  }
  const std::string standard = serviceName(c);
  const std::string shortImage = shortImageName(c);
  const std::string path = getPath(id);
  const std::string line = util::Sprintf("Container ID: %s, Image: %s, Created: %s, Tailing from file: %s",
                                         ShortContainerID(id), shortImage, c.JSON().Created, path);
  info->SetMessage(id, line);
  auto cfg = std::make_shared<config::LogsConfig>();
  // With the file type, the new source does not come back through addedSources_, which listens for
  // "docker".
  cfg->Type = std::string(config::kFileType);
  cfg->Identifier = id;
  cfg->Path = path;
  const config::LogsConfig& parent = *source->Config;
  // Service comes from the parent, then from the standard name, then from the image; Source goes
  // from the parent straight to the image. A parent with Service "shop" gives "shop", but a
  // collect-all parent is passed over even if it sets one.
  cfg->Service = (!IsCollectAll(*source) && !parent.Service.empty()) ? parent.Service
                 : !standard.empty()                                 ? standard
                                                                     : shortImage;
  cfg->Source = (!IsCollectAll(*source) && !parent.Source.empty()) ? parent.Source : shortImage;
  cfg->SourceCategory = parent.SourceCategory;
  cfg->Tags = parent.Tags;
  cfg->ProcessingRules = parent.ProcessingRules;
  auto fileSource = config::NewLogSource(source->Name, cfg);
  fileSource->SetSourceType(config::SourceType::Docker);
  fileSource->ParentSource = source;
  // The parent is hidden from the status page: the file source shown in
  // its place carries the container's line too.
  ShownContainerInfo(*fileSource)->SetMessage(id, line);
  source->HideFromStatus();
  // The entry keeps the very source that unscheduleFileSource later hands to RemoveSource. The
  // lock below covers only the count and is released before the source is published, as intake()
  // and onTailerError need it too.
  fileSourcesByContainer_[id] = SourceInfoPair{fileSource, info};
  {
    util::MutexLock lock(mu_);
    fileSources_ = fileSourcesByContainer_.size();
  }
  opts_.sources->AddSource(fileSource);
}

void Launcher::unscheduleFileSource(const std::string& id) {
  auto it = fileSourcesByContainer_.find(id);
  if (it == fileSourcesByContainer_.end()) return;
  it->second.info->RemoveMessage(id);
  auto src = it->second.source;
  fileSourcesByContainer_.erase(it);
  {
    util::MutexLock lock(mu_);
    fileSources_ = fileSourcesByContainer_.size();
  }
  opts_.sources->RemoveSource(src);
}

// Gives the source the tailer reports on. A source of its own comes back itself; a collect-all
// source gets a child for each container, so that service and source can differ between them, with
// ParentSource leading back to the shared one.
std::shared_ptr<config::LogSource> Launcher::overrideSource(const Container& c,
                                                            const std::shared_ptr<config::LogSource>& source) {
  const std::string standard = serviceName(c);
  if (!IsCollectAll(*source)) {
    if (source->Config->Service.empty() && !standard.empty()) source->Config->Service = standard;
    // A source of its own (labels, conf.d) shows the containers it reads
    // on the status page, as the collect-all source does.
    ShownContainerInfo(*source)->SetMessage(
        c.JSON().ID, util::Sprintf("Container ID: %s, Image: %s, Created: %s, Tailing from the Docker socket",
                                   ShortContainerID(c.JSON().ID), shortImageName(c), c.JSON().Created));
    return source;
  }
  if (!collectAllSource_) {
    collectAllSource_ = source;
    source->RegisterInfo(collectAllInfo_);
  }
  const std::string shortImage = shortImageName(c);
  collectAllInfo_->SetMessage(c.JSON().ID,
                              util::Sprintf("Container ID: %s, Image: %s, Created: %s, Tailing from the Docker socket",
                                            ShortContainerID(c.JSON().ID), shortImage, c.JSON().Created));
  auto cfg = std::make_shared<config::LogsConfig>();
  cfg->Type = std::string(config::kDockerType);
  cfg->Service = standard.empty() ? shortImage : standard;
  cfg->Source = shortImage;
  auto child = config::NewLogSource(std::string(kCollectAllName), cfg);
  child->ParentSource = source;
  return child;
}

void Launcher::startSocketTailer(const Container& c, const std::shared_ptr<config::LogSource>& source) {
  const std::string& id = c.JSON().ID;
  if (tailers_.contains(id) || fileSourcesByContainer_.contains(id)) {
    log::Warnf("Can't tail twice the same container: %v", ShortContainerID(id));
    return;
  }
  auto src = overrideSource(c, source);
  auto t = newTailer(id, src);
  auto recorded = SinceFor(*opts_.registry, t->Identifier(), c.Service() ? c.Service()->CreationTime : 0);
  if (!recorded) {
    log::Warnf("Could not recover tailing from last committed offset %v: %v", ShortContainerID(id), recorded.error());
  }
  // The registry's answer, or the present time if that failed, unless startFor knows a later
  // position from an earlier tailer of this container.
  const Since since = startFor(id, recorded.value_or(Since::At(util::Now())));
  log::Debugf("Start tailing container: %v", ShortContainerID(id));
  if (util::Error e = reader_.Open(t, since)) {
    if (stopping_.load()) return;  // given up by the stop, not failed
    src->Status.Error(e);
    log::Warnf("Could not start tailer %s: %v", id, e);
    // An engine that was slow or away for a moment: tried again on the
    // restart schedule rather than never.
    restarts_[id] = Restart{src, 0, {}, c.Service() ? c.Service()->CreationTime : 0};
    // The attempt count stays 0 here, and attemptRestart schedules from 0 once more before it
    // counts up. With each open failing, the waits run 1 s, 1 s, 2 s, 4 s, as far as
    // kRestartAttempts allows.
    scheduleRestart(id, restarts_[id]);
    return;
  }
  // Dropped only once the stream is open: a failed open leaves the position for the next attempt.
  stoppedAt_.erase(id);
  src->Status.Success();
  // For a collect-all source these are the child and its parent; otherwise both are the same
  // object.
  src->AddInput(id);
  source->AddInput(id);
  tailers_[id] = std::move(t);
  util::MutexLock lock(mu_);
  streamTailers_ = tailers_.size();
}

std::shared_ptr<Tailer> Launcher::newTailer(const std::string& id, const std::shared_ptr<config::LogSource>& src) {
  message::MessageChan* chan = pipelineFor(id);
  auto t = std::make_shared<Tailer>(id, src, chan, *opts_.cfg);
  // The reader's thread processes the lines itself: one hand-over less.
  if (opts_.pipelineProvider) t->ProcessWith(opts_.pipelineProvider->ProcessorFor(chan));
  return t;
}

// A container keeps its channel over restarts, so the new tailer's lines follow the old one's into
// the same pipeline, as long as the map has not been cleared in between.
message::MessageChan* Launcher::pipelineFor(const std::string& id) {
  auto it = pipelines_.find(id);
  if (it != pipelines_.end()) return it->second;
  if (pipelines_.size() >= 10000) pipelines_.clear();  // bounded: containers come and go
  return pipelines_[id] = opts_.pipelineProvider->NextPipelineChan();
}

void Launcher::rememberStop(const Tailer& t) {
  // With nothing forwarded there is no newer position to keep; an earlier entry stays as it is.
  if (t.LinesForwarded() == 0) return;
  if (stoppedAt_.size() >= 10000) stoppedAt_.clear();  // bounded: containers come and go
  stoppedAt_[t.ContainerID()] = t.NextSince();
}

// Picks the later of the registry's position and the one kept by rememberStop. The registry holds
// committed offsets and may lag behind lines already forwarded: with 10:00:05 there and 10:00:09
// kept, starting at 10:00:05 could send four seconds of lines again, so 10:00:09 is used. If the
// registry's position is flagged zero, the kept one is taken without comparing.
Since Launcher::startFor(const std::string& id, Since fromRegistry) {
  auto it = stoppedAt_.find(id);
  if (it == stoppedAt_.end()) return fromRegistry;
  const Since last = it->second;
  if (fromRegistry.zero || last.t > fromRegistry.t) return last;
  return fromRegistry;
}

void Launcher::stopTailer(const std::string& id) {
  // Whatever the container has, whatever the mode: its file source or its stream.
  unscheduleFileSource(id);
  if (auto r = restarts_.find(id); r != restarts_.end()) {
    // Erasing the entry also covers a timer that has already fired: its ID may sit in
    // dueRestarts_, but attemptRestart finds no entry and returns.
    r->second.timer.Stop();
    restarts_.erase(r);
  }
  auto it = tailers_.find(id);
  if (it == tailers_.end()) return;
  if (collectAllSource_) {
    collectAllSource_->RemoveInput(id);
    collectAllInfo_->RemoveMessage(id);
  }
  log::Infof("Stop tailing container: %v", ShortContainerID(id));
  auto t = it->second;
  tailers_.erase(it);
  {
    util::MutexLock lock(mu_);
    streamTailers_ = tailers_.size();
  }
  if (t->Source()->ParentSource) t->Source()->ParentSource->RemoveInput(id);
  if (!IsCollectAll(*t->Source())) {
    if (auto info = std::dynamic_pointer_cast<config::MappedInfo>(t->Source()->GetInfo(std::string(kContainerInfo)))) {
      info->RemoveMessage(id);
    }
  }
  reader_.Close(t);
  rememberStop(*t);
}

// Runs on the loop after the reader reported an error. The old tailer leaves tailers_ and its
// position is kept, then a new open is tried at once, without a delay.
void Launcher::restartTailer(const std::string& id) {
  auto it = tailers_.find(id);
  if (it == tailers_.end()) {
    log::Warnf("Unable to restart tailer, old source not found, keeping previous one, container: %s", id);
    return;
  }
  auto old = it->second;
  tailers_.erase(it);
  {
    util::MutexLock lock(mu_);
    streamTailers_ = tailers_.size();
  }
  if (collectAllSource_) {
    collectAllSource_->RemoveInput(id);
    collectAllInfo_->RemoveMessage(id);
  }
  reader_.Close(old);
  // Remembered after the close: a position read while the stream is still being fed could fall
  // behind what it forwards.
  rememberStop(*old);
  restarts_[id] = Restart{old->Source(), 0, {}, 0};
  attemptRestart(id);
}

// Tries one open. Success moves the container from restarts_ to tailers_; failure schedules the
// next try or, once kRestartAttempts is reached, drops the container until its service is added
// again.
void Launcher::attemptRestart(const std::string& id) {
  auto it = restarts_.find(id);
  if (it == restarts_.end()) return;  // the container went away meanwhile
  Restart& r = it->second;
  auto t = newTailer(id, r.source);
  auto recorded = SinceFor(*opts_.registry, t->Identifier(), r.creationTime);
  if (!recorded) {
    log::Warnf("Could not recover last committed offset for container %v: %v", ShortContainerID(id), recorded.error());
  }
  const Since since = startFor(id, recorded.value_or(Since::At(util::Now())));
  util::Error e = reader_.Open(t, since);
  if (e && stopping_.load()) return;
  if (!e) {
    stoppedAt_.erase(id);
    // r refers into the map entry, so its source is used before the erase.
    r.source->AddInput(id);
    tailers_[id] = std::move(t);
    restarts_.erase(it);
    util::MutexLock lock(mu_);
    streamTailers_ = tailers_.size();
    return;
  }
  log::Warnf("Could not start tailer for container %v: %v", ShortContainerID(id), e);
  if (r.attempt + 1 >= kRestartAttempts) {
    log::Warnf("Could not resume tailing container %v", ShortContainerID(id));
    restarts_.erase(it);
    return;
  }
  // The delay is worked out from the current count, so the increment comes after: failures at
  // attempts 0, 1 and 2 wait 1 s, 2 s and 4 s.
  scheduleRestart(id, r);
  ++r.attempt;
}

void Launcher::scheduleRestart(const std::string& id, Restart& r) {
  const auto delay = std::chrono::seconds(1 << r.attempt);
  // The callback leaves restarts_ to the loop: it holds its own copy of the ID, queues it under
  // mu_ and wakes the loop, which does the actual open.
  r.timer = util::Timers().After(util::RealClock(), delay, [this, id] {
    {
      util::MutexLock lock(mu_);
      dueRestarts_.push_back(id);
    }
    (void)wake_.TrySend(util::Signal{});
  });
}

}  // namespace kelvane::logs::input::docker
