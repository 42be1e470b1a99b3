/*
 * An in-memory event source that calls subscribers on the thread that emits, so a test sees the
 * results as soon as the call returns. Records are built by a small text search over the XML
 * rather than a real parser. Subscribing registers a raw pointer in a mutex-guarded list, and
 * destroying the returned object takes it out again; emitting and failing work on a copy of that
 * list.
 */
#include "platform/eventlog/evt_fake_testutil.h"

#include <algorithm>
#include <charconv>

namespace kelvane::platform::eventlog {
namespace {

// The text of the first `<tag ...>text</tag>`, or of the attribute `attr`
// of the first `<tag`.
std::string Find(const std::string& xml, const std::string& tag, const std::string& attr = "") {
  size_t at = xml.find("<" + tag);
  while (at != std::string::npos) {
    // A longer tag name with the same start is passed over: for "Event", "<EventID>" is skipped
    // because the next character is 'I'.
    const char next = xml[at + tag.size() + 1];
    if (next == ' ' || next == '>' || next == '/') break;
    at = xml.find("<" + tag, at + 1);
  }
  if (at == std::string::npos) return "";
  const size_t close = xml.find('>', at);
  if (close == std::string::npos) return "";
  if (!attr.empty()) {
    const std::string head = xml.substr(at, close - at);
    size_t a = head.find(" " + attr + "=");
    if (a == std::string::npos) return "";
    // Steps over the space, the name and '=' to the opening quote: for " Name='x'" that is 4 + 2 =
    // 6 characters.
    a += attr.size() + 2;
    const char q = head[a];
    const size_t end = head.find(q, a + 1);
    return end == std::string::npos ? "" : head.substr(a + 1, end - a - 1);
  }
  if (xml[close - 1] == '/') return "";
  const size_t end = xml.find("</" + tag, close);
  return end == std::string::npos ? "" : xml.substr(close + 1, end - close - 1);
}

// Text that is empty or does not start with a digit leaves 0, so an element missing from the
// fixture reads as 0.
uint32_t Num(const std::string& s) {
  uint32_t n = 0;
  std::from_chars(s.data(), s.data() + s.size(), n);
  return n;
}

}  // namespace

// The owner is a raw pointer used in the destructor, so the backend must outlive its
// subscriptions.
struct FakeBackend::Sub final : BackendSubscription {
  FakeBackend* owner = nullptr;
  SubscribeRequest req;
  ~Sub() override {
    util::MutexLock l(owner->mu_);
    owner->subs_.erase(std::find(owner->subs_.begin(), owner->subs_.end(), this));
  }
};

EventRecord FakeEvent(std::string xml, std::string channel) {
  EventRecord r;
  r.provider = Find(xml, "Provider", "Name");
  r.eventID = Num(Find(xml, "EventID"));
  r.level = static_cast<int>(Num(Find(xml, "Level")));
  r.task = Num(Find(xml, "Task"));
  r.recordID = Num(Find(xml, "EventRecordID"));
  r.channel = std::move(channel);
  r.bookmark = "fake;i=" + std::to_string(r.recordID);
  // Moved last, since the searches above still read it.
  r.xml = std::move(xml);
  return r;
}

FakeBackend::FakeBackend() : channels_{"Application", "Security", "System"} {}

void FakeBackend::AddChannel(std::string name) {
  util::MutexLock l(mu_);
  channels_.push_back(std::move(name));
}

void FakeBackend::NoMetadata(std::string provider) {
  util::MutexLock l(mu_);
  noMetadata_.insert(std::move(provider));
}

int FakeBackend::Emit(const EventRecord& rec) {
  std::vector<Sub*> subs;
  {
    util::MutexLock l(mu_);
    // The callbacks run without mu_, as they may call back into the backend. The copied pointers
    // own nothing, so the subscriptions must live until the loop ends.
    subs = subs_;
  }
  int n = 0;
  for (Sub* s : subs) {
    if (s->req.matches && !s->req.matches(rec)) continue;
    s->req.deliver(rec);
    n++;
  }
  return n;
}

void FakeBackend::Fail(uint32_t code) {
  std::vector<Sub*> subs;
  {
    util::MutexLock l(mu_);
    subs = subs_;
  }
  for (Sub* s : subs) s->req.fail(code);
}

int FakeBackend::Subscriptions() {
  util::MutexLock l(mu_);
  return static_cast<int>(subs_.size());
}

std::vector<std::string> FakeBackend::Channels() {
  util::MutexLock l(mu_);
  return channels_;
}

std::unique_ptr<BackendSubscription> FakeBackend::Subscribe(SubscribeRequest req, uint32_t& /*error*/) {
  auto s = std::make_unique<Sub>();
  s->owner = this;
  util::MutexLock l(mu_);
  // Noted before the request is moved from.
  seen_.push_back({req.channel, req.flags, req.bookmark});
  s->req = std::move(req);
  subs_.push_back(s.get());
  return s;
}

std::vector<FakeBackend::Seen> FakeBackend::Subscribed() {
  util::MutexLock l(mu_);
  return seen_;
}

bool FakeBackend::HasPublisher(const std::string& provider) {
  util::MutexLock l(mu_);
  return !provider.empty() && noMetadata_.count(provider) == 0;
}

}  // namespace kelvane::platform::eventlog
