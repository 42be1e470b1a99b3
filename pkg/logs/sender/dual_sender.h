// The sender of a pipeline that also ships to a reliable additional
// endpoint: two single senders, one for the main destinations and one for
// the reliable endpoint, each with its own queue, strategy and retries, fed
// with every message by one distributing task. A side whose destination
// fails gets only what fits into its queue (the rest is dropped for that
// side and counted under its host), so one slow or dead destination never
// stops the other from getting data; while both fail, the pipeline waits
// for the first side that takes the message or reports a change.
//
//   auto s = std::make_unique<sender::DualSender>(
//       senderInput, auditorChan,
//       sender::DualSender::Side{mainDestinations, std::move(mainStrategy), mainHost},
//       sender::DualSender::Side{reliableDestinations, std::move(reliableStrategy), reliableHost});
//   s->Start();
//   ...
//   s->Stop();   // the distributing task, then the main side, then the reliable side
//
// Both sides hand what they delivered to the auditor, so it gets each
// message twice; only the later ingestion time can move a position.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "pkg/logs/client/destination.h"
#include "pkg/logs/message/message.h"
#include "pkg/logs/sender/sender.h"
#include "pkg/logs/sender/strategy.h"
#include "pkg/util/chan.h"
#include "pkg/util/mutex.h"

namespace kelvane::logs::sender {

class DualSender final : public Sender {
 public:
  struct Side {
    client::Destinations destinations;
    std::unique_ptr<Strategy> strategy;
    std::string host;  // names the side's drops
  };

  DualSender(message::MessageChan& input, message::MessageChan& output, Side main, Side reliable);
  ~DualSender() override;

  void Start() override;
  // Closes the input, waits for the distributing task, then stops the main
  // side and then the reliable side (each sends what it holds first).
  void Stop() override;
  void Flush(const util::Context& ctx) override;
  // The main side's task is `name`, the reliable side's `name` + "-r",
  // the distributing task's `name` + "-d".
  void SetName(std::string name) override;

 private:
  void distribute();

  message::MessageChan& input_;
  message::MessageChan mainInput_{100};
  message::MessageChan reliableInput_{100};
  std::unique_ptr<SingleSender> main_;
  std::unique_ptr<SingleSender> reliable_;
  std::string name_ = "logs-send";
  util::Mutex mu_;
  std::thread task_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace kelvane::logs::sender
