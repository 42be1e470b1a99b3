#include "pkg/taskwatch/util/forwarder.h"

#include <algorithm>

#include "pkg/aggregator/aggregator.h"
#include "pkg/batcher/batcher.h"
#include "pkg/config/derived.h"
#include "pkg/config/keys.h"
#include "pkg/forwarder/default_forwarder.h"
#include "pkg/serializer/serializer.h"
#include "pkg/util/chan.h"
#include "pkg/util/clock.h"
#include "pkg/util/log/log.h"
#include "pkg/util/select.h"
#include "pkg/util/thread.h"

namespace kelvane::taskwatch::util {

std::map<std::string, std::vector<std::string>, std::less<>> ExtractEndpoints(const config::AgentConfig& cfg) {
  std::map<std::string, std::vector<std::string>, std::less<>> keys;
  for (const auto& e : cfg.APIEndpoints) keys[e.Endpoint.String()].push_back(e.APIKey);
  return keys;
}

ProcessForwarder::ProcessForwarder(const config::AgentConfig& cfg) : cfg_(cfg) {
  forwarder::Options opts = forwarder::NewOptions(ExtractEndpoints(cfg));
  forwarder_ = forwarder::NewDefaultForwarder(opts);
}

ProcessForwarder::~ProcessForwarder() = default;

void ProcessForwarder::Start() {
  if (started_) return;
  started_ = true;
  log::Debug("Starting forwarder");
  (void)forwarder_->Start();
  log::Debug("Forwarder started");
  auto& store = ::kelvane::config::Global();
  serializer_ = serializer::NewSerializer(forwarder_.get(), nullptr, &store);
  aggregator::AggregatorOptions opts;
  opts.serializer = serializer_.get();
  opts.hostname = cfg_.HostName;
  opts.flushInterval = std::chrono::seconds(15);
  aggregator::InitAggregatorWithOptions(std::move(opts));
  batcher::InitBatcher(serializer_.get(), cfg_.HostName, "agent", ::kelvane::config::GetMaxCapacity(store));
}

void ProcessForwarder::Stop(const std::vector<std::string>& checkIDs) {
  if (!started_ || stopped_) return;
  stopped_ = true;
  // What the aggregator and the batcher hold goes out before the forwarder
  // stops, instead of being dropped with the process.
  aggregator::StopDefaultAggregator();
  if (auto b = batcher::GetBatcher()) {
    for (const auto& id : checkIDs) b->SubmitComplete(id);
    b->Shutdown();
  }
  // The forwarder gets its stop time-out and a second more; then it is let go.
  auto& store = ::kelvane::config::Global();
  const int64_t stopTimeout = std::max<int64_t>(store.GetInt("forwarder_stop_timeout"), 0);
  const kelvane::util::Duration limit = std::chrono::seconds(stopTimeout + 1);
  auto done = std::make_shared<kelvane::util::Chan<kelvane::util::Signal>>(1);
  forwarder::DefaultForwarder* fwd = forwarder_.get();
  std::thread stop = kelvane::util::StartThread("fwd-stop", [fwd, done] {
    fwd->Stop();
    done->TrySend(kelvane::util::Signal{});
  });
  kelvane::util::Timer timer = kelvane::util::RealClock().NewTimer(limit);
  bool stopped = false;
  kelvane::util::Select().Recv(*done, [&] { stopped = true; }).Recv(timer.C(), [] {}).Wait();
  if (stopped) {
    stop.join();
    return;
  }
  kelvane::util::LetGo(stop);
  (void)forwarder_.release();  // its stop still uses it
  (void)serializer_.release();
  log::Warnf("The forwarder did not stop within %v: it goes on in the background", limit);
}

std::unique_ptr<ProcessForwarder> MakeProcessForwarder(const config::AgentConfig& cfg) {
  return std::make_unique<ProcessForwarder>(cfg);
}

}  // namespace kelvane::taskwatch::util
