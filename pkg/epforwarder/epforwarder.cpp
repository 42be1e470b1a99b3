/*
 * Holds events in memory, one queue per event type, until a purge takes them all. Sending and
 * purging take the same mutex, so a message lands either in the map being handed out or in the
 * emptied one, never in both.
 */
#include "pkg/epforwarder/epforwarder.h"

#include <algorithm>
#include <utility>

#include "pkg/util/strfmt.h"

namespace kelvane::epforwarder {

InMemoryEventPlatformForwarder::InMemoryEventPlatformForwarder(std::vector<std::string> eventTypes, size_t capacity)
    : types_(std::move(eventTypes)), capacity_(capacity) {}

std::map<std::string, std::vector<Message>> InMemoryEventPlatformForwarder::Purge() {
  std::lock_guard lock(purgeMu_);
  std::map<std::string, std::vector<Message>> out;
  // The swap leaves queues_ empty, so each type has its full capacity again.
  out.swap(queues_);
  return out;
}

util::Error InMemoryEventPlatformForwarder::SendEventPlatformEvent(Message msg, const std::string& eventType) {
  std::lock_guard lock(purgeMu_);
  if (!types_.empty() && std::find(types_.begin(), types_.end(), eventType) == types_.end()) {
    return util::Errorf("unknown eventType=%s", eventType);
  }
  // This creates a missing queue, so the type check has to come first.
  auto& q = queues_[eventType];
  // With capacity 2, the third message before a purge is refused.
  if (q.size() >= capacity_) {
    return util::Errorf(
        "event platform forwarder pipeline channel is full for eventType=%s. consider increasing "
        "batch_max_concurrent_send",
        eventType);
  }
  q.push_back(std::move(msg));
  return {};
}

std::unique_ptr<InMemoryEventPlatformForwarder> NewInMemoryEventPlatformForwarder(std::vector<std::string> eventTypes,
                                                                                  size_t capacity) {
  return std::make_unique<InMemoryEventPlatformForwarder>(std::move(eventTypes), capacity);
}

}  // namespace kelvane::epforwarder
