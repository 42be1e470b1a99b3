#include "pkg/logs/message/message.h"

#include <array>
#include <atomic>
#include <deque>
#include <mutex>

#include "pkg/util/context.h"
#include "pkg/util/hostname/hostname.h"
#include "pkg/util/mutex.h"

namespace kelvane::logs::message {

const std::vector<std::string> Origin::kNoTags;

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kSeverities = {{
    {"emergency", "<40>"},
    {"alert", "<41>"},
    {"critical", "<42>"},
    {"error", "<43>"},
    {"warn", "<44>"},
    {"notice", "<45>"},
    {"info", "<46>"},
    {"debug", "<47>"},
}};

// Appends a structured-data parameter value, escaping '"', '\' and ']' as
// RFC 5424 asks, so that a tag cannot close the element or forge another.
void AppendSDValue(std::string& out, std::string_view v) {
  for (char c : v) {
    if (c == '"' || c == '\\' || c == ']') out.push_back('\\');
    out.push_back(c);
  }
}

std::atomic<const std::string*> gHostname{nullptr};
std::mutex gHostnameMu;
std::deque<std::string> gHostnames;  // every name ever set; never freed while in use

const std::string* StoreHostname(std::string name) {
  std::lock_guard l(gHostnameMu);
  gHostnames.push_back(std::move(name));
  const std::string* p = &gHostnames.back();
  gHostname.store(p, std::memory_order_release);
  return p;
}

}  // namespace

std::string_view Origin::Service() const {
  if (const auto* c = Config(); c && !c->Service.empty()) return c->Service;
  return service_;
}

std::string_view Origin::Source() const {
  if (const auto* c = Config(); c && !c->Source.empty()) return c->Source;
  return source_;
}

std::vector<std::string> Origin::Tags() const {
  std::vector<std::string> out = InputTags();
  if (const auto* c = Config()) {
    if (!c->SourceCategory.empty()) out.push_back("sourcecategory:" + c->SourceCategory);
    out.insert(out.end(), c->Tags.begin(), c->Tags.end());
  }
  return out;
}

namespace {

// The last tag texts a thread built, with what they were built from: the
// inputs share one tag list among the many messages of a second, so the
// texts are built once per list rather than once per message. The cache
// holds the list and the source, so neither address can be reused by
// another while it is kept.
struct TagsTextCache {
  std::shared_ptr<const std::vector<std::string>> tags;
  std::shared_ptr<config::LogSource> source;
  std::string ownSource;
  std::string text;
  bool Hit(const std::shared_ptr<const std::vector<std::string>>& t, const std::shared_ptr<config::LogSource>& s,
           const std::string& own) const {
    return tags && tags == t && source == s && ownSource == own;
  }
  void Keep(const std::shared_ptr<const std::vector<std::string>>& t, const std::shared_ptr<config::LogSource>& s,
            const std::string& own) {
    tags = t;
    source = s;
    ownSource = own;
  }
};

}  // namespace

void Origin::AppendTagsString(std::string& out) const {
  if (!tags_) {
    appendTagsString(out);
    return;
  }
  thread_local TagsTextCache cache;
  if (!cache.Hit(tags_, LogSource, source_)) {
    cache.text.clear();
    appendTagsString(cache.text);
    cache.Keep(tags_, LogSource, source_);
  }
  out.append(cache.text);
}

void Origin::appendTagsString(std::string& out) const {
  bool first = true;
  auto add = [&](std::string_view a, std::string_view b = {}) {
    if (!first) out.push_back(',');
    first = false;
    out.append(a);
    out.append(b);
  };
  for (const auto& t : InputTags()) add(t);
  if (const auto* c = Config()) {
    if (!c->SourceCategory.empty()) add("sourcecategory:", c->SourceCategory);
    for (const auto& t : c->Tags) add(t);
  }
}

std::string Origin::TagsToString() const {
  std::string out;
  AppendTagsString(out);
  return out;
}

std::string Origin::TagsPayload() const {
  std::string out;
  AppendTagsPayload(out);
  return out;
}

void Origin::AppendTagsPayload(std::string& out) const {
  if (!tags_) {
    appendTagsPayload(out);
    return;
  }
  thread_local TagsTextCache cache;
  if (!cache.Hit(tags_, LogSource, source_)) {
    cache.text.clear();
    appendTagsPayload(cache.text);
    cache.Keep(tags_, LogSource, source_);
  }
  out.append(cache.text);
}

void Origin::appendTagsPayload(std::string& out) const {
  std::string_view source = Source();
  if (!source.empty()) {
    out.append("[zr zrsource=\"");
    AppendSDValue(out, source);
    out.append("\"]");
  }
  const auto* c = Config();
  if (c && !c->SourceCategory.empty()) {
    out.append("[zr zrsourcecategory=\"");
    AppendSDValue(out, c->SourceCategory);
    out.append("\"]");
  }
  bool hasTags = !InputTags().empty() || (c && !c->Tags.empty());
  if (hasTags) {
    out.append("[zr zrtags=\"");
    bool first = true;
    auto add = [&](const std::string& t) {
      if (!first) out.push_back(',');
      first = false;
      AppendSDValue(out, t);
    };
    if (c) {
      for (const auto& t : c->Tags) add(t);
    }
    for (const auto& t : InputTags()) add(t);
    out.append("\"]");
  }
}

const std::string& Message::GetStatus() {
  if (status_.empty()) status_ = "info";
  return status_;
}

int64_t Message::GetLatency() const { return util::Now().time_since_epoch().count() - IngestionTimestamp; }

std::string_view Message::GetHostname() const {
  if (Lambda) return Lambda->ARN;
  return AgentHostname();
}

void Origin::Reuse(const std::shared_ptr<config::LogSource>& source, std::string_view identifier,
                   const std::shared_ptr<const std::vector<std::string>>& tags) {
  if (LogSource != source) LogSource = source;
  if (Identifier != identifier) Identifier.assign(identifier);
  Offset.clear();
  service_.clear();
  source_.clear();
  if (tags_ != tags) tags_ = tags;
}

namespace {

// The most spent messages kept, and the largest content buffer kept with one.
constexpr size_t kSpentKept = 2048;
constexpr size_t kSpentContentKept = 2048;
// Taken from the shared store at once into a thread's own.
constexpr size_t kSpentTake = 256;

struct SpentStore {
  util::Mutex mu;
  std::vector<std::unique_ptr<Message>> messages GUARDED_BY(mu);
};
SpentStore& Spent() {
  static SpentStore* store = new SpentStore();  // never destroyed: threads may use it at exit
  return *store;
}

}  // namespace

std::unique_ptr<Message> TakeSpentMessage() {
  thread_local std::vector<std::unique_ptr<Message>> own;
  if (own.empty()) {
    SpentStore& store = Spent();
    util::MutexLock l(store.mu);
    const size_t n = std::min(kSpentTake, store.messages.size());
    const auto from = store.messages.end() - static_cast<std::ptrdiff_t>(n);
    own.insert(own.end(), std::make_move_iterator(from), std::make_move_iterator(store.messages.end()));
    store.messages.erase(from, store.messages.end());
  }
  if (own.empty()) return std::make_unique<Message>();
  std::unique_ptr<Message> m = std::move(own.back());
  own.pop_back();
  return m;
}

void GiveSpentMessages(std::vector<std::unique_ptr<Message>>& spent) {
  for (auto& m : spent) {
    // An origin that another holder still has (a diagnostic copy, a
    // tailer's own ring of origins) is left to it.
    if (m->Origin && m->Origin.use_count() != 1) m->Origin.reset();
    if (m->Content.capacity() > kSpentContentKept) std::string().swap(m->Content);
    m->Content.clear();
    m->Lambda.reset();
  }
  // The last reads of an origin kept here (on another thread, before its
  // release) happen before a tailer writes it again.
  std::atomic_thread_fence(std::memory_order_acquire);
  SpentStore& store = Spent();
  {
    util::MutexLock l(store.mu);
    const size_t room = kSpentKept > store.messages.size() ? kSpentKept - store.messages.size() : 0;
    const size_t n = std::min(room, spent.size());
    store.messages.insert(store.messages.end(), std::make_move_iterator(spent.begin()),
                          std::make_move_iterator(spent.begin() + static_cast<std::ptrdiff_t>(n)));
  }
  spent.clear();  // what did not fit is freed here, outside the lock
}

std::unique_ptr<Message> NewMessage(std::string content, std::shared_ptr<Origin> origin, std::string status,
                                    int64_t ingestionTimestamp) {
  return std::make_unique<Message>(std::move(content), std::move(origin), std::move(status), ingestionTimestamp);
}

std::unique_ptr<Message> NewMessageWithSource(std::string content, std::string status,
                                              std::shared_ptr<config::LogSource> source, int64_t ingestionTimestamp) {
  return NewMessage(std::move(content), std::make_shared<Origin>(std::move(source)), std::move(status),
                    ingestionTimestamp);
}

std::unique_ptr<Message> NewMessageFromLambda(std::string content, std::shared_ptr<Origin> origin, std::string status,
                                              util::Time timestamp, std::string arn, std::string requestID,
                                              int64_t ingestionTimestamp) {
  auto m = NewMessage(std::move(content), std::move(origin), std::move(status), ingestionTimestamp);
  m->Timestamp = timestamp;
  m->Lambda = std::make_shared<const message::Lambda>(message::Lambda{std::move(arn), std::move(requestID)});
  return m;
}

std::string_view StatusToSeverity(std::string_view status) {
  for (const auto& [name, sev] : kSeverities) {
    if (name == status) return sev;
  }
  return "<46>";
}

std::string_view AgentHostname() {
  const std::string* p = gHostname.load(std::memory_order_acquire);
  if (p) return *p;
  auto name = hostname::GetHostname(util::Background());
  return *StoreHostname(name ? *name : std::string("unknown"));
}

void SetAgentHostnameForTest(std::string name) { StoreHostname(std::move(name)); }

}  // namespace kelvane::logs::message
