// In-memory stand-ins for the delivery side of a pipeline (tests only): a
// destination that keeps its payloads, a sender that ships each message as
// its own payload, and an auditor that keeps what it is handed.
//
//   auto dest = std::make_shared<pipeline::testutil::MemoryDestination>();
//   opts.MakeSender = pipeline::testutil::StreamSenderFactory(dest);
#pragma once

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/logs/auditor/auditor.h"
#include "pkg/logs/client/destination.h"
#include "pkg/logs/pipeline/pipeline.h"
#include "pkg/util/mutex.h"

namespace kelvane::logs::pipeline::testutil {

class MemoryDestination final : public client::Destination {
 public:
  util::Error Send(std::string_view payload) override;
  void SendAsync(std::string payload) override { (void)Send(payload); }
  std::vector<std::string> Payloads() const;
  // The next `n` sends fail with a retryable error.
  void FailNext(int n);

 private:
  mutable util::Mutex mu_;
  std::vector<std::string> payloads_ GUARDED_BY(mu_);
  int failures_ GUARDED_BY(mu_) = 0;
};

// Counts, per pipeline, the messages its sender handled.
struct SenderLog {
  util::Mutex mu;
  std::map<int, int> handled GUARDED_BY(mu);
};

SenderFactory StreamSenderFactory(std::shared_ptr<client::Destination> dest, std::shared_ptr<SenderLog> log = nullptr);

class MemoryAuditor final : public auditor::Auditor {
 public:
  message::MessageChan* Channel() override { return &chan_; }
  void Start() override {}
  void Stop() override {}
  std::string GetOffset(std::string_view) const override { return {}; }
  std::string GetTailingMode(std::string_view) const override { return {}; }
  // What has been delivered so far.
  std::vector<std::unique_ptr<message::Message>> Drain();

 private:
  message::MessageChan chan_{100000};
};

}  // namespace kelvane::logs::pipeline::testutil
