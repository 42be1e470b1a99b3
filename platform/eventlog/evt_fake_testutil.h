// A backend of the event-log reader for tests: events are given as XML
// fixtures (or whole records) and delivered, on the caller's thread, to
// every subscription whose channel and query match.
//
//   auto fake = std::make_shared<FakeBackend>();
//   SetBackend(fake);
//   fake->Emit(FakeEvent(xml, "Application"));
#pragma once

#include <set>
#include <string>
#include <vector>

#include "pkg/util/mutex.h"
#include "platform/eventlog/evt.h"

namespace kelvane::platform::eventlog {

// A record of `xml` on `channel`: provider, event id, level and task read
// from its System part, named Data values from its EventData; message and
// level name as given (absent: undefined).
EventRecord FakeEvent(std::string xml, std::string channel = "Application");

class FakeBackend final : public Backend {
 public:
  FakeBackend();
  void AddChannel(std::string name);
  // The provider has no metadata: EvtOpenPublisherMetadata fails for it.
  void NoMetadata(std::string provider);
  // Delivers to the matching subscriptions; the number that got it.
  int Emit(const EventRecord& rec);
  // An error callback on every subscription.
  void Fail(uint32_t code);
  int Subscriptions();
  // What each subscription asked for, in order.
  struct Seen {
    std::string channel;
    uint32_t flags = 0;
    std::string bookmark;
  };
  std::vector<Seen> Subscribed();

  std::vector<std::string> Channels() override;
  std::unique_ptr<BackendSubscription> Subscribe(SubscribeRequest req, uint32_t& error) override;
  bool HasPublisher(const std::string& provider) override;

 private:
  struct Sub;
  util::Mutex mu_;
  std::vector<std::string> channels_ GUARDED_BY(mu_);
  std::set<std::string> noMetadata_ GUARDED_BY(mu_);
  std::vector<Sub*> subs_ GUARDED_BY(mu_);
  std::vector<Seen> seen_ GUARDED_BY(mu_);
};

}  // namespace kelvane::platform::eventlog
