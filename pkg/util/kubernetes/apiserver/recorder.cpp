#include "pkg/util/kubernetes/apiserver/recorder.h"

#include <chrono>

#include "pkg/util/clock.h"
#include "pkg/util/log/log.h"
#include "pkg/util/rfc3339.h"

namespace kelvane::apiserver {

namespace {

class ClientEventRecorder final : public EventRecorder {
 public:
  ClientEventRecorder(std::shared_ptr<Client> client, std::string component)
      : client_(std::move(client)), component_(std::move(component)) {}

  void Event(const Object& obj, const std::string& type, const std::string& reason,
             const std::string& message) override {
    std::string ns = NamespaceOf(obj);
    if (ns.empty()) ns = "default";
    const std::string now =
        util::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(util::RealClock().Now()));
    Object ref = {{"kind", obj.value("kind", "")},
                  {"apiVersion", obj.value("apiVersion", "")},
                  {"namespace", NamespaceOf(obj)},
                  {"name", NameOf(obj)},
                  {"uid", UIDOf(obj)},
                  {"resourceVersion", ResourceVersionOf(obj)}};
    Object ev = {{"apiVersion", "v1"},
                 {"kind", "Event"},
                 {"metadata", {{"generateName", NameOf(obj) + "."}, {"namespace", ns}}},
                 {"involvedObject", ref},
                 {"type", type},
                 {"reason", reason},
                 {"message", message},
                 {"count", 1},
                 {"firstTimestamp", now},
                 {"lastTimestamp", now},
                 {"source", {{"component", component_}}}};
    if (auto made = client_->Create(kEvents, ns, ev); !made) {
      log::Debugf("Could not record the event %s on %s/%s: %v", reason, NamespaceOf(obj), NameOf(obj), made.error());
    }
  }

 private:
  std::shared_ptr<Client> client_;
  std::string component_;
};

}  // namespace

std::shared_ptr<EventRecorder> NewEventRecorder(std::shared_ptr<Client> client, std::string component) {
  return std::make_shared<ClientEventRecorder>(std::move(client), std::move(component));
}

}  // namespace kelvane::apiserver
