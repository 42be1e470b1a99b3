// The event-platform forwarder: one small sending pipeline per event type
// (database samples, metrics and activity, network-device metadata), each
// a bounded queue, a batch sender posting JSON arrays to the type's own
// intake track, and an auditor that forgets what was sent.
//
//   auto fwd = passthrough::NewEventPlatformForwarder(cfg);
//   fwd->Start();
//   fwd->SendEventPlatformEvent({R"({"a":1})"}, "dbm-samples");   // never waits
//   fwd->Stop();   // bounded by logs_config.stop_grace_period
//
// The no-send form keeps events in the queues until Purge takes them.
#pragma once

#include <memory>

#include "pkg/epforwarder/epforwarder.h"

namespace kelvane::config {
class Config;
}

namespace kelvane::epforwarder::passthrough {

std::unique_ptr<EventPlatformForwarder> NewEventPlatformForwarder(const ::kelvane::config::Config& cfg);
std::unique_ptr<EventPlatformForwarder> NewNoopEventPlatformForwarder(const ::kelvane::config::Config& cfg);

}  // namespace kelvane::epforwarder::passthrough
