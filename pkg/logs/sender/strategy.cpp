#include "pkg/logs/sender/strategy.h"

#include <atomic>

#include "pkg/expvar/expvar.h"
#include "pkg/logs/message/pacer.h"
#include "pkg/logs/metrics/metrics.h"
#include "pkg/telemetry/telemetry.h"
#include "pkg/util/chan.h"
#include "pkg/util/context.h"
#include "pkg/util/log/log.h"
#include "pkg/util/select.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"
#include "pkg/util/waitgroup.h"

namespace kelvane::logs::sender {

namespace {

// The largest content a delivered message keeps on its way to the auditor.
constexpr size_t kDeliveredContentKept = 4096;

using Batch = std::vector<std::unique_ptr<message::Message>>;

class ArraySerializerImpl final : public Serializer {
 public:
  std::string Serialize(const Batch& messages) const override {
    size_t n = 2;
    for (const auto& m : messages) n += m->Content.size() + 1;
    std::string out;
    out.reserve(n);
    out += '[';
    for (size_t i = 0; i < messages.size(); i++) {
      if (i > 0) out += ',';
      out += messages[i]->Content;
    }
    out += ']';
    return out;
  }
};

std::shared_ptr<expvar::Map> BatchStrategyExpvars() {
  static std::shared_ptr<expvar::Map> m = [] {
    auto map = std::make_shared<expvar::Map>();
    if (auto err = expvar::Publish("batch_strategy", map)) log::Warnf("unable to publish batch_strategy: %v", err);
    return map;
  }();
  return m;
}

std::shared_ptr<telemetry::Counter> TooLargeCounter() {
  static auto c = [] {
    auto r = telemetry::NewCounter("logs_sender_batch_strategy", "dropped_too_large", {"pipeline"},
                                   "Number of payloads dropped due to being too large");
    return r ? *r : telemetry::NoOpCounter();
  }();
  return c;
}

void RecordLatency(const message::Message& m) {
  if (m.Origin && m.Origin->LogSource) m.Origin->LogSource->LatencyStats.Add(m.GetLatency());
}

config::LogSource* SourceOf(const message::Message& m) { return m.Origin ? m.Origin->LogSource.get() : nullptr; }

// RecordLatency of each message of a burst, measured at one time, with one
// addition per run of messages from the same source.
void RecordLatencies(const std::vector<std::unique_ptr<message::Message>>& burst, std::vector<int64_t>& latencies) {
  const int64_t now = util::Now().time_since_epoch().count();
  for (size_t i = 0; i < burst.size();) {
    config::LogSource* source = SourceOf(*burst[i]);
    latencies.clear();
    size_t j = i;
    for (; j < burst.size() && SourceOf(*burst[j]) == source; j++) {
      latencies.push_back(now - burst[j]->IngestionTimestamp);
    }
    if (source != nullptr) source->LatencyStats.AddMany(latencies);
    i = j;
  }
}

class MessageBuffer {
 public:
  MessageBuffer(int64_t batchSizeLimit, int64_t contentSizeLimit)
      : cap_(static_cast<size_t>(std::max<int64_t>(batchSizeLimit, 1))), contentSizeLimit_(contentSizeLimit) {
    buf_.reserve(cap_);
  }
  // Refuses when full or when the content would pass the limit.
  bool AddMessage(std::unique_ptr<message::Message>& m) {
    const auto len = static_cast<int64_t>(m->Content.size());
    if (buf_.size() >= cap_ || contentSize_ + len > contentSizeLimit_) return false;
    contentSize_ += len;
    buf_.push_back(std::move(m));
    return true;
  }
  bool IsFull() const { return buf_.size() >= cap_ || contentSize_ == contentSizeLimit_; }
  bool IsEmpty() const { return buf_.empty(); }
  Batch Take() {
    Batch out = std::move(buf_);
    buf_ = Batch();
    buf_.reserve(cap_);
    contentSize_ = 0;
    return out;
  }
  int64_t ContentSizeLimit() const { return contentSizeLimit_; }

 private:
  size_t cap_;
  int64_t contentSize_ = 0;
  int64_t contentSizeLimit_;
  Batch buf_;
};

// Delivered messages to the auditor, in one hand-over (it wakes once for
// them). It reads their origins only: a large content is let go first, so
// that its queue holds little memory whatever the lines' length.
void HandToAuditor(Batch& delivered, message::MessageChan* output) {
  if (output == nullptr) return;
  for (auto& m : delivered) {
    if (m->Content.capacity() > kDeliveredContentKept) std::string().swap(m->Content);
  }
  output->SendMany(delivered);
}

// The end of a payload's journey: counted and audited when delivered,
// counted as dropped when refused for good, left alone when the stop cut
// it short.
void Conclude(Batch messages, util::Error err, message::MessageChan* output, const SendHooks& hooks) {
  if (ShouldStopSending(err)) return;
  const auto n = static_cast<int64_t>(messages.size());
  if (err) {
    log::Warnf("Could not send payload: %v", err);
    if (hooks.dropped) hooks.dropped(n);
    return;
  }
  const auto& m = metrics::Get();
  m.LogsSent->Add(n);
  m.TlmSent->Add(static_cast<double>(n));
  HandToAuditor(messages, output);
}

// The most messages a strategy takes from its queue at one wake-up.
constexpr int kBurstMessages = 256;
// The most messages and payload bytes the stream strategy writes at once.
constexpr size_t kStreamBurstMessages = 1024;
constexpr size_t kStreamBurstBytes = 256 * 1024;
// Bursts under this many, while messages keep coming, are followed by a
// pause in which the next one gathers (message::DrainPacer).
constexpr size_t kStreamGatherBelow = 64;
// The messages the stream strategy takes from its queue at once while it
// fills a burst.
constexpr size_t kStreamTake = 16;
// Below this average size, the stream strategy takes all that waits at once.
constexpr size_t kSmallMessageBytes = 1024;

// The posting workers of one run of a batch strategy.
struct Workers {
  message::MessageChan* output;
  const SendHooks* hooks;
  util::Chan<Batch> batches{0};
  std::vector<std::thread> threads;  // the strategy's task only
  std::atomic<int> idle{0};
};

class BatchStrategy final : public Strategy {
 public:
  BatchStrategy(const Serializer& serializer, util::Duration batchWait, int64_t maxConcurrent, int64_t maxBatchSize,
                int64_t maxContentSize, std::string pipelineName, int pipelineID, util::Clock& clock)
      : buffer_(maxBatchSize, maxContentSize),
        pipelineName_(std::move(pipelineName)),
        serializer_(serializer),
        batchWait_(batchWait),
        climit_(static_cast<int>(std::max<int64_t>(maxConcurrent, 0))),
        clock_(clock) {
    expVars_ = std::make_shared<expvar::Map>();
    expVars_->Set("idleMs", std::make_shared<expvar::Float>(0));
    expVars_->Set("inUseMs", std::make_shared<expvar::Float>(0));
    BatchStrategyExpvars()->Set(util::Sprintf("%s_%d", pipelineName_, pipelineID), expVars_);
  }

  void Send(message::MessageChan& input, message::MessageChan* output, const SendHooks& hooks) override {
    // Concurrent sends: workers, each taking one batch at a time, started
    // as batches need them up to the limit; handing a batch over waits
    // while all of them are busy.
    Workers work{output, &hooks};
    util::Ticker ticker = clock_.NewTicker(batchWait_);
    auto idleStart = std::chrono::steady_clock::now();
    for (bool done = false; !done;) {
      util::Select()
          .Recv(input,
                [&](std::optional<std::unique_ptr<message::Message>> m) {
                  if (!m) {
                    flushBuffer(output, hooks, work);
                    done = true;
                    return;
                  }
                  auto now = std::chrono::steady_clock::now();
                  expVars_->AddFloat("idleMs", static_cast<double>(Ms(now - idleStart)));
                  processMessage(std::move(*m), output, hooks, work);
                  // What is already queued is taken without going back to
                  // the wait: one wake-up serves a burst of messages. The
                  // burst is bounded so ticks and flush requests are served.
                  for (int i = 1; i < kBurstMessages; i++) {
                    auto next = input.TryRecv();
                    if (!next) break;
                    processMessage(std::move(*next), output, hooks, work);
                  }
                  auto after = std::chrono::steady_clock::now();
                  expVars_->AddFloat("inUseMs", static_cast<double>(Ms(after - now)));
                  idleStart = after;
                })
          .Recv(ticker.C(), [&] { flushBuffer(output, hooks, work); })
          .Recv(flushTrigger_,
                [&] {
                  syncFlush(input, output, hooks, work);
                  flushDone_.Send(util::Signal{});
                })
          .Wait();
    }
    ticker.Stop();
    pending_.Wait();
    work.batches.Close();
    for (auto& t : work.threads) t.join();
  }

  void Flush(const util::Context& ctx) override {
    if (ctx.Done().Closed()) return;
    bool handed = false;
    util::Select().Send(flushTrigger_, util::Signal{}, [&](bool ok) { handed = ok; }).Recv(ctx.Done(), [] {}).Wait();
    if (handed) (void)flushDone_.Recv();
  }

 private:
  static int64_t Ms(std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  }

  void processMessage(std::unique_ptr<message::Message> m, message::MessageChan* output, const SendHooks& hooks,
                      Workers& work) {
    RecordLatency(*m);
    const bool added = buffer_.AddMessage(m);
    if (!added || buffer_.IsFull()) flushBuffer(output, hooks, work);
    if (!added && !buffer_.AddMessage(m)) {
      log::Warnf("Dropped message in pipeline=%s reason=too-large ContentLength=%d ContentSizeLimit=%d", pipelineName_,
                 static_cast<int64_t>(m->Content.size()), buffer_.ContentSizeLimit());
      TooLargeCounter()->Inc({pipelineName_});
    }
  }

  void flushBuffer(message::MessageChan* output, const SendHooks& hooks, Workers& work) {
    if (buffer_.IsEmpty()) return;
    Batch messages = buffer_.Take();
    if (climit_ == 0) {
      sendMessages(std::move(messages), output, hooks);
      return;
    }
    pending_.Add(1);
    // Only this task hands batches over, and a worker counted idle waits
    // for one (or is about to): a new worker is needed only when none is.
    if (work.idle.load() == 0 && work.threads.size() < static_cast<size_t>(climit_)) {
      work.threads.push_back(util::StartThread(work.hooks->workerName, [this, &work] {
        for (;;) {
          work.idle.fetch_add(1);
          auto b = work.batches.Recv();
          work.idle.fetch_sub(1);
          if (!b) return;
          sendMessages(std::move(*b), work.output, *work.hooks);
          pending_.Done();
        }
      }));
    }
    work.batches.Send(std::move(messages));
  }

  void sendMessages(Batch messages, message::MessageChan* output, const SendHooks& hooks) {
    const std::string payload = serializer_.Serialize(messages);
    util::Error err = hooks.send(payload);
    Conclude(std::move(messages), std::move(err), output, hooks);
  }

  void syncFlush(message::MessageChan& input, message::MessageChan* output, const SendHooks& hooks, Workers& work) {
    while (auto m = input.TryRecv()) processMessage(std::move(*m), output, hooks, work);
    flushBuffer(output, hooks, work);
    pending_.Wait();
  }

  MessageBuffer buffer_;
  const std::string pipelineName_;
  const Serializer& serializer_;
  const util::Duration batchWait_;
  const int climit_;
  util::WaitGroup pending_;
  util::Chan<util::Signal> flushTrigger_{0};
  util::Chan<util::Signal> flushDone_{0};
  std::shared_ptr<expvar::Map> expVars_;
  util::Clock& clock_;
};

// Every message is its own payload. The messages already queued when the
// task wakes are sent together (one write of many frames for TCP), each
// keeping its own outcome.
class StreamStrategy final : public Strategy {
 public:
  void Send(message::MessageChan& input, message::MessageChan* output, const SendHooks& hooks) override {
    Batch burst;
    std::vector<std::string_view> payloads;
    std::vector<int64_t> latencies;
    message::DrainPacer pacer(kStreamGatherBelow);
    for (;;) {
      pacer.Pause();
      auto m = input.Recv();
      if (!m) break;
      burst.clear();
      size_t bytes = (*m)->Content.size();
      burst.push_back(std::move(*m));
      // What else waits is taken under one lock per take: all of it while
      // the messages are small (each take frees the queue for a producer
      // that waits for room: fewer, larger takes wake it less often), a
      // few at a time once they are large, so that the byte bound is
      // passed by at most one take of a few.
      while (burst.size() < kStreamBurstMessages && bytes < kStreamBurstBytes) {
        const size_t had = burst.size();
        const size_t room = kStreamBurstMessages - had;
        const bool small = bytes / had < kSmallMessageBytes;
        if (input.TryRecvMany(burst, small ? room : std::min(kStreamTake, room)) == 0) break;
        for (size_t i = had; i < burst.size(); i++) bytes += burst[i]->Content.size();
      }
      pacer.Drained(burst.size());
      RecordLatencies(burst, latencies);
      payloads.clear();
      for (const auto& msg : burst) payloads.emplace_back(msg->Content);
      if (!sendBurst(burst, payloads, output, hooks)) {
        // The destinations were stopped: what still comes is neither sent
        // nor recorded, but taken, so that the stages before this one
        // never wait for room that would not come.
        while (input.Recv()) {}
        return;
      }
    }
  }
  void Flush(const util::Context&) override {}

 private:
  // False when the stop of the destinations context cut the burst short.
  static bool sendBurst(Batch& burst, const std::vector<std::string_view>& payloads, message::MessageChan* output,
                        const SendHooks& hooks) {
    std::span<const std::string_view> pending(payloads);
    size_t next = 0;  // the first message of the burst not yet concluded
    while (!pending.empty()) {
      util::Error err = hooks.sendMany(pending);
      const size_t delivered = payloads.size() - pending.size();
      if (delivered > next) {
        const auto n = static_cast<int64_t>(delivered - next);
        const auto& m = metrics::Get();
        m.LogsSent->Add(n);
        m.TlmSent->Add(static_cast<double>(n));
        Batch done;
        done.reserve(delivered - next);
        for (; next < delivered; next++) done.push_back(std::move(burst[next]));
        HandToAuditor(done, output);
      }
      if (!err) break;
      if (ShouldStopSending(err)) return false;
      // The front payload failed for good: it is dropped, the rest go on.
      Batch one;
      one.push_back(std::move(burst[next++]));
      pending = pending.subspan(1);
      Conclude(std::move(one), std::move(err), output, hooks);
    }
    return true;
  }
};

}  // namespace

const Serializer& ArraySerializer() {
  static const ArraySerializerImpl s;
  return s;
}

bool ShouldStopSending(const util::Error& err) { return err && util::Is(err, util::ErrCanceled()); }

std::unique_ptr<Strategy> NewBatchStrategy(const Serializer& serializer, util::Duration batchWait,
                                           int64_t maxConcurrentSends, int64_t maxBatchSize, int64_t maxContentSize,
                                           std::string pipelineName, int pipelineID, util::Clock& clock) {
  return std::make_unique<BatchStrategy>(serializer, batchWait, maxConcurrentSends, maxBatchSize, maxContentSize,
                                         std::move(pipelineName), pipelineID, clock);
}

std::unique_ptr<Strategy> NewStreamStrategy() { return std::make_unique<StreamStrategy>(); }

// ---- SingleSender -------------------------------------------------------------

SingleSender::SingleSender(message::MessageChan& input, message::MessageChan& output, client::Destinations destinations,
                           std::unique_ptr<Strategy> strategy, std::string mainHost)
    : input_(input),
      output_(&output),
      destinations_(std::move(destinations)),
      strategy_(std::move(strategy)),
      mainHost_(std::move(mainHost)) {}

SingleSender::SingleSender(message::MessageChan& input, std::nullptr_t, client::Destinations destinations,
                           std::unique_ptr<Strategy> strategy, std::string mainHost)
    : input_(input),
      output_(nullptr),
      destinations_(std::move(destinations)),
      strategy_(std::move(strategy)),
      mainHost_(std::move(mainHost)) {}

SingleSender::~SingleSender() { Stop(); }

void SingleSender::Start() {
  util::MutexLock l(mu_);
  if (task_.joinable()) return;
  task_ = util::StartThread(name_, [this] {
    SendHooks hooks{[this](std::string_view p) { return send(p); },
                    [this](std::span<const std::string_view>& p) { return sendMany(p); },
                    [this](int64_t n) { dropped(n); }, name_ + "-tx"};
    strategy_->Send(input_, output_, hooks);
  });
}

void SingleSender::Stop() {
  input_.Close();
  util::MutexLock l(mu_);
  if (task_.joinable()) task_.join();
}

void SingleSender::Flush(const util::Context& ctx) { strategy_->Flush(ctx); }

util::Error SingleSender::send(std::string_view payload) {
  std::span<const std::string_view> one(&payload, 1);
  return sendMany(one);
}

util::Error SingleSender::sendMany(std::span<const std::string_view>& pending) {
  const auto& m = metrics::Get();
  for (;;) {
    const std::span<const std::string_view> before = pending;
    util::Error err = destinations_.Main->SendMany(pending);
    // The additional destinations get what the main one accepted.
    for (std::string_view payload : before.first(before.size() - pending.size())) {
      for (auto& d : destinations_.Additionals) d->SendAsync(std::string(payload));
    }
    if (!err) {
      if (trackErrors_) trackError(false);
      return {};
    }
    if (trackErrors_) trackError(true);
    m.DestinationErrors->Add(1);
    m.TlmDestinationErrors->Inc();
    if (!client::IsRetryable(err)) return err;
  }
}

void SingleSender::trackError(bool failing) {
  util::MutexLock l(errorMu_);
  if (lastError_ == failing) return;
  lastError_ = failing;
  // This sender is the only one to put reports: when the queue is full, the
  // report in it is stale and gives way to this one.
  if (!hasError_.TrySend(failing)) {
    (void)hasError_.TryRecv();
    (void)hasError_.TrySend(failing);
  }
}

void SingleSender::dropped(int64_t messages) {
  const auto& m = metrics::Get();
  m.DestinationLogsDropped->Add(mainHost_, messages);
  m.TlmLogsDropped->Add(static_cast<double>(messages), {mainHost_});
}

}  // namespace kelvane::logs::sender
