// Kubernetes events recorded on objects ("Normal" or "Warning", a reason
// and a message), created in the object's namespace through the client.
//
//   auto rec = apiserver::NewEventRecorder(client, "fleetward");
//   rec->Event(hpaObject, "Normal", "Autoscaler is now handled by the Fleetward", "");
#pragma once

#include <memory>
#include <string>

#include "pkg/util/kubernetes/apiserver/kubeclient.h"

namespace kelvane::apiserver {

class EventRecorder {
 public:
  virtual ~EventRecorder() = default;
  virtual void Event(const Object& obj, const std::string& type, const std::string& reason,
                     const std::string& message) = 0;
};

// Failures to create the event are logged at debug level and dropped.
std::shared_ptr<EventRecorder> NewEventRecorder(std::shared_ptr<Client> client, std::string component);

}  // namespace kelvane::apiserver
