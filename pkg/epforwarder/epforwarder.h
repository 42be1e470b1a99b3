// The event-platform forwarder: takes raw events of a few types (network
// device metadata, database samples, ...) and sends each type through its
// own pipeline. The aggregator hands it the event-platform events checks
// submit.
//
//   auto fwd = epforwarder::NewInMemoryEventPlatformForwarder({"dbm-samples"});
//   fwd->Start();
//   if (auto err = fwd->SendEventPlatformEvent({"{...}"}, "dbm-samples")) ...
//   auto held = fwd->Purge();   // type -> the messages taken
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/util/error.h"

namespace kelvane::epforwarder {

// One message of a pipeline; the aggregator sets only its content.
struct Message {
  std::string Content;
};

class EventPlatformForwarder {
 public:
  virtual ~EventPlatformForwarder() = default;
  // Takes, without waiting, every message queued in each pipeline.
  virtual std::map<std::string, std::vector<Message>> Purge() = 0;
  // Queues the message on the pipeline of `eventType` without waiting:
  // "unknown eventType=%s" for a type without a pipeline; "event platform
  // forwarder pipeline channel is full for eventType=%s. consider
  // increasing batch_max_concurrent_send" (the message is dropped) when
  // the pipeline's queue is full.
  virtual util::Error SendEventPlatformEvent(Message msg, const std::string& eventType) = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

// A forwarder whose pipelines send nothing: messages wait in a bounded
// queue per event type until Purge takes them (the check command's form,
// and a stand-in until the real pipelines exist).
class InMemoryEventPlatformForwarder final : public EventPlatformForwarder {
 public:
  // `eventTypes` empty: every event type has a pipeline.
  InMemoryEventPlatformForwarder(std::vector<std::string> eventTypes, size_t capacity);

  std::map<std::string, std::vector<Message>> Purge() override;
  util::Error SendEventPlatformEvent(Message msg, const std::string& eventType) override;
  void Start() override {}
  void Stop() override {}

 private:
  std::mutex purgeMu_;
  std::vector<std::string> types_;
  size_t capacity_;
  std::map<std::string, std::vector<Message>> queues_;
};

// Default capacity 100 per type.
std::unique_ptr<InMemoryEventPlatformForwarder> NewInMemoryEventPlatformForwarder(
    std::vector<std::string> eventTypes = {}, size_t capacity = 100);

}  // namespace kelvane::epforwarder
