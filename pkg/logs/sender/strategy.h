// How a sender turns messages into payloads: the batch strategy gathers
// messages into a JSON array sent when the batch is full or the flush
// period ends (HTTP transport, event platform); the stream strategy sends
// each message as its own payload (TCP transport). A `SingleSender` drives
// one strategy against one set of destinations and hands every delivered
// message on to the auditor.
//
//   auto strategy = sender::NewBatchStrategy(sender::ArraySerializer(), 5s, 0, 100, 1000000, "logs", 0);
//   auto s = std::make_unique<sender::SingleSender>(input, auditorChan, destinations, std::move(strategy));
//   s->Start();
//   ...
//   s->Stop();   // sends what is queued or buffered first
//
// A payload the main destination refuses for good is dropped: it is
// counted under "DestinationLogsDropped" of the destination's host and
// its messages are not handed to the auditor, so their positions do not
// move. A payload cut short by the stop of the destinations context is
// neither counted nor audited.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/logs/client/destination.h"
#include "pkg/logs/message/message.h"
#include "pkg/logs/sender/sender.h"
#include "pkg/util/clock.h"
#include "pkg/util/duration.h"
#include "pkg/util/mutex.h"

namespace kelvane::logs::sender {

class Serializer {
 public:
  virtual ~Serializer() = default;
  virtual std::string Serialize(const std::vector<std::unique_ptr<message::Message>>& messages) const = 0;
};

// "[" contents joined with "," "]".
const Serializer& ArraySerializer();

// What a strategy calls: `send` delivers a payload (retrying inside as
// long as it should); `sendMany` delivers payloads in order the same way,
// removing each delivered one from the front of `pending` (on an error
// the front is the payload that failed for good); `dropped` is told how
// many messages a payload lost for good held.
struct SendHooks {
  std::function<util::Error(std::string_view payload)> send;
  std::function<util::Error(std::span<const std::string_view>& pending)> sendMany;
  std::function<void(int64_t messages)> dropped;
  // The name of the threads that post payloads concurrently.
  std::string workerName = "logs-tx";
};

class Strategy {
 public:
  virtual ~Strategy() = default;
  // Runs until `input` is closed and everything taken from it is handled.
  // Delivered messages go to `output`; a null `output` forgets them.
  virtual void Send(message::MessageChan& input, message::MessageChan* output, const SendHooks& hooks) = 0;
  void Send(message::MessageChan& input, message::MessageChan& output, const SendHooks& hooks) {
    Send(input, &output, hooks);
  }
  virtual void Flush(const util::Context& ctx) = 0;
};

std::unique_ptr<Strategy> NewBatchStrategy(const Serializer& serializer, util::Duration batchWait,
                                           int64_t maxConcurrentSends, int64_t maxBatchSize, int64_t maxContentSize,
                                           std::string pipelineName, int pipelineID,
                                           util::Clock& clock = util::RealClock());
std::unique_ptr<Strategy> NewStreamStrategy();

// True for the error of a send cut short by the stop of the destinations
// context.
bool ShouldStopSending(const util::Error& err);

class SingleSender final : public Sender {
 public:
  SingleSender(message::MessageChan& input, message::MessageChan& output, client::Destinations destinations,
               std::unique_ptr<Strategy> strategy, std::string mainHost = {});
  // Without an output queue: delivered messages are forgotten at once.
  SingleSender(message::MessageChan& input, std::nullptr_t output, client::Destinations destinations,
               std::unique_ptr<Strategy> strategy, std::string mainHost = {});
  ~SingleSender() override;

  void Start() override;
  void Stop() override;
  void Flush(const util::Context& ctx) override;
  // The sender's task is named `name`, its posting workers `name` + "-tx".
  void SetName(std::string name) override { name_ = std::move(name); }

  // Makes the sender report each change of its main destination's error
  // state (true: failing, false: recovered) on `HasError`; set before
  // `Start`. The queue holds one report: a newer one replaces a report
  // nobody took yet, so reporting never holds the sender up.
  void TrackErrors() { trackErrors_ = true; }
  util::Chan<bool>& HasError() { return hasError_; }
  message::MessageChan& Input() { return input_; }
  const std::string& MainHost() const { return mainHost_; }

 private:
  util::Error send(std::string_view payload);
  util::Error sendMany(std::span<const std::string_view>& pending);
  void dropped(int64_t messages);
  void trackError(bool failing);

  message::MessageChan& input_;
  message::MessageChan* output_;
  client::Destinations destinations_;
  std::unique_ptr<Strategy> strategy_;
  const std::string mainHost_;
  std::string name_ = "logs-send";
  bool trackErrors_ = false;
  util::Chan<bool> hasError_{1};
  util::Mutex errorMu_;
  bool lastError_ GUARDED_BY(errorMu_) = false;
  util::Mutex mu_;
  std::thread task_ GUARDED_BY(mu_);
};

}  // namespace kelvane::logs::sender
