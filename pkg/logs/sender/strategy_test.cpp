/*
 * Runs the batch and stream strategies inside real senders against in-memory destinations and
 * checks the payloads accepted, the messages handed to the auditor queue and the change in
 * process-wide metrics. The sender tests build a Rig, push messages into its input, stop the
 * sender and compare; Stop returns once queued and held messages are handled, so they need no
 * sleeps. Failures are scripted per send attempt, so a retry uses up an entry of its own. The
 * DualSender tests wire up two sides by hand and show that a blocked one does not hold up the
 * other.
 */
#include "pkg/logs/sender/strategy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "pkg/logs/metrics/metrics.h"
#include "pkg/logs/sender/dual_sender.h"
#include "pkg/util/eventually.h"

namespace kelvane::logs::sender {
namespace {

// Answers each Send with the next scripted result (success when none is
// left) and keeps what it accepted.
class ScriptedDestination final : public client::Destination {
 public:
  explicit ScriptedDestination(std::deque<util::Error> script = {}) : script_(std::move(script)) {}
  util::Error Send(std::string_view payload) override {
    util::MutexLock l(mu_);
    attempts_++;
    // An empty error in the script is a scripted success: it uses up its entry and falls through
    // to the accept below. With {error, {}} the first call fails and the second keeps its payload.
    if (!script_.empty()) {
      util::Error e = script_.front();
      script_.pop_front();
      if (e) return e;
    }
    accepted_.emplace_back(payload);
    return {};
  }
  void SendAsync(std::string payload) override {
    util::MutexLock l(mu_);
    async_.push_back(std::move(payload));
  }
  // Returns a copy made under the lock, so a test can poll or index the result while the sender's
  // threads still append.
  std::vector<std::string> Accepted() {
    util::MutexLock l(mu_);
    return accepted_;
  }
  std::vector<std::string> Async() {
    util::MutexLock l(mu_);
    return async_;
  }
  int Attempts() {
    util::MutexLock l(mu_);
    return attempts_;
  }

 private:
  util::Mutex mu_;
  std::deque<util::Error> script_ GUARDED_BY(mu_);
  std::vector<std::string> accepted_ GUARDED_BY(mu_);
  std::vector<std::string> async_ GUARDED_BY(mu_);
  int attempts_ GUARDED_BY(mu_) = 0;
};

std::unique_ptr<message::Message> Msg(std::string content) {
  auto m = std::make_unique<message::Message>();
  m->Content = std::move(content);
  return m;
}

// The counters outlive a single test, so most callers compare against an earlier reading. A host
// without a counter reads as 0, since the cast of a null pointer gives null.
int64_t Dropped(const std::string& host) {
  auto v = std::dynamic_pointer_cast<expvar::Int>(metrics::Get().DestinationLogsDropped->Get(host));
  return v ? v->Value() : 0;
}

// The sender keeps references to `input` and `output`, so both are declared before it and
// destroyed after it. With `start` false a test can queue messages first, up to the 100 that
// `input` holds, and the strategy then finds them all waiting.
struct Rig {
  message::MessageChan input{100};
  message::MessageChan output{100000};
  std::shared_ptr<ScriptedDestination> main;
  std::shared_ptr<ScriptedDestination> extra = std::make_shared<ScriptedDestination>();
  std::unique_ptr<SingleSender> sender;

  Rig(std::deque<util::Error> script, std::unique_ptr<Strategy> strategy, std::string host = "main", bool start = true)
      : main(std::make_shared<ScriptedDestination>(std::move(script))) {
    sender = std::make_unique<SingleSender>(input, output, client::Destinations{main, {extra}}, std::move(strategy),
                                            std::move(host));
    if (start) sender->Start();
  }
  // Empties the queue without waiting for more, so call it after Stop, when the delivered messages
  // are all there. What it returns is gone from the queue.
  std::vector<std::string> Audited() {
    std::vector<std::string> out;
    while (auto m = output.TryRecv()) out.push_back((*m)->Content);
    return out;
  }
};

// The one-hour flush period keeps the timer out of the tests: a batch leaves because it is full,
// flushed or the sender stops.
std::unique_ptr<Strategy> Batch(int64_t size = 100, int64_t content = 1000000, int64_t concurrent = 0) {
  return NewBatchStrategy(ArraySerializer(), std::chrono::hours(1), concurrent, size, content, "test", 0);
}

TEST(BatchStrategyTest, AFullBatchIsSentAtOnce) {
  Rig r({}, Batch(3));
  for (auto c : {"1", "2", "3", "4"}) r.input.Send(Msg(c));
  // Waits for the payload before Stop is called; otherwise the stop could be what sent the first
  // batch, and the test would not show that the third message did.
  ASSERT_TRUE(util::Eventually([&] { return r.main->Accepted().size() == 1; }));
  EXPECT_EQ(r.main->Accepted()[0], "[1,2,3]");
  r.sender->Stop();  // the held "4" goes out before Stop returns
  EXPECT_EQ(r.main->Accepted(), (std::vector<std::string>{"[1,2,3]", "[4]"}));
  EXPECT_EQ(r.Audited(), (std::vector<std::string>{"1", "2", "3", "4"}));
}

TEST(BatchStrategyTest, ContentLimit) {
  Rig r({}, Batch(100, 10));
  // The limit of 10 counts contents, not brackets. Adding 10 characters to the 2 held would make
  // 12, so "[ab]" closes first; in the same way 10 + 1 keeps "c" out of the second payload.
  r.input.Send(Msg("ab"));
  r.input.Send(Msg("0123456789"));   // exactly the limit: the held batch goes, then this one alone
  r.input.Send(Msg("0123456789x"));  // over the limit: dropped
  r.input.Send(Msg("c"));
  r.sender->Stop();
  EXPECT_EQ(r.main->Accepted(), (std::vector<std::string>{"[ab]", "[0123456789]", "[c]"}));
  EXPECT_EQ(r.Audited(), (std::vector<std::string>{"ab", "0123456789", "c"}));
}

TEST(BatchStrategyTest, FlushSendsWhatIsHeldAndAnEndedContextReturnsAtOnce) {
  Rig r({}, Batch());
  r.input.Send(Msg("a"));
  r.input.Send(Msg("b"));
  // Accepted is read with no wait after this call, so Flush has to cover messages still in the
  // input queue and return only once their payload is delivered.
  r.sender->Flush(util::Background());
  EXPECT_EQ(r.main->Accepted(), (std::vector<std::string>{"[a,b]"}));
  auto [ctx, cancel] = util::WithCancel(util::Background());
  cancel();
  r.input.Send(Msg("c"));
  // With its context already ended, Flush may return before "c" is sent. Stop is what makes the
  // payload certain, hence the check comes after it.
  r.sender->Flush(ctx);
  r.sender->Stop();
  EXPECT_EQ(r.main->Accepted().back(), "[c]");
}

TEST(SingleSenderTest, OutcomesOfThePayload) {
  struct Case {
    std::string name;
    std::deque<util::Error> script;
    bool audited;
    // Sent and dropped are given for the batch run with its two messages and are scaled down for
    // the stream run. Errors count failed attempts on a payload, so they are the same for both.
    int64_t sentDelta, errorsDelta, droppedDelta;
    size_t async;
  };
  const std::vector<Case> cases = {
      {"retried until accepted",
       {client::NewRetryableError(util::Error("server error")), client::NewRetryableError(util::Error("server error")),
        client::NewRetryableError(util::Error("server error"))},
       true,
       2,
       3,
       0,
       1},
      {"refused for good", {util::Error("client error")}, false, 0, 1, 2, 0},
      {"cut short by the stop", {util::ErrCanceled()}, false, 0, 1, 0, 0},
  };
  const auto& m = metrics::Get();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool batch : {true, false}) {
      // A host name for each case and strategy gives each run its own drop counter.
      const std::string host = c.name + (batch ? "/batch" : "/stream");
      const int64_t sent0 = m.LogsSent->Value(), errors0 = m.DestinationErrors->Value(), dropped0 = Dropped(host);
      Rig r(c.script, batch ? Batch() : NewStreamStrategy(), host);
      r.input.Send(Msg("a"));
      if (batch) r.input.Send(Msg("b"));
      r.sender->Stop();
      const int64_t n = batch ? 2 : 1;
      EXPECT_EQ(r.Audited().size(), c.audited ? static_cast<size_t>(n) : 0u);
      // For the retried case this expects 2 * 2 / 2 = 2 messages from the batch and 2 * 1 / 2 = 1
      // from the stream.
      EXPECT_EQ(m.LogsSent->Value() - sent0, c.sentDelta * n / 2);
      EXPECT_EQ(m.DestinationErrors->Value() - errors0, c.errorsDelta);
      EXPECT_EQ(Dropped(host) - dropped0, c.droppedDelta * n / 2);
      if (!batch) {
        EXPECT_EQ(r.extra->Async().size(), c.async);
      }
      if (batch) {
        EXPECT_EQ(r.extra->Async().size(), c.async);
      }
    }
  }
}

// Messages queued before the stream sender wakes go out together, each
// with its own outcome: one refused for good is dropped alone, one retried
// is sent once, and the order holds.
TEST(StreamStrategyTest, MessagesTakenTogetherKeepTheirOwnOutcomes) {
  const auto& m = metrics::Get();
  const int64_t sent0 = m.LogsSent->Value(), errors0 = m.DestinationErrors->Value();
  // Entries go to attempts, not messages: "a" succeeds, "b" is refused, "c" is reset and succeeds
  // on its second try, "d" succeeds. That makes five attempts for four messages, with two errors
  // and one drop.
  Rig r({{}, util::Error("client error"), client::NewRetryableError(util::Error("reset")), {}, {}}, NewStreamStrategy(),
        "burst", /*start=*/false);
  for (auto c : {"a", "b", "c", "d"}) r.input.Send(Msg(c));
  r.sender->Start();
  r.sender->Stop();
  EXPECT_EQ(r.main->Accepted(), (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_EQ(r.extra->Async(), (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_EQ(r.Audited(), (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_EQ(m.LogsSent->Value() - sent0, 3);
  EXPECT_EQ(m.DestinationErrors->Value() - errors0, 2);
  EXPECT_EQ(Dropped("burst"), 1);
}

TEST(SingleSenderTest, DeliveredLargeContentsAreLetGoBeforeTheAuditor) {
  for (bool batch : {true, false}) {
    SCOPED_TRACE(batch ? "batch" : "stream");
    Rig r({}, batch ? Batch() : NewStreamStrategy(), "large", /*start=*/false);
    auto small = Msg("small");
    // The timestamp identifies each message at the output, where the content of the large one may
    // be gone.
    small->IngestionTimestamp = 1;
    auto large = Msg(std::string(100000, 'x'));
    large->IngestionTimestamp = 2;
    r.input.Send(std::move(small));
    r.input.Send(std::move(large));
    r.sender->Start();
    r.sender->Stop();
    ASSERT_EQ(r.main->Accepted().size(), batch ? 1u : 2u);
    auto first = r.output.TryRecv();
    auto second = r.output.TryRecv();
    ASSERT_TRUE(first && second);
    EXPECT_EQ((*first)->IngestionTimestamp, 1);
    EXPECT_EQ((*first)->Content, "small");
    EXPECT_EQ((*second)->IngestionTimestamp, 2);  // delivered, in order
    // Capacity is checked rather than size, because a cleared string can still hold on to its
    // large buffer.
    EXPECT_LT((*second)->Content.capacity(), 100000u);
  }
}

TEST(StreamStrategyTest, EachSourceRecordsTheLatencyOfItsMessages) {
  auto a = std::make_shared<config::LogSource>("a", nullptr);
  auto b = std::make_shared<config::LogSource>("b", nullptr);
  const int64_t now = util::Now().time_since_epoch().count();
  // Ingested 1 s and 3 s ago; runs of each source, then one without any.
  struct In {
    std::shared_ptr<config::LogSource> source;
    int64_t ageSeconds;
  } in[] = {{a, 1}, {a, 1}, {b, 3}, {a, 1}, {nullptr, 5}};
  Rig r({}, NewStreamStrategy(), "latency", /*start=*/false);
  for (const auto& i : in) {
    auto m = Msg("x");
    // The last message has an origin whose source is null: it has nowhere to record a latency but
    // must still be delivered, which the count of 5 checks.
    m->Origin = std::make_shared<message::Origin>(i.source);
    m->IngestionTimestamp = now - i.ageSeconds * 1000000000;
    r.input.Send(std::move(m));
  }
  r.sender->Start();
  r.sender->Stop();
  ASSERT_EQ(r.Audited().size(), 5u);
  for (auto [source, seconds] : {std::pair{a.get(), 1}, std::pair{b.get(), 3}}) {
    const int64_t avg = source->LatencyStats.AllTimeAvg();
    // The measured latency exceeds the age only by the time the test takes, so one second of slack
    // is allowed. Were b's message averaged with a's, the result would be (1 + 1 + 3 + 1) / 4 =
    // 1.5 s, below b's lower bound.
    EXPECT_GE(avg, seconds * 1000000000LL) << source->Name;
    EXPECT_LT(avg, (seconds + 1) * 1000000000LL) << source->Name;
  }
}

// After the destinations were stopped, the senders still take what comes
// (without sending or recording it), so the processor is never stuck.
TEST(SingleSenderTest, AfterTheStopOfTheDestinationsTheQueueStillDrains) {
  for (bool batch : {true, false}) {
    SCOPED_TRACE(batch ? "batch" : "stream");
    // 300 entries cover one attempt for each of the 250 messages, so no send reaches the default
    // success that follows an empty script.
    std::deque<util::Error> script(300, util::ErrCanceled());
    Rig r(script, batch ? Batch() : NewStreamStrategy(), "stopped");
    auto [ctx, cancel] = util::WithTimeout(util::Background(), std::chrono::seconds(20));
    // The input holds 100, so 250 messages fit only if the sender keeps taking them. The timeout
    // turns a stuck queue into a failed assertion instead of a hang.
    for (int i = 0; i < 250; i++) ASSERT_TRUE(r.input.Send(ctx, Msg(std::to_string(i)))) << i;
    cancel();
    r.sender->Stop();
    EXPECT_TRUE(r.Audited().empty());
  }
}

TEST(SingleSenderTest, ConcurrentBatchSends) {
  // A batch size of 1 makes each message its own payload. With up to three sends under way at a
  // time, only the counts are compared, not the order.
  Rig r({}, Batch(1, 1000000, 3));
  for (int i = 0; i < 50; i++) r.input.Send(Msg(std::to_string(i)));
  r.sender->Stop();
  EXPECT_EQ(r.main->Accepted().size(), 50u);
  EXPECT_EQ(r.Audited().size(), 50u);
}

// Fails at once on its first send, then holds every later one until
// released (a dead intake behind a long back-off), then accepts.
class DeadDestination final : public client::Destination {
 public:
  util::Error Send(std::string_view payload) override {
    std::unique_lock l(mu_);
    if (attempts_++ == 0) return client::NewRetryableError(util::Error("connection refused"));
    // The wait gives up the mutex, so Release and Accepted can lock it meanwhile. `released_`
    // stays true, so later sends pass straight through.
    cv_.wait(l, [&] { return released_; });
    accepted_.emplace_back(payload);
    return {};
  }
  void SendAsync(std::string) override {}
  void Release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  size_t Accepted() {
    std::lock_guard l(mu_);
    return accepted_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int attempts_ = 0;
  std::vector<std::string> accepted_;
};

TEST(DualSenderTest, BothSidesGetEveryMessage) {
  message::MessageChan input(100), output(100000);
  auto main = std::make_shared<ScriptedDestination>();
  auto extra = std::make_shared<ScriptedDestination>();
  auto reliable = std::make_shared<ScriptedDestination>();
  DualSender s(input, output, DualSender::Side{client::Destinations{main, {extra}}, Batch(10), "dual-main"},
               DualSender::Side{client::Destinations{reliable, {}}, Batch(10), "dual-reliable"});
  s.Start();
  for (int i = 0; i < 25; i++) input.Send(Msg(std::to_string(i)));
  s.Stop();
  size_t mainCount = 0, reliableCount = 0;
  // A payload of n messages has n - 1 commas, as the contents are plain numbers: ten messages give
  // 9 + 1.
  for (const auto& p : main->Accepted()) mainCount += static_cast<size_t>(std::count(p.begin(), p.end(), ',')) + 1;
  for (const auto& p : reliable->Accepted())
    reliableCount += static_cast<size_t>(std::count(p.begin(), p.end(), ',')) + 1;
  EXPECT_EQ(mainCount, 25u);
  EXPECT_EQ(reliableCount, 25u);
  EXPECT_EQ(extra->Async(), main->Accepted());  // unreliable extras ride on the main side
  size_t audited = 0;
  while (output.TryRecv()) audited++;
  EXPECT_EQ(audited, 50u);  // once per side
}

// The reliable side's intake is dead: the main side keeps getting every
// message without waiting, the reliable side keeps what fits in its queue
// and counts the rest as dropped; released, it delivers what it kept.
TEST(DualSenderTest, ADeadSideDoesNotHoldTheOtherBack) {
  message::MessageChan input(100), output(100000);
  auto main = std::make_shared<ScriptedDestination>();
  auto reliable = std::make_shared<DeadDestination>();
  const int64_t dropped0 = Dropped("dead-reliable");
  DualSender s(input, output, DualSender::Side{client::Destinations{main, {}}, NewStreamStrategy(), "alive-main"},
               DualSender::Side{client::Destinations{reliable, {}}, NewStreamStrategy(), "dead-reliable"});
  s.Start();
  constexpr int kMessages = 2000;
  std::thread feeder([&] {
    for (int i = 0; i < kMessages; i++) input.Send(Msg(std::to_string(i)));
  });
  ASSERT_TRUE(util::Eventually([&] { return main->Accepted().size() == kMessages; }));
  feeder.join();
  // Held by the reliable side: the messages its strategy took at once (at
  // most 256), its queue of 100 and one the distributor was handing over.
  const int64_t dropped = Dropped("dead-reliable") - dropped0;
  // At most 256 + 100 + 1 = 357 messages are held, rounded up to 400, so at least 1600 must be
  // dropped. The upper bound shows that some were kept.
  EXPECT_GE(dropped, kMessages - 400);
  EXPECT_LT(dropped, kMessages);
  // Release has to come before Stop, which waits for the kept messages to be delivered and so for
  // the blocked send.
  reliable->Release();
  s.Stop();
  EXPECT_EQ(static_cast<int64_t>(reliable->Accepted()), kMessages - dropped);
  EXPECT_EQ(main->Accepted().size(), static_cast<size_t>(kMessages));
}

// Contents are joined as they are, without quoting or escaping, so JSON objects stay objects in
// the array.
TEST(ArraySerializerTest, Forms) {
  std::vector<std::unique_ptr<message::Message>> none;
  EXPECT_EQ(ArraySerializer().Serialize(none), "[]");
  std::vector<std::unique_ptr<message::Message>> two;
  two.push_back(Msg(R"({"a":1})"));
  two.push_back(Msg(R"({"b":2})"));
  EXPECT_EQ(ArraySerializer().Serialize(two), R"([{"a":1},{"b":2}])");
}

}  // namespace
}  // namespace kelvane::logs::sender
