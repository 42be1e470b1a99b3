#include "pkg/epforwarder/passthrough/forwarder.h"

#include <map>
#include <mutex>
#include <thread>

#include "pkg/config/config.h"
#include "pkg/logs/auditor/registry_impl.h"
#include "pkg/logs/client/http/destination.h"
#include "pkg/logs/config/endpoints.h"
#include "pkg/logs/restart/restart.h"
#include "pkg/logs/sender/strategy.h"
#include "pkg/util/chan.h"
#include "pkg/util/log/log.h"
#include "pkg/util/select.h"
#include "pkg/util/strfmt.h"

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
};

constexpr PipelineSpec kSpecs[] = {
    {"dbm-samples", "databasequery", "database_monitoring.samples.", "dbquery-intake.", 10, 1000000, 100},
    {"dbm-metrics", "dbmmetrics", "database_monitoring.metrics.", "dbm-metrics-intake.", 10, 20000000, 100},
    {"dbm-activity", "dbmactivity", "database_monitoring.activity.", "dbm-metrics-intake.", 10, 20000000, 100},
    {"network-devices-metadata", "ndm", "network_devices.metadata.", "ndm-intake.", 10, 1000000, 100},
};

std::string JoinHosts(const std::vector<lc::Endpoint>& eps) {
  std::string out;
  for (size_t i = 0; i < eps.size(); i++) {
    if (i) out += ",";
    out += eps[i].Host;
  }
  return out;
}

struct Pipeline final : logs::restart::Restartable {
  std::unique_ptr<MessageChan> in = std::make_unique<MessageChan>(kChanSize);
  std::shared_ptr<logs::auditor::NullAuditor> auditor = logs::auditor::NewNullAuditor();
  std::unique_ptr<logs::sender::SingleSender> sender;

  void Start() override {
    auditor->Start();
    if (sender) sender->Start();
  }
  void Stop() override {
    if (sender) sender->Stop();
    auditor->Stop();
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
    p->sender = std::make_unique<logs::sender::SingleSender>(*p->in, *p->auditor->Channel(), std::move(dests),
                                                             std::move(strategy), eps->Main.Host);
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
    if (!it->second->in->TrySend(std::move(m))) {
      return util::Errorf(
          "event platform forwarder pipeline channel is full for eventType=%s. consider increasing "
          "batch_max_concurrent_send",
          eventType);
    }
    return {};
  }

  void Start() override {
    std::lock_guard l(lifeMu_);
    if (started_) return;
    started_ = true;
    ctx_->Start();
    for (auto& [_, p] : pipelines_) p->Start();
  }

  // The pipelines stop together (each sends what it holds); when that
  // outlasts the grace period the shared context is cancelled, which ends
  // sends still retrying, so Stop always returns.
  void Stop() override {
    std::lock_guard l(lifeMu_);
    if (!started_) return;
    started_ = false;
    log::Debug("shutting down event platform forwarder");
    std::vector<std::shared_ptr<logs::restart::Stoppable>> members;
    for (auto& [_, p] : pipelines_) members.push_back(p);
    auto group = logs::restart::NewParallelStopper(std::move(members));
    util::Chan<util::Signal> done(0);
    std::thread task([&] {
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
  bool started_ = false;
};

}  // namespace

std::unique_ptr<EventPlatformForwarder> NewEventPlatformForwarder(const ::kelvane::config::Config& cfg) {
  return std::make_unique<DefaultEventPlatformForwarder>(cfg, true);
}

std::unique_ptr<EventPlatformForwarder> NewNoopEventPlatformForwarder(const ::kelvane::config::Config& cfg) {
  return std::make_unique<DefaultEventPlatformForwarder>(cfg, false);
}

}  // namespace kelvane::epforwarder::passthrough
