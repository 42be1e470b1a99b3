#include "pkg/epforwarder/passthrough/forwarder.h"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "pkg/config/config.h"
#include "pkg/logs/client/http/destination.h"
#include "pkg/logs/config/endpoints.h"
#include "pkg/logs/restart/restart.h"
#include "pkg/logs/sender/strategy.h"
#include "pkg/util/chan.h"
#include "pkg/util/log/log.h"
#include "pkg/util/mutex.h"
#include "pkg/util/select.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"

namespace kelvane::epforwarder::passthrough {

namespace {

namespace lc = ::kelvane::logs::config;
using ::kelvane::logs::message::MessageChan;

constexpr size_t kChanSize = 100;

struct PipelineSpec {
  const char* eventType;
  const char* trackType;
  const char* configPrefix;
  const char* hostPrefix;
  int64_t defaultConcurrentSends;
  int64_t defaultMaxContentBytes;
  int64_t defaultMaxBatchSize;
  const char* threadName;  // the sender's task; its posting workers add "-tx"
};

constexpr PipelineSpec kSpecs[] = {
    {"dbm-samples", "databasequery", "database_monitoring.samples.", "dbquery-intake.", 10, 1000000, 100, "ep-samples"},
    {"dbm-metrics", "dbmmetrics", "database_monitoring.metrics.", "dbm-metrics-intake.", 10, 20000000, 100,
     "ep-metrics"},
    {"dbm-activity", "dbmactivity", "database_monitoring.activity.", "dbm-metrics-intake.", 10, 20000000, 100,
     "ep-activity"},
    {"network-devices-metadata", "ndm", "network_devices.metadata.", "ndm-intake.", 10, 1000000, 100, "ep-ndm"},
};

std::string JoinHosts(const std::vector<lc::Endpoint>& eps) {
  std::string out;
  for (size_t i = 0; i < eps.size(); i++) {
    if (i) out += ",";
    out += eps[i].Host;
  }
  return out;
}

// One event type's pipeline. Its sender starts with the first event the
// type gets (an idle type holds no thread); delivered events are forgotten
// as the sender concludes them, so no auditor task is needed.
struct Pipeline final : logs::restart::Restartable {
  enum class State { Idle, Running, Stopped };

  std::unique_ptr<MessageChan> in = std::make_unique<MessageChan>(kChanSize);
  std::unique_ptr<logs::sender::SingleSender> sender;
  // Read without the lock by the sending path, which starts an idle
  // pipeline; written under `mu`, a stop marking it first.
  std::atomic<State> state{State::Idle};
  util::Mutex mu;

  // Starts the sender of an idle pipeline; events already queued are sent.
  void Start() override {
    util::MutexLock l(mu);
    State idle = State::Idle;
    if (!sender || !state.compare_exchange_strong(idle, State::Running)) return;
    sender->Start();
  }
  // A running sender sends what it holds and stops; an idle pipeline closes
  // its queue, so later events are refused as after any stop.
  void Stop() override {
    const State before = state.exchange(State::Stopped);
    util::MutexLock l(mu);
    if (!sender) return;
    if (before == State::Running) {
      sender->Stop();
    } else {
      in->Close();
    }
  }
};

std::expected<std::shared_ptr<Pipeline>, util::Error> NewHTTPPassthroughPipeline(
    const ::kelvane::config::Config& cfg, const PipelineSpec& spec,
    const std::shared_ptr<logs::client::DestinationsContext>& ctx, int id, bool withSender) {
  auto eps = lc::BuildHTTPEndpointsWithConfig(lc::LogsConfigKeys(spec.configPrefix, cfg), spec.hostPrefix,
                                              spec.trackType, "", "agent");
  if (!eps) return std::unexpected(eps.error());
  if (!eps->UseHTTP) return std::unexpected(util::Error("endpoints must be http"));
  if (eps->BatchMaxConcurrentSend <= 0) eps->BatchMaxConcurrentSend = spec.defaultConcurrentSends;
  if (eps->BatchMaxContentSize <= 1000000) eps->BatchMaxContentSize = spec.defaultMaxContentBytes;
  if (eps->BatchMaxSize <= 100) eps->BatchMaxSize = spec.defaultMaxBatchSize;

  logs::client::Destinations dests;
  dests.Main = std::make_shared<logs::client::http::Destination>(eps->Main, "application/json", ctx,
                                                                 eps->BatchMaxConcurrentSend);
  for (const auto& a : eps->Additionals) {
    dests.Additionals.push_back(
        std::make_shared<logs::client::http::Destination>(a, "application/json", ctx, eps->BatchMaxConcurrentSend));
  }
  auto p = std::make_shared<Pipeline>();
  auto strategy =
      logs::sender::NewBatchStrategy(logs::sender::ArraySerializer(), eps->BatchWait, eps->BatchMaxConcurrentSend,
                                     eps->BatchMaxSize, eps->BatchMaxContentSize, spec.eventType, id);
  log::Debugf(
      "Initialized event platform forwarder pipeline. eventType=%s mainHost=%s additionalHosts=%s "
      "batch_max_concurrent_send=%d batch_max_content_size=%d batch_max_size=%d",
      spec.eventType, eps->Main.Host, JoinHosts(eps->Additionals), eps->BatchMaxConcurrentSend,
      eps->BatchMaxContentSize, eps->BatchMaxSize);
  if (withSender) {
    p->sender = std::make_unique<logs::sender::SingleSender>(*p->in, nullptr, std::move(dests), std::move(strategy),
                                                             eps->Main.Host);
    p->sender->SetName(spec.threadName);
  }
  return p;
}

class DefaultEventPlatformForwarder final : public EventPlatformForwarder {
 public:
  DefaultEventPlatformForwarder(const ::kelvane::config::Config& cfg, bool withSenders)
      : grace_(std::chrono::seconds(cfg.GetInt("logs_config.stop_grace_period"))) {
    ctx_->Start();
    int id = 0;
    for (const auto& spec : kSpecs) {
      auto p = NewHTTPPassthroughPipeline(cfg, spec, ctx_, id++, withSenders);
      if (!p) {
        log::Errorf("Failed to initialize event platform forwarder pipeline. eventType=%s, error=%s", spec.eventType,
                    p.error());
        continue;
      }
      pipelines_[spec.eventType] = *p;
    }
  }
  ~DefaultEventPlatformForwarder() override { Stop(); }

  std::map<std::string, std::vector<Message>> Purge() override {
    std::lock_guard l(purgeMu_);
    std::map<std::string, std::vector<Message>> out;
    for (auto& [type, p] : pipelines_) {
      auto& list = out[type];
      while (auto m = p->in->TryRecv()) list.push_back(Message{std::move((*m)->Content)});
    }
    return out;
  }

  util::Error SendEventPlatformEvent(Message msg, const std::string& eventType) override {
    auto it = pipelines_.find(eventType);
    if (it == pipelines_.end()) return util::Errorf("unknown eventType=%s", eventType);
    auto m = std::make_unique<logs::message::Message>();
    m->Content = std::move(msg.Content);
    Pipeline& p = *it->second;
    if (!p.in->TrySend(std::move(m))) {
      return util::Errorf(
          "event platform forwarder pipeline channel is full for eventType=%s. consider increasing "
          "batch_max_concurrent_send",
          eventType);
    }
    // The type's first event after the start starts its pipeline; the
    // event waits in the queue meanwhile.
    if (started_.load() && p.state.load() == Pipeline::State::Idle) p.Start();
    return {};
  }

  // The pipelines start with their first event: a type that gets none
  // costs no thread.
  void Start() override {
    std::lock_guard l(lifeMu_);
    if (started_.load()) return;
    ctx_->Start();
    started_.store(true);
    for (auto& [_, p] : pipelines_) {
      if (p->in->Len() > 0) p->Start();  // events that came before the start
    }
  }

  // The pipelines stop together (each sends what it holds); when that
  // outlasts the grace period the shared context is cancelled, which ends
  // sends still retrying, so Stop always returns.
  void Stop() override {
    std::lock_guard l(lifeMu_);
    if (!started_.exchange(false)) return;
    log::Debug("shutting down event platform forwarder");
    std::vector<std::shared_ptr<logs::restart::Stoppable>> members;
    for (auto& [_, p] : pipelines_) members.push_back(p);
    auto group = logs::restart::NewParallelStopper(std::move(members));
    util::Chan<util::Signal> done(0);
    std::thread task = util::StartThread("ep-stop", [&] {
      group->Stop();
      done.Close();
    });
    bool finished = false;
    util::Select().Recv(done, [&] { finished = true; }).Timeout(grace_, [] {}).Wait();
    ctx_->Stop();
    task.join();
    log::Debug("event platform forwarder shut down complete");
  }

 private:
  const util::Duration grace_;
  std::shared_ptr<logs::client::DestinationsContext> ctx_ = std::make_shared<logs::client::DestinationsContext>();
  std::map<std::string, std::shared_ptr<Pipeline>> pipelines_;
  std::mutex purgeMu_;
  std::mutex lifeMu_;
  std::atomic<bool> started_{false};
};

}  // namespace

std::unique_ptr<EventPlatformForwarder> NewEventPlatformForwarder(const ::kelvane::config::Config& cfg) {
  return std::make_unique<DefaultEventPlatformForwarder>(cfg, true);
}

std::unique_ptr<EventPlatformForwarder> NewNoopEventPlatformForwarder(const ::kelvane::config::Config& cfg) {
  return std::make_unique<DefaultEventPlatformForwarder>(cfg, false);
}

}  // namespace kelvane::epforwarder::passthrough
