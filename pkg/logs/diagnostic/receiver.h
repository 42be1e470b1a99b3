// The diagnostic receiver: lets one client at a time (the stream-logs
// route of the local API) watch the lines the pipelines keep, after the
// processing rules, as formatted text.
//
//   auto r = std::make_shared<diagnostic::BufferedMessageReceiver>();
//   if (!r->SetEnabled(true)) return busy();          // another client streams
//   auto stream = r->Filter(filters, ctx);            // ends when ctx ends
//   while (auto line = stream->Lines().Recv()) write(*line);
//   r->SetEnabled(false);                             // drops what still waits
//
// A stream must be destroyed before its receiver. A viewer never holds the
// pipelines back: when its queue is full the
// processor's message is dropped for the viewer (counted in Dropped()) and
// the processor goes on.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/logs/message/message.h"
#include "pkg/util/chan.h"
#include "pkg/util/context.h"
#include "pkg/util/mutex.h"

namespace kelvane::logs::diagnostic {

class MessageReceiver {
 public:
  virtual ~MessageReceiver() = default;
  // `msg` holds the content as read; `redacted` the content after the rules.
  virtual void HandleMessage(const message::Message& msg, std::string_view redacted) = 0;
};

// Ignores every message (the serverless pipelines).
class NoopMessageReceiver final : public MessageReceiver {
 public:
  void HandleMessage(const message::Message&, std::string_view) override {}
};

// What a client wants to see; an empty member matches everything.
struct Filters {
  std::string Name;    // the log source's name
  std::string Type;    // the log source's configured type
  std::string Source;  // the origin's source

  template <class F>
  void DecodeFields(F& f) {
    f("name", Name);
    f("type", Type);
    f("source", Source);
  }
};

struct MessagePair {
  std::unique_ptr<message::Message> msg;
  std::string redactedMsg;
};

// The formatting task of one client: reads the receiver's queue until the
// context ends or the receiver stops, and puts formatted lines on Lines().
class FilterStream {
 public:
  ~FilterStream();
  util::Chan<std::string>& Lines() { return lines_; }

 private:
  friend class BufferedMessageReceiver;
  FilterStream() = default;
  util::Chan<std::string> lines_{100};
  util::CancelFunc cancel_;
  std::thread task_;
};

class BufferedMessageReceiver final : public MessageReceiver {
 public:
  static constexpr size_t kQueueSize = 100;

  BufferedMessageReceiver();

  // A new, empty queue.
  void Start();
  // Closes the queue: running filter streams end.
  void Stop();
  // True when the state changed. Switching off drops the waiting pairs.
  bool SetEnabled(bool enabled);
  bool IsEnabled() const;
  void HandleMessage(const message::Message& msg, std::string_view redacted) override;
  // Starts a formatting task over the queue; it ends when `done` ends or
  // the queue is closed, closing Lines().
  std::unique_ptr<FilterStream> Filter(std::optional<Filters> filters, const util::Context& done);
  // The same work without a task, for a viewer that polls: formats the
  // waiting pairs (at most `max`) that pass `filters` onto `out` without
  // waiting; false once the receiver stopped and nothing waits.
  bool TakeLines(const std::optional<Filters>& filters, std::string& out, size_t max = kQueueSize);
  // Called after each pair is queued (a polling viewer's wake-up; it must
  // not call back into the receiver); empty to clear.
  void SetOnQueued(std::function<void()> onQueued);
  // Pairs waiting for the viewer.
  size_t Pending() const { return Queue()->Len(); }
  // Pairs dropped because the viewer's queue was full.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<util::Chan<MessagePair>> Queue() const;

  mutable util::SharedMutex mu_;
  std::shared_ptr<util::Chan<MessagePair>> inputChan_ GUARDED_BY(mu_);
  bool enabled_ GUARDED_BY(mu_) = false;
  std::function<void()> onQueued_ GUARDED_BY(mu_);
  std::atomic<uint64_t> dropped_{0};
};

// Whether the pair matches every non-empty member of the filters.
bool ShouldHandleMessage(const MessagePair& pair, const Filters& filters);
// The line a client sees for one pair; `now` stands in for a zero timestamp.
std::string FormatMessage(MessagePair& pair, util::Time now);

}  // namespace kelvane::logs::diagnostic
