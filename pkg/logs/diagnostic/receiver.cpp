/*
 * Carries kept log lines from the processors to one viewer as text. HandleMessage queues copies
 * while the receiver is enabled; they leave either through the task that Filter starts or through
 * TakeLines, and both use ShouldHandleMessage and FormatMessage. One shared mutex guards the
 * enabled flag, the queue pointer and the callback, while waiting on the channel happens outside
 * it.
 */
#include "pkg/logs/diagnostic/receiver.h"

#include <fmt/format.h>

#include "pkg/util/select.h"
#include "pkg/util/thread.h"

namespace kelvane::logs::diagnostic {

namespace {

// A point in time in its default text form: "2006-01-02 15:04:05.5 +0000 UTC"
// (fraction without trailing zeros, none when zero).
std::string TimeText(util::Time t) {
  // floor rounds down also before 1970, so the time of day is never negative: one second before
  // the epoch gives 1969-12-31 23:59:59.
  auto days = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd{days};
  std::chrono::hh_mm_ss<std::chrono::nanoseconds> hms{t - days};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  int64_t frac = hms.subseconds().count();
  if (frac != 0) {
    // The leading zeros keep the place value: 5 ms is 005000000 ns and ends as ".005", not ".5".
    std::string digits = fmt::format("{:09d}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  out += " +0000 UTC";
  return out;
}

}  // namespace

// The cancel must come first: the task may be blocked on the queue or on a full lines_, and join
// would then wait for it. Members go only after this body, so lines_ outlives the task.
FilterStream::~FilterStream() {
  if (cancel_) cancel_();
  if (task_.joinable()) task_.join();
}

BufferedMessageReceiver::BufferedMessageReceiver()
    : inputChan_(std::make_shared<util::Chan<MessagePair>>(kQueueSize)) {}

// Whoever still holds the previous queue keeps it alive through its own shared_ptr.
void BufferedMessageReceiver::Start() {
  util::WriterLock l(mu_);
  inputChan_ = std::make_shared<util::Chan<MessagePair>>(kQueueSize);
}

void BufferedMessageReceiver::Stop() { Queue()->Close(); }

bool BufferedMessageReceiver::SetEnabled(bool enabled) {
  util::WriterLock l(mu_);
  if (enabled == enabled_) return false;
  enabled_ = enabled;
  if (!enabled) {
    // The writer lock keeps HandleMessage out, so no pair can slip in behind the drain.
    while (inputChan_->TryRecv()) {}
  }
  return true;
}

bool BufferedMessageReceiver::IsEnabled() const {
  util::ReaderLock l(mu_);
  return enabled_;
}

// Hands out a shared copy so that callers can block on the channel without mu_; waiting under the
// lock would stall SetEnabled and Start.
std::shared_ptr<util::Chan<MessagePair>> BufferedMessageReceiver::Queue() const {
  util::ReaderLock l(mu_);
  return inputChan_;
}

// The reader lock lets several processors deliver at once, and it is held until the pair is
// queued, so a switch-off waits for deliveries under way.
void BufferedMessageReceiver::HandleMessage(const message::Message& msg, std::string_view redacted) {
  util::ReaderLock l(mu_);
  if (!enabled_) return;
  // A slow viewer must not throttle delivery: the pair is dropped for it.
  if (!inputChan_->TrySend(MessagePair{std::make_unique<message::Message>(msg), std::string(redacted)})) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Runs with the reader lock held: a callback that called SetEnabled would wait for its own
  // caller.
  if (onQueued_) onQueued_();
}

void BufferedMessageReceiver::SetOnQueued(std::function<void()> onQueued) {
  util::WriterLock l(mu_);
  onQueued_ = std::move(onQueued);
}

bool BufferedMessageReceiver::TakeLines(const std::optional<Filters>& filters, std::string& out, size_t max) {
  auto queue = Queue();
  // max counts pairs taken, not lines written: if 100 pairs are taken and 3 pass, out grows by 3
  // lines.
  for (size_t i = 0; i < max; i++) {
    std::optional<MessagePair> pair = queue->TryRecv();
    if (!pair) break;
    if (filters && !ShouldHandleMessage(*pair, *filters)) continue;
    out += FormatMessage(*pair, util::Now());
  }
  // A closed queue that still holds pairs gives true, so the poller comes back for the rest.
  return !(queue->Closed() && queue->Len() == 0);
}

std::unique_ptr<FilterStream> BufferedMessageReceiver::Filter(std::optional<Filters> filters,
                                                              const util::Context& done) {
  std::unique_ptr<FilterStream> s(new FilterStream());
  // The derived context ends with the caller's context or with the stream's destructor, whichever
  // comes first.
  auto [ctx, cancel] = util::WithCancel(done);
  s->cancel_ = cancel;
  FilterStream* raw = s.get();
  s->task_ = util::StartThread("logs-diag", [this, raw, ctx = ctx, filters = std::move(filters)] {
    for (;;) {
      // Fetched anew for each pair, so the task moves on to a queue that Start has put in place.
      auto queue = Queue();
      std::optional<MessagePair> pair = queue->Recv(ctx);
      if (!pair) break;  // done, or the receiver stopped
      if (filters && !ShouldHandleMessage(*pair, *filters)) continue;
      // Blocks once 100 lines wait unread. Pairs then pile up in the receiver's queue, and when
      // that is full too HandleMessage starts dropping.
      if (!raw->lines_.Send(ctx, FormatMessage(*pair, util::Now()))) break;
    }
    raw->lines_.Close();
  });
  return s;
}

// A filter that is set fails when the part it looks at is missing, such as a type filter on a
// source without a config. Comparison is exact, including case.
bool ShouldHandleMessage(const MessagePair& pair, const Filters& filters) {
  const auto& origin = pair.msg->Origin;
  const config::LogSource* src = origin ? origin->LogSource.get() : nullptr;
  if (!filters.Name.empty() && (!src || src->Name != filters.Name)) return false;
  if (!filters.Type.empty() && (!src || !src->Config || src->Config->Type != filters.Type)) return false;
  if (!filters.Source.empty() && (!origin || origin->Source() != filters.Source)) return false;
  return true;
}

std::string FormatMessage(MessagePair& pair, util::Time now) {
  message::Message& m = *pair.msg;
  const auto& origin = m.Origin;
  const config::LogSource* src = origin ? origin->LogSource.get() : nullptr;
  // The views point into the source that pair.msg keeps reachable, so they hold for the length of
  // this call.
  std::string_view name = src ? std::string_view(src->Name) : std::string_view();
  std::string_view type = src && src->Config ? std::string_view(src->Config->Type) : std::string_view();
  util::Time ts = m.Timestamp == util::Time{} ? now : m.Timestamp;
  return fmt::format(
      "Integration Name: {} | Type: {} | Status: {} | Timestamp: {} | Hostname: {} | Service: {} | Source: {} | "
      "Tags: {} | Message: {}\n",
      name, type, m.GetStatus(), TimeText(ts), message::AgentHostname(), origin ? origin->Service() : "",
      origin ? origin->Source() : "", origin ? origin->TagsToString() : "", pair.redactedMsg);
}

}  // namespace kelvane::logs::diagnostic
