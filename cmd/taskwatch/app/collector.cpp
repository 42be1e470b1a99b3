#include "cmd/taskwatch/app/collector.h"

#include <random>

#include "cmd/taskwatch/app/app.h"
#include "cmd/taskwatch/app/health.h"
#include "cmd/taskwatch/app/status.h"
#include "pkg/aggregator/sender.h"
#include "pkg/batcher/batcher.h"
#include "pkg/config/container_roots.h"
#include "pkg/config/keys.h"
#include "pkg/process/util/util.h"
#include "pkg/taskwatch/checks/list.h"
#include "pkg/util/duration.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"

namespace kelvane::taskwatch::app {
namespace {

constexpr auto kHeartbeat = std::chrono::seconds(15);
constexpr auto kQueueSample = std::chrono::seconds(10);
constexpr auto kFeaturePoll = std::chrono::seconds(5);
constexpr std::string_view kOwnSender = "taskwatch";

std::string VersionTag() { return "version:" + VersionString(); }

std::string ThreadName(const std::string& check) {
  std::string n = "check-" + check;
  if (n.size() > 15) n.resize(15);
  return n;
}

std::string Join(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); i++) out += (i ? " " : "") + v[i];
  return out + "]";
}

}  // namespace

std::vector<std::shared_ptr<Check>> CheckList() { return checks::All(); }

// ---- ResultQueue --------------------------------------------------------------------

bool ResultQueue::Put(QueuedResult r) {
  util::MutexLock lock(mu_);
  if (closed_) return false;
  if (items_.size() < capacity_ && waiting_.empty()) {
    items_.push_back(std::move(r));
    cv_.NotifyAll();
    return true;
  }
  Waiting w{std::move(r)};
  waiting_.push_back(&w);
  cv_.Wait(lock, [&]() REQUIRES(mu_) { return w.admitted || closed_; });
  if (!w.admitted) {
    std::erase(waiting_, &w);
    return false;
  }
  return true;
}

void ResultQueue::AdmitOne() {
  if (waiting_.empty() || items_.size() >= capacity_) return;
  Waiting* w = waiting_.front();
  waiting_.pop_front();
  items_.push_back(std::move(w->result));
  w->admitted = true;
  cv_.NotifyAll();
}

std::optional<ResultQueue::Taken> ResultQueue::TakeUntil(std::chrono::steady_clock::time_point deadline) {
  util::MutexLock lock(mu_);
  cv_.WaitUntil(lock, deadline, [&]() REQUIRES(mu_) { return !items_.empty() || closed_; });
  if (closed_ || items_.empty()) return std::nullopt;
  Taken t{std::move(items_.front())};
  items_.pop_front();
  AdmitOne();  // in the same step as the take
  t.fullAfter = items_.size() >= capacity_;
  return t;
}

std::optional<QueuedResult> ResultQueue::TryTake() {
  util::MutexLock lock(mu_);
  if (items_.empty()) return std::nullopt;
  QueuedResult r = std::move(items_.front());
  items_.pop_front();
  AdmitOne();
  return r;
}

size_t ResultQueue::Len() const {
  util::MutexLock lock(mu_);
  return items_.size();
}

size_t ResultQueue::WaitingProducers() const {
  util::MutexLock lock(mu_);
  return waiting_.size();
}

void ResultQueue::Close() {
  util::MutexLock lock(mu_);
  closed_ = true;
  cv_.NotifyAll();
}

bool ResultQueue::Closed() const {
  util::MutexLock lock(mu_);
  return closed_;
}

// ---- Collector ----------------------------------------------------------------------

Collector::Collector(const config::AgentConfig& cfg, std::vector<std::shared_ptr<Check>> checks)
    : cfg_(cfg),
      enabledChecks_(std::move(checks)),
      queue_(static_cast<size_t>(std::max(cfg.QueueSize, 1))),
      poster_(std::make_unique<taskwatch::util::Poster>(cfg, taskwatch::util::MakeTransport(cfg))),
      features_(std::make_shared<const taskwatch::util::FeatureSet>()) {
  std::mt19937 rng(static_cast<uint32_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  groupID_ = static_cast<int32_t>(rng() & 0x7fffffff);
}

Collector::~Collector() {
  queue_.Close();
  for (auto& t : tasks_) {
    if (t.joinable()) t.join();
  }
}

std::expected<std::unique_ptr<Collector>, util::Error> Collector::New(const config::AgentConfig& cfg,
                                                                      std::vector<std::shared_ptr<Check>> checks) {
  auto info = CollectSystemInfo(::kelvane::config::ContainerRoots(::kelvane::config::Global()));
  if (!info) return std::unexpected(info.error());
  std::vector<std::shared_ptr<Check>> enabled;
  for (auto& c : checks) {
    if (process::util::StringInSlice(c->Name(), cfg.EnabledChecks)) {
      c->Init(cfg, *info);
      enabled.push_back(std::move(c));
    }
  }
  return std::unique_ptr<Collector>(new Collector(cfg, std::move(enabled)));
}

std::shared_ptr<const taskwatch::util::Features> Collector::features() const {
  util::MutexLock lock(featuresMu_);
  return features_;
}

bool Collector::PollFeatures() {
  if (cfg_.APIEndpoints.empty()) return false;
  auto set = taskwatch::util::GetFeatures(poster_->client(), cfg_, cfg_.APIEndpoints[0]);
  if (!set) return false;
  util::MutexLock lock(featuresMu_);
  features_ = *set;  // replaces the set as a whole
  return true;
}

void Collector::Heartbeat() {
  log::Tracef("got heartbeat.C message. (Ignored)");
  auto sender = aggregator::GetSender(std::string(kOwnSender));
  if (!sender) {
    (void)log::Error("No default sender available: ", sender.error());
    return;
  }
  (*sender)->Gauge("kelvane.taskwatch.running", 1, cfg_.HostName, {VersionTag()});
  // Committed at once: a series held until the end of the run never leaves.
  (*sender)->Commit();
}

void Collector::RunCheck(const std::shared_ptr<Check>& check) {
  const int32_t run = runCounter_.fetch_add(1) + 1;
  const auto start = std::chrono::system_clock::now();
  UpdateLastCollectTime(start);
  const int32_t groupID = groupID_.fetch_add(1) + 1;
  auto feats = features();
  auto [result, err] = check->Run(cfg_, *feats, groupID, start);
  struct CommitAtEnd {
    std::shared_ptr<aggregator::Sender> s;
    ~CommitAtEnd() {
      if (s) s->Commit();
    }
  } commit{check->Sender()};
  if (err && !result) {
    (void)queue_.Put(QueuedResult{check, err, nullptr, check->Endpoint(), start});
    (void)log::Criticalf("Unable to run check '%s': %s", check->Name(), err);
    return;
  }
  if (result) {
    if (err) (void)log::Warnf("Check '%s' partially failed: %v", check->Name(), err);
    (void)queue_.Put(QueuedResult{check, err, result, check->Endpoint(), start});
    UpdateProcContainerCount(result->processCount, result->containerCount);
  } else {
    log::Infof("Ignoring empty result of '%s' check", check->Name());
  }
  if (check->RealTime()) return;
  const std::string took = util::FormatDuration(std::chrono::system_clock::now() - start);
  if (run < 5) {
    log::Infof("Finished check #%d in %s", run, took);
  } else if (run == 5) {
    log::Infof("Finished check #%d in %s. First 5 check runs finished, next runs will be logged every 20 runs.", run,
               took);
  } else if (run % 20 == 0) {
    log::Infof("Finish check #%d in %s", run, took);
  }
}

void Collector::HandleResult(ResultQueue::Taken taken) {
  if (taken.fullAfter) {
    log::Infof("Expiring payload from in-memory queue.");
    (void)queue_.TryTake();
  }
  QueuedResult& r = taken.result;
  const std::string checkID = r.check->Name();
  auto b = batcher::GetBatcher();
  if (r.payload) {
    for (const auto& msg : r.payload->CollectorMessages) {
      if (msg) (void)poster_->PostMessage(r.endpoint, *msg);
    }
    if (b) {
      for (const auto& m : r.payload->Metrics) b->SubmitRawMetricsData(checkID, m);
    }
  }
  if (b && (cfg_.ReportCheckHealthState || features()->FeatureEnabled("health-states"))) {
    auto [stream, data] = MakeHealth(cfg_, checkID, r.err, r.payload != nullptr);
    auto [components, relations] = IntegrationTopology(cfg_, checkID);
    const topology::Instance instance = SelfTopologyInstance();
    for (auto& c : components) b->SubmitComponent(checkID, instance, std::move(c));
    for (auto& rel : relations) b->SubmitRelation(checkID, instance, std::move(rel));
    const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(cfg_.CheckInterval(checkID)).count();
    b->SubmitHealthStartSnapshot(checkID, stream, secs, 2 * secs);
    b->SubmitHealthCheckData(checkID, stream, std::move(data));
    b->SubmitHealthStopSnapshot(checkID, stream);
  }
  if (b) b->SubmitComplete(checkID);
}

void Collector::CheckTask(const std::shared_ptr<Check>& check, const util::Context& exit) {
  if (!check->RealTime()) RunCheck(check);
  const util::Duration interval = cfg_.CheckInterval(check->Name());
  auto next = std::chrono::steady_clock::now() + interval;
  for (;;) {
    if (exit.Done().RecvUntil(next) || exit.Done().Closed()) return;
    // At most one tick waits: after a slow run the next one comes at once,
    // and the missed ones are not made up.
    const auto now = std::chrono::steady_clock::now();
    while (next <= now) next += interval;
    // Real-time mode is never turned on in this program: real-time checks only tick.
    if (!check->RealTime()) RunCheck(check);
  }
}

void Collector::PosterTask(const util::Context& exit) {
  using Clock = std::chrono::steady_clock;
  auto now = Clock::now();
  auto heartbeat = now + kHeartbeat;
  auto queueSample = now + kQueueSample;
  std::optional<Clock::time_point> featurePoll;
  {
    util::MutexLock lock(featuresMu_);
    if (!featuresPolled_) featurePoll = now + kFeaturePoll;
  }
  while (!exit.Done().Closed()) {
    auto deadline = std::min(heartbeat, queueSample);
    if (featurePoll) deadline = std::min(deadline, *featurePoll);
    if (auto taken = queue_.TakeUntil(deadline)) {
      HandleResult(std::move(*taken));
      continue;
    }
    if (queue_.Closed()) return;
    now = Clock::now();
    if (featurePoll && now >= *featurePoll) {
      featurePoll = PollFeatures() ? std::nullopt : std::optional(Clock::now() + kFeaturePoll);
    }
    if (now >= queueSample) {
      UpdateQueueSize(static_cast<int64_t>(queue_.Len()));
      queueSample += kQueueSample;
    }
    if (now >= heartbeat) {
      Heartbeat();
      heartbeat += kHeartbeat;
    }
  }
}

void Collector::Run(const util::Context& exit) {
  std::vector<std::string> urls;
  for (const auto& e : cfg_.APIEndpoints) urls.push_back(config::MaskURL(e.Endpoint.String()));
  log::Infof("Starting taskwatch for host=%s, endpoints=%s, enabled checks=%v", cfg_.HostName, Join(urls),
             Join(cfg_.EnabledChecks));
  auto sender = aggregator::GetSender(std::string(kOwnSender));
  if (!sender) (void)log::Error("No default sender available: ", sender.error());
  {
    const bool got = PollFeatures();
    util::MutexLock lock(featuresMu_);
    featuresPolled_ = got;
  }
  poster_->SetContext(exit);
  tasks_.push_back(util::StartThread("poster", [this, &exit] { PosterTask(exit); }));
  for (const auto& c : enabledChecks_) {
    tasks_.push_back(util::StartThread(ThreadName(c->Name()), [this, c, &exit] { CheckTask(c, exit); }));
  }
  (void)exit.Done().Recv();
  queue_.Close();  // wakes the poster and any check waiting to put
  poster_->Stop();
  for (auto& t : tasks_) {
    if (t.joinable()) t.join();
  }
  tasks_.clear();
  if (sender) (*sender)->Commit();
}

}  // namespace kelvane::taskwatch::app
